// The settings tabs (update dialog flow with a stand-in update control, the
// launcher list, the BYOD switch) and the personal page with its picture.
#include <QImage>

#include "PANELHOST/tests/FakeNetwork.h"
#include "PANELHOST/tests/QmlFixture.h"

// Stands in for DeviceControl's update control: counts the calls and lets the
// test report versions and completion.
class FakeUpdateControl : public QObject {
  Q_OBJECT
 public:
  // started counts startUpdate calls: it is 1 after "Update now" and 2 after the retry. timedOut
  // counts updateTimeout calls, and it must still be 1 once the completion slot ends.
  int started = 0;
  int timedOut = 0;
  Q_INVOKABLE void startUpdate() { ++started; }
  Q_INVOKABLE void updateTimeout() { ++timedOut; }
 signals:
  // The test emits these itself. hasNewVersion(true) turns the general page into an update offer,
  // and updateCompleted is sent over and over to check that the quit comes only once.
  void hasNewVersion(bool checked);
  void updateCompleted();
};

// QtTest runs the private slots in their declared order, and they share one window, so later slots
// build on the state earlier ones leave. completionQuitsOnce starts on the updating sub-page left
// by the retry, and the picture slots reuse files written in m_dir.
class SettingsPagesTest : public QObject {
  Q_OBJECT

 private:
  // The slots call take() before a step to drop earlier entries, so the next take() holds only
  // that step's requests, written as strings such as "requestUserProfile".
  FakeNetwork m_net;
  FakeUpdateControl m_update;
  qmlfixture::Window m_w;
  // These stay null until initTestCase looks them up by object name after the window has started.
  QQuickItem* m_general = nullptr;
  QQuickItem* m_personal = nullptr;
  // Holds the PNG files from writeFile. QTemporaryDir deletes the folder and its files when the
  // test object is destroyed.
  QTemporaryDir m_dir;
  DeviceControl* dc() { return DeviceControl::instance(); }

  // The assertions below use four values of the general page's subPage: 0 is the page itself, 1
  // the update dialog, 2 the updating view and 3 the failed view after a timeout.
  int generalPage() { return m_general->property("subPage").toInt(); }
  // Sets mainPage to page 3, then clicks settingsTab_<tab>. The slots use tab 0 for the general
  // page, 1 for the launcher list and 2 for the BYOD page.
  void showSettingsTab(int tab) {
    m_w.item("mainPage")->setProperty("currentPage", 3);
    m_w.click(QString("settingsTab_%1").arg(tab).toUtf8());
  }
  // Saves a 64x64 solid PNG. A positive size then resizes the file to exactly that many bytes, so
  // writeFile("big.png", 2097152) gives a file of exactly 2 MiB. Returns a file URL string, the
  // same form the personal page stores in pictureFile.
  QString writeFile(const QString& name, qint64 size) {
    const QString path = m_dir.filePath(name);
    QImage img(64, 64, QImage::Format_RGB32);
    img.fill(QColor("#4DAF4E"));
    img.save(path);
    // A size of 0 or less keeps the PNG as saved, which is what chooseFileInDialog uses.
    if (size > 0) {
      QFile f(path);
      f.open(QIODevice::ReadWrite);
      f.resize(size);  // a PNG with trailing bytes still loads
    }
    return QUrl::fromLocalFile(path).toString();
  }
  // Sets the four text properties directly instead of typing them, so none of them goes through
  // m_w.type.
  void fillProfileFields(const QString& company, const QString& first, const QString& last, const QString& title) {
    m_w.item("companyField")->setProperty("text", company);
    m_w.item("firstNameField")->setProperty("text", first);
    m_w.item("lastNameField")->setProperty("text", last);
    m_w.item("titleField")->setProperty("text", title);
  }

 private slots:
  // m_w.start must run before the page lookups. The fake update control is set through the page's
  // updateControl property so that its buttons reach the counters rather than DeviceControl's own
  // control.
  void initTestCase() {
    QVERIFY(m_w.start(&m_net));
    dc()->setLogin(true);
    m_general = m_w.item("generalPage");
    m_personal = m_w.item("personalPage");
    QVERIFY(m_general && m_personal);
    m_general->setProperty("updateControl", QVariant::fromValue<QObject*>(&m_update));
    dc()->setNewVersion("1.2.0.9");
  }

  // Runs before any hasNewVersion signal, so "Update" stays on sub-page 0 and only reports that
  // the device is up to date.
  void upToDate() {
    showSettingsTab(0);
    QTRY_VERIFY(m_general->isVisible());
    m_w.shot("settings_general");
    m_w.click("updateButton");
    QCOMPARE(generalPage(), 0);
    QVERIFY(m_w.item("upToDateText")->isVisible());
    m_w.shot("settings_general_up_to_date");
  }

  void updateOfferAndTimeout() {
    // A 2 ms progress step lets the bar pass 3 quickly. The 3000 ms timeout makes the failure
    // arrive in about 3 s, and the elapsed check below proves it did not come early.
    m_general->setProperty("progressIntervalMs", 2);
    m_general->setProperty("updateTimeoutMs", 3000);
    emit m_update.hasNewVersion(true);
    QVERIFY(m_w.item("newVersionText")->isVisible());
    QVERIFY(!m_w.item("upToDateText")->isVisible());
    m_w.shot("settings_general_new_version");
    m_w.click("updateButton");
    QCOMPARE(generalPage(), 1);
    m_w.shot("settings_update_dialog");
    m_w.click("laterButton");
    QCOMPARE(generalPage(), 0);
    // Reopens the dialog after "Later". The timer starts just before "Update now", so t.elapsed()
    // measures from the start of the update.
    m_w.click("updateButton");
    QElapsedTimer t;
    t.start();
    m_w.click("updateNowButton");
    QCOMPARE(generalPage(), 2);
    QCOMPARE(m_update.started, 1);
    QTRY_VERIFY(m_general->property("progress").toInt() > 3);
    m_w.shot("settings_updating");
    // The 30 s limit is far above the 3 s timeout. It only bounds a hang.
    QTRY_COMPARE_WITH_TIMEOUT(generalPage(), 3, 30000);
    QVERIFY(t.elapsed() >= 3000);
    QCOMPARE(m_update.timedOut, 1);
    // On timeout the bar stops at 99 and turns grey, and updateTimeout has been called once.
    QCOMPARE(m_general->property("progress").toInt(), 99);
    QVERIFY(m_general->property("progressGrey").toBool());
    m_w.shot("settings_update_failed");
    // Retry starts over.
    m_general->setProperty("updateTimeoutMs", 120000);
    m_w.click("retryButton");
    QCOMPARE(generalPage(), 2);
    QCOMPARE(m_update.started, 2);
    QVERIFY(!m_general->property("progressGrey").toBool());
    QVERIFY(m_general->property("progress").toInt() < 99);
  }

  // Completion is reported on every status pass; the quit comes once, after
  // the delay from the first report, however long the reports go on.
  void completionQuitsOnce() {
    // Depends on the retry above having left the page on the updating view.
    QCOMPARE(generalPage(), 2);
    m_general->setProperty("quitDelayMs", 400);
    QSignalSpy quit(m_w.engine, &QQmlEngine::quit);
    QElapsedTimer t;
    t.start();
    // About 50 reports at 50 ms spacing over 2.5 s. With a 400 ms delay the quit should come near
    // 400 ms after the first report. The reports at 450, 500 … 2450 ms must neither restart that
    // delay nor quit again, so the spy counts exactly 1.
    while (t.elapsed() < 2500) {
      emit m_update.updateCompleted();
      QTest::qWait(50);
    }
    QCOMPARE(quit.count(), 1);
    QCOMPARE(m_general->property("progress").toInt(), 100);
    QVERIFY(!m_w.item("newVersionText")->isVisible());
    QCOMPARE(m_update.timedOut, 1);
  }

  // With all three launchers on, unchecking Zoom and Teams leaves Google alone, and clicking
  // Google is then refused. Once Zoom is on again, Google can be unchecked. The last lines turn
  // Teams and Google back on, so all three are on again at the end.
  void launcherKeepsOneChecked() {
    dc()->setSupportLaunchZoom(true);
    dc()->setSupportLaunchTeams(true);
    dc()->setSupportLaunchGoogle(true);
    showSettingsTab(1);
    QTRY_VERIFY(m_w.item("launcherPage")->isVisible());
    m_w.shot("settings_launcher");
    m_w.click("zoomBox");
    m_w.click("teamsBox");
    QVERIFY(!dc()->supportLaunchZoom() && !dc()->supportLaunchTeams());
    m_w.click("googleBox");  // the last checked box stays checked
    QVERIFY(dc()->supportLaunchGoogle());
    QVERIFY(m_w.item("googleBox")->property("checked").toBool());
    m_w.click("zoomBox");
    QVERIFY(dc()->supportLaunchZoom());
    m_w.click("googleBox");
    QVERIFY(!dc()->supportLaunchGoogle());
    dc()->setSupportLaunchTeams(true);
    dc()->setSupportLaunchGoogle(true);
  }

  void byodSwitch() {
    showSettingsTab(2);
    QTRY_VERIFY(m_w.item("byodPage")->isVisible());
    // The switch has to mirror useRemoteDevice on arrival. Each click flips the value, and the
    // slot ends with the value it found.
    const bool before = dc()->useRemoteDevice();
    QCOMPARE(m_w.item("byodSwitch")->property("checked").toBool(), before);
    m_w.shot("settings_byod");
    m_w.click("byodSwitch");
    QCOMPARE(dc()->useRemoteDevice(), !before);
    QTRY_COMPARE(m_w.item("byodSwitch")->property("checked").toBool(), !before);
    QTest::qWait(400);  // the switch's animation ends
    m_w.click("byodSwitch");
    QCOMPARE(dc()->useRemoteDevice(), before);
  }

  void profileAndEdit() {
    // Seeds the profile as a successful server reply would, so the edit fields can be checked
    // against these values.
    dc()->profileRequestSuccess(QJsonObject{{"firstName", "Anna"}, {"lastName", "Berg"},
                                            {"company", "Velk Partner"}, {"title", "Engineer"}});
    dc()->setEmail("anna@velk-partner.com");
    // Drops requests queued before this point, so the next take() shows exactly the one request
    // sent by "userButton".
    m_net.take();
    m_w.click("userButton");
    QCOMPARE(m_net.take(), QStringList{"requestUserProfile"});
    QTRY_VERIFY(m_personal->isVisible());
    QVERIFY(m_w.item("profileView")->isVisible());
    m_w.shot("personal_profile");
    m_w.click("editLink");
    QCOMPARE(m_personal->property("subPage").toInt(), 1);
    QCOMPARE(m_w.item("firstNameField")->property("text").toString(), QString("Anna"));
    QCOMPARE(m_w.item("companyField")->property("text").toString(), QString("Velk Partner"));
    QVERIFY(!m_w.item("emailField")->isEnabled());
    m_w.shot("personal_edit");

    // An empty job title: its error, nothing sent.
    m_w.item("titleField")->setProperty("text", QString());
    m_w.click("saveButton");
    QVERIFY(m_net.take().isEmpty());
    QVERIFY(m_w.item("titleField")->property("showError").toBool());
    QCOMPARE(m_w.item("titleField")->property("errorMessage").toString(), QString("Job Title is required"));
    m_w.shot("personal_edit_errors");

    // Spaces are allowed in company and job title only.
    m_w.type("titleField", "Lead Engineer");
    QCOMPARE(m_w.item("titleField")->property("text").toString(), QString("Lead Engineer"));
    m_w.type("firstNameField", "An na");
    QCOMPARE(m_w.item("firstNameField")->property("text").toString(), QString("Anna"));
    m_w.click("saveButton");
    // The request lists first name, last name, company and title, each followed by "|". The empty
    // last field is the picture, since no file has been accepted yet. In pictureLimits the same
    // slot holds the accepted file's URL.
    QCOMPARE(m_net.take(), QStringList{"profileUpdate|Anna|Berg|Velk Partner|Lead Engineer|"});
    // A failed update shows the server's text in serverMessage. Pressing "Save" again clears it
    // before the new request.
    emit m_net.profileUpdateFailed("Token expired");
    QCOMPARE(m_personal->property("serverMessage").toString(), QString("Token expired"));
    QTRY_VERIFY(m_w.item("profileMessage")->isVisible());
    m_w.click("saveButton");  // cleared before asking again
    QCOMPARE(m_personal->property("serverMessage").toString(), QString());
    m_net.take();
    // A successful reply returns to the profile view and copies the saved title into
    // DeviceControl.
    emit m_net.profileUpdateSuccess(QJsonObject{{"success", true},
        {"data", QJsonObject{{"firstName", "Anna"}, {"lastName", "Berg"}, {"company", "Velk Partner"},
                             {"title", "Lead Engineer"}}}});
    QCOMPARE(m_personal->property("subPage").toInt(), 0);
    QCOMPARE(dc()->title(), QString("Lead Engineer"));
  }

  void pictureLimits() {
    // Clears any accepted file and opens the edit sub-page, where "pictureButton" opens the popup.
    m_personal->setProperty("pictureFile", QString());
    m_personal->setProperty("subPage", 1);
    m_w.click("pictureButton");
    QObject* popupObj = m_personal->findChild<QObject*>("picturePopup");
    QVERIFY(popupObj);
    QTRY_VERIFY(popupObj->property("visible").toBool());
    m_w.shot("personal_picture_popup");

    // Exactly 2 MiB: refused, never sent.
    const QString big = writeFile("big.png", 2097152);
    // acceptPicture is called directly with the URL, which skips the file dialog. Its limit
    // excludes 2 MiB itself: 2097152 bytes are refused and 2097151 accepted.
    QMetaObject::invokeMethod(m_personal, "acceptPicture", Q_ARG(QVariant, big));
    QCOMPARE(m_personal->property("popupError").toString(), QString("The file must be under 2MB."));
    QCOMPARE(m_personal->property("pictureFile").toString(), QString());
    m_w.shot("personal_picture_refused");
    const QString small = writeFile("small.png", 2097151);
    QMetaObject::invokeMethod(m_personal, "acceptPicture", Q_ARG(QVariant, small));
    // An accepted file feeds all three properties: the file kept for saving, the popup preview and
    // the edit-page picture.
    QCOMPARE(m_personal->property("pictureFile").toString(), small);
    QCOMPARE(m_personal->property("previewImage").toString(), small);
    QCOMPARE(m_personal->property("editImage").toString(), small);
    // A refusal after an acceptance keeps the accepted one.
    QMetaObject::invokeMethod(m_personal, "acceptPicture", Q_ARG(QVariant, big));
    QCOMPARE(m_personal->property("pictureFile").toString(), small);
    // Escape closes the popup, clears its error and puts the preview back to the default image,
    // while pictureFile keeps the accepted file.
    QTest::keyClick(m_w.window, Qt::Key_Escape);
    QTRY_VERIFY(!popupObj->property("visible").toBool());
    QCOMPARE(m_personal->property("popupError").toString(), QString());
    QCOMPARE(m_personal->property("previewImage").toString(), QString("qrc:/images/user_84x84.png"));

    // Cancel: the edit picture goes back, the accepted file stays for "Save".
    m_w.click("cancelButton");
    QCOMPARE(m_personal->property("editImage").toString(), dc()->userImage());
    m_w.click("editLink");
    // Reopening the editor and saving sends one request whose last field is the accepted file's
    // URL.
    m_w.click("saveButton");
    const QStringList sent = m_net.take();
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent[0].endsWith("|" + small));

    // The accepted file vanished before "Save": the failure, nothing sent.
    QFile::remove(QUrl(small).toLocalFile());
    m_w.click("saveButton");
    QVERIFY(m_net.take().isEmpty());
    QVERIFY(m_personal->property("serverMessage").toString().startsWith("Failed to load image: "));
    // The accepted file grew past the limit meanwhile: refused too.
    writeFile("small.png", 3000000);
    m_w.click("saveButton");
    QVERIFY(m_net.take().isEmpty());
    QCOMPARE(m_personal->property("serverMessage").toString(), QString("The file must be under 2MB."));
  }

  // A save failure of any length stays in the card and runs over no other
  // text: it wraps, right-aligned above "Save", pushes the buttons down as
  // far as the "Sign Out" row allows, and is cut short beyond that.
  void longProfileMessagesStayInTheCard() {
    m_personal->setProperty("subPage", 1);
    fillProfileFields("Velk Partner", "Anna", "Berg", "Engineer");
    m_net.take();
    // The accepted picture has gone by "Save": its long path is the message.
    const QString gone = QUrl::fromLocalFile(m_dir.path() + "/pictures of the company outing in the mountains" +
                                             "/second day/a rather long name of the picture.png")
                             .toString();
    m_personal->setProperty("pictureFile", gone);
    m_w.click("saveButton");
    QVERIFY(m_net.take().isEmpty());
    const QString loadFailure = m_personal->property("serverMessage").toString();
    QCOMPARE(loadFailure, "Failed to load image: " + gone);
    QString veryLong = "Profile not saved:";
    while (veryLong.size() <= 2000) veryLong += " the service sent a long explanation of the failure";

    QQuickItem* msg = m_w.item("profileMessage");
    QQuickItem* save = m_w.item("saveButton");
    QQuickItem* signOut = m_w.item("signOutLink");
    // All later geometry is compared in scene coordinates, so the card, the message and the
    // buttons can be measured against each other.
    const QRectF card = testsupport::SceneRect(m_w.item("profileCard"));
    const QRectF window(QPointF(0, 0), QSizeF(m_w.window->size()));
    QVERIFY(window.contains(card));
    // Every error line of the form shows, as after a wrong input.
    QList<QQuickItem*> texts;
    testsupport::CollectTexts(m_w.item("profileCard"), texts);
    // Shows every input's error line, so the form is at its tallest while each message is tested.
    for (QQuickItem* t : texts)
      if (t->inherits("QQuickTextInput")) t->setProperty("showError", true);
    // Three cases: a single line, a wrapped path, and a text that must be truncated.
    for (const QString& text : {QString("Token expired"), loadFailure, veryLong}) {
      m_personal->setProperty("serverMessage", text);
      QTRY_VERIFY(msg->isVisible());
      QVERIFY2(card.contains(testsupport::SceneRect(msg)), qPrintable(text.left(40)));
      // The lines shown (a message cut short shows fewer than its room holds).
      const QRectF msgRect = msg->mapRectToScene(
          QRectF(0, 0, msg->width(), msg->property("contentHeight").toReal()));
      QCOMPARE(msgRect.right(), testsupport::SceneRect(save).right());  // right-aligned with "Save"
      for (const char* name : {"cancelButton", "saveButton"}) {
        const QRectF button = testsupport::SceneRect(m_w.item(name));
        QVERIFY2(button.top() >= msgRect.bottom(), name);
        QVERIFY2(button.bottom() < testsupport::SceneRect(signOut).top(), name);
        if (text == "Token expired") QCOMPARE(m_w.item(name)->y(), 356.0);  // one line: the layout's place
      }
      // Only the longest text may be truncated. The path must wrap onto more than one line and
      // still fit.
      QCOMPARE(msg->property("truncated").toBool(), text == veryLong);
      if (text != "Token expired") QVERIFY(msg->property("lineCount").toInt() > 1);
      // No other visible text in the card may overlap the message's lines.
      for (QQuickItem* t : texts) {
        if (t == msg || !t->isVisible()) continue;
        QVERIFY2(!testsupport::SceneRect(t).intersects(msgRect),
                 qPrintable(QString("the message runs over \"%1\"").arg(t->property("text").toString())));
      }
      if (text == loadFailure) m_w.shot("personal_long_message");
      if (text == veryLong) m_w.shot("personal_very_long_message");
    }
    // Restores the form. Once the message is cleared, "Save" settles back at its one-line place,
    // and QTRY waits for that layout.
    for (QQuickItem* t : texts)
      if (t->inherits("QQuickTextInput")) t->setProperty("showError", false);
    m_personal->setProperty("serverMessage", QString());
    QTRY_COMPARE(save->y(), 356.0);
    m_personal->setProperty("pictureFile", QString());
    m_personal->setProperty("subPage", 0);
  }

  // "Choose File" opens Qt's own file dialog, whose QML needs modules of its
  // own; a file picked in it becomes the edit picture.
  void chooseFileInDialog() {
    // A size of 0 keeps the PNG unpadded, so it is a normal small picture for the dialog to list.
    const QString picked = writeFile("picked.png", 0);
    QObject* dialog = m_personal->findChild<QObject*>("pictureFileDialog");
    QVERIFY(dialog);
    // Points the dialog at m_dir, so its listing includes picked.png.
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(m_dir.path()));
    m_personal->setProperty("pictureFile", QString());
    m_personal->setProperty("subPage", 1);
    m_w.click("pictureButton");
    QObject* popup = m_personal->findChild<QObject*>("picturePopup");
    QVERIFY(popup);
    QTRY_VERIFY(popup->property("visible").toBool());
    m_w.click("chooseFileButton");
    // The long wait covers the dialog loading its own QML modules the first time it opens.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("visible").toBool(), 30000);

    // The dialog lists the folder; its entry of the file is clicked, then "Open".
    const auto findIn = [this](const std::function<bool(QQuickItem*)>& match) {
      std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* it) -> QQuickItem* {
        if (it->isVisible() && match(it)) return it;
        for (QQuickItem* c : it->childItems())
          if (QQuickItem* hit = walk(c)) return hit;
        return nullptr;
      };
      return walk(m_w.window->contentItem());
    };
    QQuickItem* entry = nullptr;
    // The folder is listed by a thread of the dialog's model.
    QTRY_VERIFY_WITH_TIMEOUT((entry = findIn([&](QQuickItem* it) {
                                return it->objectName().startsWith("fileDialogDelegate") &&
                                       it->property("file").toUrl() == QUrl(picked);
                              })) != nullptr,
                             30000);
    m_w.shot("personal_file_dialog");
    // Clicks the centre of the delegate in window coordinates, as a user would, to select the
    // file.
    QTest::mouseClick(m_w.window, Qt::LeftButton, {}, testsupport::Centre(entry));
    QTRY_COMPARE(dialog->property("selectedFile").toUrl(), QUrl(picked));
    // The dialog's "Open" button is found by its class and label, since it has no object name
    // here.
    QQuickItem* open = findIn([](QQuickItem* it) {
      return it->inherits("QQuickAbstractButton") && it->property("text").toString() == "Open";
    });
    QVERIFY(open);
    QTest::mouseClick(m_w.window, Qt::LeftButton, {}, testsupport::Centre(open));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(m_personal->property("pictureFile").toString(), picked);
    QCOMPARE(m_personal->property("editImage").toString(), picked);
    // The popup may already have closed with the dialog. Escape is sent only if it is still open.
    if (popup->property("visible").toBool()) QTest::keyClick(m_w.window, Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
  }

  void signOutFromEdit() {
    // Signing out from the edit sub-page must clear the login, show the login page and reset
    // subPage to 0. Logging in again lands on the main page at page 0.
    m_personal->setProperty("subPage", 1);
    m_w.click("signOutLink");
    QVERIFY(!dc()->login());
    QTRY_VERIFY(m_w.item("loginPage")->isVisible());
    QCOMPARE(m_personal->property("subPage").toInt(), 0);
    dc()->setLogin(true);
    QTRY_VERIFY(m_w.item("mainPage")->isVisible());
    QCOMPARE(m_w.item("mainPage")->property("currentPage").toInt(), 0);
  }

  // Runs after the other slots, so it reports every QML warning gathered while they ran.
  void noWarnings() { QVERIFY2(qmlfixture::Warnings().isEmpty(), qPrintable(qmlfixture::Warnings().join("\n"))); }

  // Stops the window started in initTestCase.
  void cleanupTestCase() { m_w.stop(); }
};

// The .moc include below is needed because both Q_OBJECT classes are declared in this .cc file.
PANELHOST_TEST_MAIN(SettingsPagesTest)
#include "settings_pages_test.moc"

// The QML window loaded as the program loads it: no warnings, and the camera
// page's buttons send what they should. With PANELHOST_SCREENSHOT_DIR set
// (run under Xvfb) it also saves a picture of the camera page.
#include <QClipboard>
#include <QLocalSocket>

#include <cmath>
#include <set>

#include "PANELHOST/src/SingleInstance.h"
#include "PANELHOST/tests/QmlFixture.h"

using testsupport::RecordingSender;
using testsupport::WithoutSeq;
using qmlfixture::Warnings;

namespace {

// Whether `shot` (a picture of the whole window) shows `it`: the picture is
// not blank, and the item's area holds drawn pixels (not only the window's
// background colour), so the page put its element where it belongs.
QString ShowsItem(const QImage& shot, QQuickItem* it) {
  if (!it || !it->isVisible()) return "item not shown";
  std::set<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 3)
    for (int x = 0; x < shot.width(); x += 3) colours.insert(shot.pixel(x, y));
  if (colours.size() < 16) return QString("picture is blank (%1 colours)").arg(colours.size());
  const qreal ratio = shot.devicePixelRatio();
  const QRectF scene = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
  const QRect area(qRound(scene.x() * ratio), qRound(scene.y() * ratio), qRound(scene.width() * ratio),
                   qRound(scene.height() * ratio));
  if (area.isEmpty() || !shot.rect().contains(area)) return "item lies outside the window";
  const QColor background("#282828");
  int drawn = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (qAbs(c.red() - background.red()) + qAbs(c.green() - background.green()) +
              qAbs(c.blue() - background.blue()) > 60)
        ++drawn;
    }
  if (drawn * 100 < area.width() * area.height())
    return QString("item area is empty (%1 pixels drawn)").arg(drawn);
  return {};
}

// Relative luminance of a colour as seen over white (for contrast ratios).
double Luminance(const QColor& c) {
  auto channel = [&](int v) {
    const double over = (v * c.alphaF() + 255 * (1 - c.alphaF())) / 255;
    return over <= 0.03928 ? over / 12.92 : std::pow((over + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

bool TrayShown() { return true; }
bool NoTray() { return false; }

}  // namespace

class QmlTest : public QObject {
  Q_OBJECT

 private:
  RecordingSender m_sender;
  qmlfixture::Window m_w;
  QQmlApplicationEngine* m_engine = nullptr;
  QQuickWindow* m_window = nullptr;

  QQuickItem* item(const char* name) { return m_w.item(name); }
  QPoint centre(QQuickItem* it) { return testsupport::Centre(it); }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& s : m_sender.take()) out.push_back(WithoutSeq(s.text));
    return out;
  }
  void showCameraControls() {
    DeviceControl::instance()->setLogin(true);
    QTRY_VERIFY(item("mainPage")->isVisible());
    QQuickItem* nav = item("nav_1");
    QVERIFY(nav);
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(nav));
    QTRY_VERIFY(item("cameraPage")->isVisible());
    Interface::instance()->cameraControl().setCameraSwitch(0);
    QTRY_VERIFY(item("cameraOffText")->isVisible());
    Interface::instance()->cameraControl().setCameraSwitch(1);
    QTRY_VERIFY(item("ptzPanel")->isVisible());
    m_sender.take();
  }

 private slots:
  void initTestCase() {
    panelhost::SetChannelSender(&m_sender);
    QVERIFY(m_w.start());  // the program's own objects
    m_engine = m_w.engine;
    m_window = m_w.window;
  }

  void loadsWithoutWarnings() {
    QCOMPARE(m_window->size(), QSize(968, 666));
    // The pages are laid out for that size: the window manager may not change it.
    QCOMPARE(m_window->minimumSize(), QSize(968, 666));
    QCOMPARE(m_window->maximumSize(), QSize(968, 666));
    QVERIFY(m_window->flags() & Qt::FramelessWindowHint);
    QVERIFY(m_engine->rootContext()->contextProperty("LatoRegular").toString().contains("Lato"));
    showCameraControls();
    // Every page of the main page once, and back.
    QQuickItem* mainPage = item("mainPage");
    for (int page : {3, 2, 0, 1}) {
      mainPage->setProperty("currentPage", page);
      QTest::qWait(50);
    }
    QTest::qWait(100);
    QVERIFY2(Warnings().isEmpty(), qPrintable(Warnings().join("\n")));
  }

  // Every QML file of the resource compiles and builds without a warning
  // (the main window is the one loaded already).
  void everyFileLoads() {
    const QStringList files = QDir(":/").entryList({"*.qml"}, QDir::Files);
    QVERIFY(files.size() >= 20);
    for (const QString& f : files) {
      if (f == "Main.qml") continue;
      QQmlComponent c(m_engine, QUrl("qrc:/" + f));
      QVERIFY2(c.isReady(), qPrintable(f + ": " + c.errorString()));
      QObject* o = c.create(m_engine->rootContext());
      QVERIFY2(o, qPrintable(f));
      if (auto* it = qobject_cast<QQuickItem*>(o)) it->setParentItem(m_window->contentItem());
      QTest::qWait(20);
      delete o;
    }
    QTest::qWait(50);
    QVERIFY2(Warnings().isEmpty(), qPrintable(Warnings().join("\n")));
  }

  void zoomButtonPressAndRelease() {
    showCameraControls();
    QQuickItem* zoomIn = item("zoomInButton");
    QTest::mousePress(m_window, Qt::LeftButton, {}, centre(zoomIn));
    QTest::qWait(400);  // held: nothing repeats
    QTest::mouseRelease(m_window, Qt::LeftButton, {}, centre(zoomIn));
    const auto s = sent();
    QCOMPARE(s.size(), size_t(2));
    QCOMPARE(QString::fromStdString(s[0]),
             QString(R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":0,"scaletype":0,"type":2})"));
    QCOMPARE(QString::fromStdString(s[1]),
             QString(R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":1,"scaletype":0,"type":2})"));
  }

  void directionButtons_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("key");
    QTest::newRow("zoom out") << "zoomOutButton" << 1;
    QTest::newRow("up") << "upButton" << 2;
    QTest::newRow("down") << "downButton" << 3;
    QTest::newRow("left") << "leftButton" << 4;
    QTest::newRow("right") << "rightButton" << 5;
  }
  void directionButtons() {
    QFETCH(QString, name);
    QFETCH(int, key);
    showCameraControls();
    QQuickItem* b = item(name.toUtf8().constData());
    // Press, then drag off the button: the release goes out as the pointer leaves.
    QTest::mouseMove(m_window, centre(b));
    QTest::mousePress(m_window, Qt::LeftButton, {}, centre(b));
    QTest::mouseMove(m_window, centre(b) + QPoint(0, 60));
    auto s = sent();
    QCOMPARE(s.size(), size_t(2));
    QCOMPARE(nlohmann::json::parse(s[0])["scaletype"].get<int>(), key);
    QCOMPARE(nlohmann::json::parse(s[0])["scalestatus"].get<int>(), 0);
    QCOMPARE(nlohmann::json::parse(s[1])["scalestatus"].get<int>(), 1);
    QTest::mouseRelease(m_window, Qt::LeftButton, {}, centre(b) + QPoint(0, 60));
    QCOMPARE(sent().size(), size_t(0));  // no second release
  }

  void presetApplyAndSave() {
    showCameraControls();
    QQuickItem* p2 = item("preset_1");
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(p2));
    auto s = sent();
    QCOMPARE(s.size(), size_t(1));
    QCOMPARE(QString::fromStdString(s[0]),
             QString(R"({"cmd":19,"cmdtype":"CameraControl","control":"preset","presetindex":1,"presetstatus":0,"type":2})"));
    // Long press shows "Save Position"; clicking it saves, nothing is applied.
    QTest::mousePress(m_window, Qt::LeftButton, {}, centre(p2));
    QQuickItem* save = item("savePositionButton");
    QTRY_VERIFY(save->isVisible());
    QTest::mouseRelease(m_window, Qt::LeftButton, {}, centre(p2));
    QCOMPARE(sent().size(), size_t(0));
    QVERIFY(save->y() + save->height() <= p2->mapToItem(save->parentItem(), QPointF(0, 0)).y());
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(save));
    s = sent();
    QCOMPARE(s.size(), size_t(1));
    QCOMPARE(QString::fromStdString(s[0]),
             QString(R"({"cmd":19,"cmdtype":"CameraControl","control":"preset","presetindex":1,"presetstatus":1,"type":2})"));
    QVERIFY(!save->isVisible());
  }

  // A press anywhere else on the sub-page hides "Save Position", also on a
  // button, which still does its own work.
  void savePositionDismissedByAnyPress() {
    showCameraControls();
    QQuickItem* save = item("savePositionButton");
    for (const char* other : {"zoomInButton", "preset_2", "upButton"}) {
      QTest::mousePress(m_window, Qt::LeftButton, {}, centre(item("preset_0")));
      QTRY_VERIFY(save->isVisible());
      QTest::mouseRelease(m_window, Qt::LeftButton, {}, centre(item("preset_0")));
      QVERIFY(save->isVisible());
      QTest::mousePress(m_window, Qt::LeftButton, {}, centre(item(other)));
      QVERIFY2(!save->isVisible(), other);
      QTest::mouseRelease(m_window, Qt::LeftButton, {}, centre(item(other)));
      const auto s = sent();
      QVERIFY2(!s.empty(), other);  // the button below got its press
      for (const auto& text : s) QVERIFY(text.find("\"presetstatus\":1") == std::string::npos);
    }
  }

  void pageDotsHaveRings() {
    showCameraControls();
    for (const char* dot : {"pageDot_0", "pageDot_1"}) {
      QQuickItem* d = item(dot);
      QVERIFY(d);
      QVERIFY(d->property("border").value<QObject*>()->property("width").toReal() >= 1);
      QCOMPARE(d->width(), 14.0);
    }
  }

  void deviceReportsAutoFraming() {
    showCameraControls();
    CameraControl& ptz = Interface::instance()->cameraControl();
    ptz.setAutoFraming(true, 1);
    QTRY_VERIFY(item("smartFramingSwitch")->isVisible());
    // The tab switch itself tells the device once more.
    auto s = sent();
    QCOMPARE(s.size(), size_t(0));  // already on: the setter sees no change
    ptz.setAutoFraming(false, 1);
    QTRY_VERIFY(item("zoomInButton")->isVisible());
    // The user's tab click switches auto framing on.
    QTest::mouseClick(m_window, Qt::LeftButton, {},
                      centre(item("tab_1")));
    s = sent();
    QCOMPARE(s.size(), size_t(1));
    QCOMPARE(QString::fromStdString(s[0]), QString(R"({"autoframestatus":1,"cmd":13,"type":2})"));
    ptz.setAutoFraming(false, 1);
    QTRY_VERIFY(item("zoomInButton")->isVisible());
  }

  void cameraOffAndConnectMode() {
    showCameraControls();
    Interface::instance()->cameraControl().setCameraSwitch(0);
    QTRY_VERIFY(item("cameraOffText")->isVisible());
    // A device that becomes ready is asked for its camera state.
    DeviceControl::instance()->setConnectMode(1);
    QTRY_COMPARE(m_sender.count(), size_t(3));
    const auto s = sent();
    QCOMPARE(QString::fromStdString(s[0]), QString(R"({"cmd":14,"type":0})"));
    QCOMPARE(QString::fromStdString(s[2]), QString(R"({"cmd":21,"type":0})"));
    DeviceControl::instance()->setConnectMode(0);
  }

  void closeHidesToTray() {
    WindowManager::setTrayAvailableCheck(&TrayShown);
    QVERIFY(m_window->isVisible());
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(item("closeButton")));
    QTRY_VERIFY(!m_window->isVisible());
    emit WindowManager::instance()->requestShow(true);
    QTRY_VERIFY(m_window->isVisible());
    WindowManager::setTrayAvailableCheck(nullptr);
  }

  // With no tray on the desktop a hidden window could never come back:
  // close minimizes it instead.
  void closeMinimizesWithoutTray() {
    WindowManager::setTrayAvailableCheck(&NoTray);
    QSignalSpy show(WindowManager::instance(), &WindowManager::requestShow);
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(item("closeButton")));
    QTRY_COMPARE(m_window->visibility(), QWindow::Minimized);
    QCOMPARE(show.count(), 0);
    emit WindowManager::instance()->requestShow(true);
    QTRY_COMPARE(m_window->visibility(), QWindow::Windowed);
    WindowManager::setTrayAvailableCheck(nullptr);
  }

  // A second start knocks on the local server: the hidden window comes to
  // the front, on top for one turn of the event loop and not after it.
  void secondStartBringsWindowToFrontNotOnTop() {
    WindowManager::setTrayAvailableCheck(&TrayShown);
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(item("closeButton")));
    QTRY_VERIFY(!m_window->isVisible());
    QLocalSocket client;
    client.connectToServer(LocalServerPath());
    QVERIFY(client.waitForConnected(10000));
    client.write("activate");
    QVERIFY(client.waitForBytesWritten(10000));
    QTRY_VERIFY(m_window->isVisible());
    QTRY_VERIFY(!(m_window->flags() & Qt::WindowStaysOnTopHint));
    // The same path, watched turn by turn.
    QMetaObject::invokeMethod(m_window, "showAndRaise");
    QVERIFY(m_window->flags() & Qt::WindowStaysOnTopHint);
    QTRY_VERIFY(!(m_window->flags() & Qt::WindowStaysOnTopHint));
    QVERIFY(m_window->isVisible());
    QVERIFY(m_window->flags() & Qt::FramelessWindowHint);
    WindowManager::setTrayAvailableCheck(nullptr);
  }

  // The whole window is a drag handle: it moves with the pointer while the
  // button is held, on either top-level page, and stays when released.
  void draggingMovesTheWindow() {
    for (bool login : {false, true}) {
      DeviceControl::instance()->setLogin(login);
      QTRY_VERIFY(item(login ? "mainPage" : "loginPage")->isVisible());
      const QPoint start = m_window->position();
      const QPoint at(240, 600);  // bare background on both pages
      QTest::mousePress(m_window, Qt::LeftButton, {}, at);
      QTest::mouseMove(m_window, at + QPoint(40, 25));
      QTRY_COMPARE(m_window->position(), start + QPoint(40, 25));
      QTest::mouseRelease(m_window, Qt::LeftButton, {}, at);
      QTest::mouseMove(m_window, at + QPoint(50, 40));  // released: stays
      QCOMPARE(m_window->position(), start + QPoint(40, 25));
    }
  }

  // The profile edit page: Tab goes row by row, then to the buttons; the
  // picture dialog's "Choose File" is 14 px.
  void profileEditKeyboardAndChooseFile() {
    DeviceControl::instance()->setLogin(true);
    QQuickItem* mainPage = item("mainPage");
    QTRY_VERIFY(mainPage->isVisible());
    mainPage->setProperty("currentPage", 2);
    QQuickItem* personal = item("personalPage");
    QTRY_VERIFY(personal->isVisible());
    personal->setProperty("subPage", 1);
    const char* order[] = {"firstNameField", "lastNameField", "companyField", "titleField", "cancelButton",
                           "saveButton"};
    item(order[0])->forceActiveFocus();
    QTRY_VERIFY(item(order[0])->hasActiveFocus());
    for (size_t i = 1; i < std::size(order); ++i) {
      QTest::keyClick(m_window, Qt::Key_Tab);
      QVERIFY2(item(order[i])->hasActiveFocus(), order[i]);
    }
    for (size_t i = std::size(order) - 1; i-- > 0;) {
      QTest::keyClick(m_window, Qt::Key_Backtab, Qt::ShiftModifier);
      QVERIFY2(item(order[i])->hasActiveFocus(), order[i]);
    }

    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(item("pictureButton")));
    QQuickItem* choose = nullptr;
    QTRY_VERIFY((choose = testsupport::FindItem(m_window->contentItem(), "chooseFileButton")) &&
                choose->isVisible());
    QQuickItem* label = nullptr;
    for (QQuickItem* c : choose->childItems())
      if (c->property("text").toString() == "Choose File") label = c;
    QVERIFY(label);
    QCOMPARE(label->property("font").value<QFont>().pixelSize(), 14);
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_VERIFY(!choose->isVisible());
    personal->setProperty("subPage", 0);
  }

  // The update dialogs' close cross stands out from their white card.
  void dialogCloseCrossVisibleOnWhite() {
    const QImage cross(":/images/close.png");
    QVERIFY(!cross.isNull());
    double darkest = 1;
    for (int y = 0; y < cross.height(); ++y)
      for (int x = 0; x < cross.width(); ++x) darkest = std::min(darkest, Luminance(cross.pixelColor(x, y)));
    const double contrast = (1.0 + 0.05) / (darkest + 0.05);
    QVERIFY2(contrast >= 3.0, qPrintable(QString("contrast %1 : 1 against white").arg(contrast)));
  }

  // The shared controls on their own, in a window of their own.
  void sharedControls() {
    QQuickWindow window;
    window.resize(500, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.requestActivate();  // typing goes to the focused field
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto make = [&](const char* file, const QVariantMap& props) {
      QQmlComponent c(m_engine, QUrl(QString("qrc:/") + file));
      QObject* o = c.createWithInitialProperties(props, m_engine->rootContext());
      if (!o) qWarning() << c.errors();
      auto* it = qobject_cast<QQuickItem*>(o);
      if (it) it->setParentItem(window.contentItem());
      return it;
    };

    // Text field: spaces never get in; in password mode copy, cut and paste do not.
    QQuickItem* field = make("QuickTextField.qml", {{"enablePasswordMode", true}});
    QVERIFY(field);
    field->forceActiveFocus();
    QTRY_VERIFY(field->hasActiveFocus());
    for (char ch : {'a', ' ', 'b'}) QTest::keyClick(&window, ch);
    QCOMPARE(field->property("text").toString(), QString("ab"));
    QCOMPARE(field->property("echoMode").toInt(), 2);  // masked
    QGuiApplication::clipboard()->setText("pasted");
    QTest::keyClick(&window, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(field->property("text").toString(), QString("ab"));
    QVERIFY(field->property("valid").toBool());
    QMetaObject::invokeMethod(field, "reset");
    QCOMPARE(field->property("text").toString(), QString());
    delete field;

    // The rules hold for pasted text too, whichever way it is pasted: Ctrl+V,
    // Shift+Insert, and on X11 the middle button (the selection; that way
    // runs in the Xvfb run, panelhost_screenshot_test).
    struct PasteCase {
      const char* what;
      QVariantMap props;
      QString expected;
    };
    const PasteCase pasteCases[] = {
        {"password: no paste", {{"enablePasswordMode", true}}, "ab"},
        {"no spaces", {}, "abAnna"},
        {"spaces allowed", {{"forbidSpace", false}}, "abAn na"},
    };
    enum class Paste { CtrlV, ShiftInsert, MiddleButton };
    QClipboard* clipboard = QGuiApplication::clipboard();
    for (const PasteCase& c : pasteCases)
      for (Paste way : {Paste::CtrlV, Paste::ShiftInsert, Paste::MiddleButton}) {
        if (way == Paste::MiddleButton && !clipboard->supportsSelection()) continue;
        QQuickItem* f = make("QuickTextField.qml", c.props);
        QVERIFY(f);
        f->forceActiveFocus();
        QTRY_VERIFY(f->hasActiveFocus());
        for (char ch : {'a', 'b'}) QTest::keyClick(&window, ch);
        clipboard->setText("An na");
        if (way == Paste::CtrlV) QTest::keyClick(&window, Qt::Key_V, Qt::ControlModifier);
        if (way == Paste::ShiftInsert) QTest::keyClick(&window, Qt::Key_Insert, Qt::ShiftModifier);
        if (way == Paste::MiddleButton) {
          clipboard->setText("An na", QClipboard::Selection);
          QTest::mouseClick(&window, Qt::MiddleButton, {}, testsupport::Centre(f));
        }
        const QString what = QString("%1, way %2").arg(c.what).arg(int(way));
        QVERIFY2(f->property("text").toString() == c.expected, qPrintable(what));
        QVERIFY2(f->property("cursorPosition").toInt() == c.expected.size(), qPrintable(what));
        delete f;
      }

    // Long press: triggered, and the release is no click.
    QQuickItem* button = make("QuickButton.qml", {{"longPresse", true}, {"width", 80}, {"height", 30}});
    QVERIFY(button);
    QSignalSpy clicked(button, SIGNAL(clicked()));
    QSignalSpy triggered(button, SIGNAL(triggered()));
    const QPoint at = testsupport::Centre(button);
    QTest::mouseClick(&window, Qt::LeftButton, {}, at);
    QCOMPARE(clicked.count(), 1);
    QTest::mousePress(&window, Qt::LeftButton, {}, at);
    QTRY_COMPARE(triggered.count(), 1);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, at);
    QCOMPARE(clicked.count(), 1);
    // Leaving while pressed ends the press at once, and only once.
    QSignalSpy released(button, SIGNAL(released()));
    QTest::mouseMove(&window, at);
    QTest::mousePress(&window, Qt::LeftButton, {}, at);
    QTest::mouseMove(&window, at + QPoint(0, 100));
    QCOMPARE(released.count(), 1);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, at + QPoint(0, 100));
    QCOMPARE(released.count(), 1);
    QCOMPARE(clicked.count(), 1);
    delete button;

    // Switch: a click only reports; the owner changes "checked".
    QQuickItem* sw = make("QuickSwitch.qml", {{"duration", 50}});
    QVERIFY(sw);
    QSignalSpy swClicked(sw, SIGNAL(clicked()));
    QTest::mouseClick(&window, Qt::LeftButton, {}, testsupport::Centre(sw));
    QCOMPARE(swClicked.count(), 1);
    QCOMPARE(sw->property("checked").toBool(), false);
    delete sw;
    QVERIFY2(Warnings().isEmpty(), qPrintable(Warnings().join("\n")));
  }

  void missingMainFileOpensNoChannel() {
    const int before = Warnings().size();
    QQmlApplicationEngine engine;
    bool channelOpened = false;
    panelhost::ChannelHooks hooks{[&](panelhost::ChannelCallback) { channelOpened = true; }, {}};
    QVERIFY(!panelhost::StartWindow(engine, hooks, "qrc:/NoSuchMain.qml"));
    QVERIFY(!channelOpened);
    QVERIFY(Warnings().size() > before);  // the engine said why
    while (Warnings().size() > before) Warnings().removeLast();
  }

  void cameraPageScreenshot() {
    const QString dir = qEnvironmentVariable("PANELHOST_SCREENSHOT_DIR");
    if (dir.isEmpty()) QSKIP("no screenshot folder given");
    QDir().mkpath(dir);
    // Saves a picture of the window; it must show the page's own elements.
    auto shoot = [&](const QString& name, std::initializer_list<const char*> elements) {
      QTest::qWait(300);  // let animations settle
      const QImage shot = m_window->grabWindow();
      QVERIFY2(!shot.isNull() && shot.save(QDir(dir).filePath(name + ".png")), qPrintable(name));
      for (const char* element : elements) {
        const QString problem = ShowsItem(shot, item(element));
        QVERIFY2(problem.isEmpty(), qPrintable(name + ": " + element + ": " + problem));
      }
    };
    showCameraControls();
    shoot("camera_page", {"zoomInButton", "upButton", "preset_1"});
    Interface::instance()->cameraControl().setAutoFraming(true, 1);
    shoot("camera_page_auto", {"smartFramingSwitch"});
    Interface::instance()->cameraControl().setCameraSwitch(0);
    shoot("camera_page_off", {"cameraOffText"});
    item("mainPage")->setProperty("currentPage", 3);
    shoot("settings_page", {"settingsTab_0", "updateButton"});
    DeviceControl::instance()->setLogin(false);
    shoot("sign_in_page", {"signInButton", "signInEmail"});
    // The sign-in button is accent green where the page puts it.
    const QImage signIn = m_window->grabWindow();
    QQuickItem* button = item("signInButton");
    const QPointF inside = button->mapToScene(QPointF(12, button->height() / 2)) * signIn.devicePixelRatio();
    QCOMPARE(signIn.pixelColor(inside.toPoint()).name(), QString("#4daf4e"));
    DeviceControl::instance()->setLogin(true);
  }

  void cleanupTestCase() {
    m_w.stop();
    panelhost::SetChannelSender(nullptr);
  }
};

PANELHOST_TEST_MAIN(QmlTest)
#include "qml_test.moc"

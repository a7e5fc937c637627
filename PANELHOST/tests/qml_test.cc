// The QML window loaded as the program loads it: no warnings, and the camera
// page's buttons send what they should. With PANELHOST_SCREENSHOT_DIR set
// (run under Xvfb) it also saves a picture of the camera page.
#include <QClipboard>

#include "PANELHOST/tests/QmlFixture.h"

using testsupport::RecordingSender;
using testsupport::WithoutSeq;
using qmlfixture::Warnings;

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
    QVERIFY(m_window->isVisible());
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(item("closeButton")));
    QTRY_VERIFY(!m_window->isVisible());
    emit WindowManager::instance()->requestShow(true);
    QTRY_VERIFY(m_window->isVisible());
  }

  // The shared controls on their own, in a window of their own.
  void sharedControls() {
    QQuickWindow window;
    window.resize(500, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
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
    showCameraControls();
    QTest::qWait(500);
    const QImage shot = m_window->grabWindow();
    QVERIFY(!shot.isNull());
    QDir().mkpath(dir);
    QVERIFY(shot.save(QDir(dir).filePath("camera_page.png")));
    Interface::instance()->cameraControl().setAutoFraming(true, 1);
    QTest::qWait(300);
    QVERIFY(m_window->grabWindow().save(QDir(dir).filePath("camera_page_auto.png")));
    Interface::instance()->cameraControl().setCameraSwitch(0);
    QTest::qWait(300);
    QVERIFY(m_window->grabWindow().save(QDir(dir).filePath("camera_page_off.png")));
    item("mainPage")->setProperty("currentPage", 3);
    QTest::qWait(300);
    QVERIFY(m_window->grabWindow().save(QDir(dir).filePath("settings_page.png")));
    DeviceControl::instance()->setLogin(false);
    QTest::qWait(300);
    QVERIFY(m_window->grabWindow().save(QDir(dir).filePath("sign_in_page.png")));
    DeviceControl::instance()->setLogin(true);
  }

  void cleanupTestCase() {
    m_w.stop();
    panelhost::SetChannelSender(nullptr);
  }
};

PANELHOST_TEST_MAIN(QmlTest)
#include "qml_test.moc"

// The main window loaded as the program loads it, for the page tests: the
// real DeviceControl, WindowManager and CameraControl, the QML warnings
// collected, items looked up by objectName, and pictures saved when a
// screenshot folder is given (runs under Xvfb).
#pragma once

#include <QDir>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml>

#include "PANELHOST/src/CameraControl.h"
#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/PanelhostApp.h"
#include "PANELHOST/src/WindowManager.h"
#include "PANELHOST/tests/TestSupport.h"

namespace qmlfixture {

inline QStringList& Warnings() {
  static QStringList list;
  return list;
}

inline QtMessageHandler& PreviousHandler() {
  static QtMessageHandler h = nullptr;
  return h;
}

inline void CollectWarnings(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  // The offscreen platform cannot raise windows; that says nothing about the QML.
  if ((type == QtWarningMsg || type == QtCriticalMsg) && !msg.contains("does not support"))
    Warnings() << msg;
  if (PreviousHandler()) PreviousHandler()(type, ctx, msg);
}

class Window {
 public:
  // Loads qrc:/Main.qml with `network` as the account service client
  // (nullptr: the program's own).
  bool start(QObject* network = nullptr) {
    PreviousHandler() = qInstallMessageHandler(CollectWarnings);
    engine = new QQmlApplicationEngine;
    QObject::connect(engine, &QQmlEngine::warnings, [](const QList<QQmlError>& list) {
      for (const auto& e : list) Warnings() << e.toString();
    });
    // Tests watch the quit request instead of ending the run.
    QObject::disconnect(engine, &QQmlEngine::quit, nullptr, nullptr);
    if (!network) {
      if (!panelhost::StartWindow(*engine, {})) return false;
    } else {
      panelhost::LoadCustomFont(engine->rootContext(), ":/fonts/LatoRegular.ttf", "LatoRegular");
      FileInfo::instance();
      qmlRegisterUncreatableType<CameraControl>("Panelhost", 1, 0, "CameraControl", "");
      QQmlContext* ctx = engine->rootContext();
      ctx->setContextProperty("network", network);
      ctx->setContextProperty("ptz", &Interface::instance()->cameraControl());
      ctx->setContextProperty("windowManager", WindowManager::instance());
      ctx->setContextProperty("deviceControl", DeviceControl::instance());
      engine->load(QUrl("qrc:/Main.qml"));
      if (engine->rootObjects().isEmpty()) return false;
    }
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
    return window && QTest::qWaitForWindowExposed(window);
  }

  void stop() {
    panelhost::Shutdown({}, false);
    delete engine;
    engine = nullptr;
    qInstallMessageHandler(PreviousHandler());
  }

  QQuickItem* item(const char* name) const {
    QQuickItem* it = testsupport::FindItem(window->contentItem(), name);
    if (!it) qWarning() << "no item" << name;
    return it;
  }
  void click(const char* name) { QTest::mouseClick(window, Qt::LeftButton, {}, testsupport::Centre(item(name))); }
  // Types into the field of that name, replacing its text.
  void type(const char* name, const QString& text) {
    QQuickItem* f = item(name);
    f->forceActiveFocus();
    f->setProperty("text", QString());
    keys(text);
  }
  // Key presses of each (ASCII) character.
  void keys(const QString& text) {
    for (QChar ch : text) QTest::keyClick(window, ch.toLatin1());
  }
  void enter() { QTest::keyClick(window, Qt::Key_Return); }

  // Saves a picture of `w` (default the main window) when a folder is given.
  static void shot(QQuickWindow* w, const QString& name) {
    const QString dir = qEnvironmentVariable("PANELHOST_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    QTest::qWait(150);  // let animations settle
    const QImage img = w->grabWindow();
    QVERIFY2(!img.isNull() && img.save(QDir(dir).filePath(name + ".png")), qPrintable(name));
  }
  void shot(const QString& name) { shot(window, name); }

  QQmlApplicationEngine* engine = nullptr;
  QQuickWindow* window = nullptr;
};

}  // namespace qmlfixture

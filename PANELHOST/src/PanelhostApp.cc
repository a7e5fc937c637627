#include "PANELHOST/src/PanelhostApp.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSocketNotifier>
#include <QtQml>

#include "PANELHOST/src/CameraControl.h"
#include "PANELHOST/src/ChannelSender.h"
#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/WindowManager.h"
#include "VELKLog/log.h"
#include "platform/process.h"

namespace panelhost {

bool LoadCustomFont(QQmlContext* context, const QString& fontPath, const QString& fontName) {
  LOG(INFO) << "fontpath:" << fontPath.toStdString() << ", fontname:" << fontName.toStdString();
  const int id = QFontDatabase::addApplicationFont(fontPath);
  if (id < 0) {
    LOG(ERROR) << "Failed to load font!";
    return false;
  }
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) {
    LOG(ERROR) << "Font family not found!";
    return false;
  }
  for (const QString& f : families) LOG(INFO) << "Font family:" << f.toStdString();
  LOG(INFO) << "Loaded font family:" << families.first().toStdString() << " as "
            << fontName.toStdString();
  context->setContextProperty(fontName, families.first());
  return true;
}

bool StartWindow(QQmlApplicationEngine& engine, const ChannelHooks& hooks, const QString& mainQml) {
  LoadCustomFont(engine.rootContext(), ":/fonts/LatoRegular.ttf", "LatoRegular");
  FileInfo::instance();
  WindowManager* wm = WindowManager::instance();
  DeviceControl* dc = DeviceControl::instance();
  qmlRegisterUncreatableType<CameraControl>("Panelhost", 1, 0, "CameraControl", "");
  QQmlContext* ctx = engine.rootContext();
  ctx->setContextProperty("network", &Interface::instance()->networkManager());
  ctx->setContextProperty("ptz", &Interface::instance()->cameraControl());
  ctx->setContextProperty("windowManager", wm);
  ctx->setContextProperty("deviceControl", dc);
  engine.load(QUrl(mainQml));
  if (engine.rootObjects().isEmpty()) {
    LOG(ERROR) << "QQmlApplicationEngine load error";
    return false;
  }
  if (hooks.init) hooks.init(&DeviceControl::DealChannelMsg);
  return true;
}

void Shutdown(const ChannelHooks& hooks, bool endSwitchyard) {
  // The worker threads (the heartbeat among them) push to the channel: they
  // are joined before the channel goes, which must not happen while another
  // thread is inside PushMsg.
  DeviceControl::instance()->shutdown(false);
  DeviceControl::StopChannelMessages();
  // Closing the channel also ends its supervision of Switchyard, which
  // would otherwise start a new Switchyard after the one ended below.
  if (hooks.close) hooks.close();
  SetChannelSender(nullptr);
  if (endSwitchyard) velk::platform::KillOwnProcessesByName("Switchyard");
  WindowManager::instance()->shutdown();

  // The task thread is gone: nothing stores any more. The database closes
  // on its own thread and the account requests end while Qt still runs.
  Interface::instance()->dbManager().shutdown();
  Interface::instance()->networkManager().shutdown();
}

namespace {
int g_termFd = -1;
void OnTermSignal(int) {
  const uint64_t one = 1;
  if (g_termFd >= 0) (void)!write(g_termFd, &one, sizeof one);
}
}  // namespace

void QuitOnTermSignals(QApplication& app) {
  if (g_termFd < 0) {
    g_termFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_termFd < 0) return;
    auto* notifier = new QSocketNotifier(g_termFd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
      uint64_t v;
      (void)!read(g_termFd, &v, sizeof v);
      LOG(INFO) << "termination signal, quitting";
      QCoreApplication::quit();
    });
  }
  // (again on a repeated call: a library may have taken the signals since)
  struct sigaction sa {};
  sa.sa_handler = OnTermSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace panelhost

// Panelhost: tray icon and QML window over the device channel.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QMessageBox>
#include <QQmlApplicationEngine>

#include "PANELHOST/src/ChannelSender.h"
#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/LogSetup.h"
#include "PANELHOST/src/PanelhostApp.h"
#include "PANELHOST/src/SingleInstance.h"
#include "PANELHOST/src/UserFolders.h"
#include "PANELHOST/src/WindowManager.h"
#include "VELKLog/log.h"
#include "Wirehub.h"
#include "platform/crash_report.h"
#include "platform/paths.h"

namespace {

// Hands the channel layer's messages to the Wirehub singleton and returns its result unchanged.
class WirehubSender : public panelhost::IChannelSender {
 public:
  int PushMsg(int msgId, const std::string& json) override {
    return Wirehub::Instance().PushMsg(msgId, json);
  }
};

// Another Panelhost runs: wake its window and leave.
int ActivateRunningInstance(int argc, char* argv[]) {
  QLocalSocket socket;
  // The running instance's server shows its window on any connection; the written bytes only give
  // its waitForReadyRead something to end on.
  socket.connectToServer(LocalServerPath(), QIODevice::ReadWrite);
  if (socket.waitForConnected(1000)) {
    qDebug() << "send activate";
    socket.write("activate", 8);
    socket.waitForBytesWritten(30000);
    socket.disconnectFromServer();
    return 0;
  }
  qDebug() << "Existing Panelhost cannot be connected";
  // A message box needs the application object.
  QApplication app(argc, argv);
  QMessageBox::warning(nullptr, "Error", "Existing Panelhost cannot be connected", QMessageBox::Ok);
  // Exits 0 whether or not the running instance could be reached.
  return 0;
}

// The dump's three log lines, written from the crash handler (so only
// async-signal-safe work: a fixed buffer, no allocation).
void NoteDumpFile(platform::crash::FileStage stage, const char* path, void*) {
  using platform::crash::FileStage;
  const char* head = stage == FileStage::kCreating  ? "Creating dump file..."
                     : stage == FileStage::kCreated ? "Dump file created successfully at:"
                                                    : "Failed to create dump file:";
  char line[1024];
  size_t n = 0;
  // Copies the head, then the path, byte by byte and stops at 1023 bytes so the terminating zero
  // always fits; a longer path is cut short.
  for (const char* p = head; *p && n < sizeof line - 1; ++p) line[n++] = *p;
  if (stage != FileStage::kCreating)
    for (const char* p = path; *p && n < sizeof line - 1; ++p) line[n++] = *p;
  line[n] = '\0';
  VELK::sLog::LogErrorFromSignalHandler("GenerateDump", __LINE__, line);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything reads them: only XDG folders of our own.
  user_folders::UseOnlyOurXdgFolders();
  // A non-empty refusal ends the run before the lock or the log exist, so it can only go to
  // standard error.
  if (const std::string refused = platform::paths::CheckStateRoot(); !refused.empty()) {
    std::fprintf(stderr, "%s\n", refused.c_str());
    return 1;
  }
  SingleInstance instance("PanelhostUniqueKey");
  // A failed tryAcquire means either the lock could not be used at all (refused, exit 1) or
  // another instance holds it and is woken instead.
  if (!instance.tryAcquire()) {
    if (instance.refused()) {
      qCritical().noquote() << "single-instance lock not available:" << instance.error();
      return 1;
    }
    qDebug() << "sharedMemory attach" << instance.error();
    return ActivateRunningInstance(argc, argv);
  }

  const QFileInfo exe(QString::fromLocal8Bit(argv[0]));
  const QString exeDir = QString::fromStdString(platform::paths::ExecutableDir());
  const QString fileName = exe.fileName();
  const QString logDir = QString::fromStdString(platform::paths::FromWindows("C:\\ProgramData\\Panelhost"));
  const QString backupDir =
      QString::fromStdString(platform::paths::FromWindows("C:\\ProgramData\\velk_temp\\log\\"));
  InitLog(logDir, backupDir, fileName, 5);

  // Crash dump into the current folder: <app>-<yyyyMMdd>-<HHmmss>-<pid>-<tid>.dmp
  platform::crash::Options crash;
  crash.file_template = "./Panelhost-%D-%T-%P-%I.dmp";
  crash.file_note = &NoteDumpFile;
  platform::crash::Install(crash);

  // Set before the QApplication is constructed, since Qt only applies the rounding policy when it
  // is set before the application object exists.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::RoundPreferFloor);
  QApplication app(argc, argv);
  // Installed here so that SIGTERM quits the event loop from the start, and installed again once
  // the window has loaded.
  panelhost::QuitOnTermSignals(app);

  // SetChannelSender keeps the address of this stack object, which lives until main returns.
  WirehubSender sender;
  panelhost::SetChannelSender(&sender);
  const panelhost::ChannelHooks hooks{
      [](panelhost::ChannelCallback cb) { Wirehub::Instance().InitChannel(std::move(cb)); },
      [] { Wirehub::Instance().Close(); }};

  // Captures hooks and instance by reference; both outlive app.exec, during which aboutToQuit
  // fires. The lock is released only after Shutdown has run.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
    LOG(INFO) << "Panelhost quit!!!";
    panelhost::Shutdown(hooks, DeviceControl::endSwitchyardAtExit());
    instance.release();
  });

  const QString exePath = QString::fromStdString(platform::paths::ExecutablePath());
  LOG(INFO) << "filepath:" << exeDir.toStdString();
  LOG(INFO) << "filename:" << fileName.toStdString();
  LOG(INFO) << "logpath:" << logDir.toStdString();
  LOG(INFO) << "file version:" << FileInfo::getFileVersion(exePath).toStdString();
  LOG(INFO) << "product version:" << FileInfo::getProductVersion(exePath).toStdString();

  QQmlApplicationEngine engine;
  if (!panelhost::StartWindow(engine, hooks)) {
    QMessageBox::critical(nullptr, "Error", "QQmlApplicationEngine load error!", QMessageBox::Ok);
    // Gets empty hooks instead of the Wirehub ones, and main returns -1 without entering the event
    // loop.
    panelhost::Shutdown({});
    return -1;
  }
  // SIGTERM is a normal stop, never a crash report: should a library
  // loaded since have taken the signal, the quit handler takes it back.
  panelhost::QuitOnTermSignals(app);
  return app.exec();
}

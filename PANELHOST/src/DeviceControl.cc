/*
 * Holds the panel's shared state as one process-wide object, read and written under m_stateMutex:
 * connection, volume, sharing switches, versions, device presence and user profile. Changes made
 * on the panel go out as channel messages. Changes from the channel arrive through DealChannelMsg
 * with direction 1 and are not sent back. Stores to config, registry and database go as named jobs
 * to a task queue on its own thread. Three worker threads poll versions and devices, read video
 * frames and log UDP datagrams; shutdown stops and joins them once, then ends the task thread.
 */
#include "PANELHOST/src/DeviceControl.h"

#include <array>
#include <chrono>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QJsonValue>
#include <QMetaObject>
#include <QNetworkDatagram>
#include <QVideoSink>

#include "PANELHOST/src/BridgeUdpPacket.h"
#include "PANELHOST/src/ChannelSender.h"
#include "PANELHOST/src/DealChannelMsg.h"
#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/LogRateLimiter.h"
#include "PANELHOST/src/ProcessManager.h"
#include "PANELHOST/src/SecretEchoes.h"
#include "PANELHOST/src/VFrameReader.h"
#include "PANELHOST/src/WindowManager.h"
#include "Ferrylink/src/relay_key.h"
#include "VELKLog/log.h"
#include "VELKLog/log_rate.h"
#include "platform/crash_report.h"
#include "platform/local_key.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Once StopChannelMessages clears it, incoming channel messages are dropped without a reply.
std::atomic<bool> g_channelOpen{true};

// An unset or non-integer variable gives the fallback: "abc" gives the fallback, while "0" gives
// 0.
int EnvInt(const char* name, int fallback) {
  const QByteArray v = qgetenv(name);
  bool ok = false;
  const int i = v.toInt(&ok);
  return ok ? i : fallback;
}

// Settable for tests; the defaults are the program's values.
int StatusPassMs() { return EnvInt("VELK_STATUS_PASS_MS", 1000); }
// Pause between ending the old updater and starting the installation.
int UpdateStartDelayMs() { return EnvInt("VELK_UPDATE_START_DELAY_MS", 3000); }
// 0: the status loop does not keep the updater running (tests that run the
// program beside a real updater build).
bool KeepUpdaterAlive() { return EnvInt("VELK_PANELHOST_KEEP_ALIVE", 1) != 0; }

// The updater's image name.
constexpr char kUpdaterName[] = "Upkeeper";
// Both ports can be moved for tests. The bridge port also selects which relay key getMouseEvent
// reads.
quint16 PointerLocalPort() {
  return static_cast<quint16>(EnvInt("VELK_POINTER_LOCAL_PORT", BridgeUdpPacket::kLocalPort));
}
quint16 PointerBridgePort() {
  return static_cast<quint16>(EnvInt("VELK_POINTER_BRIDGE_PORT", BridgeUdpPacket::kBridgePort));
}

std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

// The root key for the registry jobs and for the version reads.
const QString DeviceControl::kRegistryKey =
    QStringLiteral("HKEY_CURRENT_USER\\System\\CurrentControlSet\\Control\\Panelhost");

// Returns false and leaves *old untouched when the value is unchanged, so callers log and emit
// only on a real change.
template <class T>
bool DeviceControl::exchange(T& field, const T& value, T* old) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (field == value) return false;
  *old = field;
  field = value;
  return true;
}

// Returns a copy taken under the lock, so QString fields can be read from any thread.
template <class T>
T DeviceControl::get(const T& field) const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return field;
}

// Built on the first call and destroyed at process exit.
DeviceControl* DeviceControl::instance() {
  static DeviceControl s_instance;
  return &s_instance;
}

// Order matters here. The task thread runs before the setters below queue their saves. The socket
// is bound before the UDP thread reads it. The threads start last, so they see the loaded state.
DeviceControl::DeviceControl() {
  // The window manager is used from the channel thread later on; it has to
  // be created here, on the GUI thread.
  WindowManager::instance();
  m_applyTimer.setSingleShot(true);
  connect(&m_applyTimer, &QTimer::timeout, this, [this] { applyUseRemoteDevice(false); });

  m_taskQueue.moveToThread(&m_taskThread);
  connect(this, &DeviceControl::addTask, &m_taskQueue, &TaskQueue::addTask, Qt::QueuedConnection);
  m_taskThread.setObjectName("TaskQueue");
  m_taskThread.start();

  FileInfo* cfg = FileInfo::instance();
  setK4zLowestVer(cfg->k4zLowestVer());
  // With direction 0, a value that differs from the field's starting value also queues the config
  // and registry writes and starts the apply timer.
  setUseRemoteDevice(cfg->useRemoteDevice(), 0);
  setSupportLaunchZoom(cfg->supportLaunchZoom());
  setSupportLaunchTeams(cfg->supportLaunchTeams());
  setSupportLaunchGoogle(cfg->supportLaunchGoogle());

  // The rules sit beside the executable. A missing or malformed file leaves no rules, and then no
  // presence is reported.
  m_deviceCheck.ReadJsonConfig(QDir(QCoreApplication::applicationDirPath()).filePath("config.json"));

  DBManager& db = Interface::instance()->dbManager();
  auto stored = [&db](const char* key) { return db.getUserData(key, QString()).toString(); };
  setEmail(stored("email"), UserValue::kByLength);
  setFirstName(stored("firstName"), UserValue::kByLength);
  setLastName(stored("lastName"), UserValue::kByLength);
  setCompany(stored("company"), UserValue::kByLength);
  setTitle(stored("title"), UserValue::kByLength);
  setToken(stored("token"));
  setUserId(stored("userId"));
  const QString picture = stored("picture");
  if (!picture.isEmpty()) setUserPicture(picture);
  // A stored email counts as signed in. m_login is set directly here, without going through
  // setLogin.
  if (!email().isEmpty()) {
    bool old;
    if (exchange(m_login, true, &old)) {
      LOG(INFO) << "m_login:" << old << ", newLogin:" << true;
      emit loginChanged();
    }
  }

  // Bound to the local pointer port; the UDP thread reads what arrives there.
  m_udpClient.bind(PointerLocalPort());

  m_statusThread = std::thread(&DeviceControl::DetectProgramStatusProc, this);
  m_shmThread = std::thread(&DeviceControl::RecvSharedMemoryProc, this);
  m_udpThread = std::thread(&DeviceControl::RecvUdpDatagram, this);
}

DeviceControl::~DeviceControl() {
  LOG(INFO) << "~DeviceControl";
  // At process exit the store may already be gone: jobs still queued are
  // dropped here; an orderly shutdown() has written them before.
  m_finishJobsAtStop = false;
  shutdown(endSwitchyardAtExit());
}

bool DeviceControl::endSwitchyardAtExit() { return EnvInt("VELK_PANELHOST_END_SWITCHYARD", 1) != 0; }

// A second call returns at once. m_shutDown is set under m_sleepMutex, the mutex sleepPass waits
// on, so a loop about to sleep cannot miss the notify below.
void DeviceControl::shutdown(bool endSwitchyard) {
  {
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    if (m_shutDown) return;
    m_shutDown = true;
  }
  LOG(INFO) << "DeviceControl shutdown";
  if (endSwitchyard) velk::platform::KillOwnProcessesByName("Switchyard");
  // The flags are cleared before the wake-up, so each woken loop sees them and leaves.
  m_udpRunning = false;
  m_detectRunning = false;
  m_shmRunning = false;
  m_sleepCv.notify_all();
  m_udpClient.stop();
  if (m_statusThread.joinable()) m_statusThread.join();
  if (m_shmThread.joinable()) m_shmThread.join();
  if (m_udpThread.joinable()) m_udpThread.join();
  // Once m_shutDown is set, startUpdate and updateTimeout add no threads, so the swapped list is
  // complete. The threads are joined outside the lock because runInstallation takes m_sleepMutex.
  std::vector<std::thread> updateThreads;
  {
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    updateThreads.swap(m_updateThreads);
  }
  for (std::thread& t : updateThreads) t.join();
  // Stopped so that applyUseRemoteDevice no longer fires from the timer.
  m_applyTimer.stop();
  // The stores still queued (a sign-out among them) are written before the
  // task thread ends; nothing waits behind them.
  if (m_finishJobsAtStop && m_taskThread.isRunning())
    QMetaObject::invokeMethod(&m_taskQueue, &TaskQueue::finishAndQuit, Qt::QueuedConnection);
  else
    m_taskThread.quit();
  // Returns once the task thread has ended, by either path.
  m_taskThread.wait();
}

// Returns after ms milliseconds, or as soon as shutdown begins. The predicate also absorbs
// spurious wake-ups.
void DeviceControl::sleepPass(int ms) {
  std::unique_lock<std::mutex> lock(m_sleepMutex);
  m_sleepCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_shutDown; });
}

// ---- plain getters -------------------------------------------------------

int DeviceControl::connectMode() const { return get(m_connectMode); }
int DeviceControl::volume() const { return get(m_volume); }
int DeviceControl::byodSwitch() const { return get(m_byodSwitch); }
int DeviceControl::zoomSwitch() const { return get(m_zoomSwitch); }
QString DeviceControl::version() const { return get(m_version); }
QString DeviceControl::newVersion() const { return get(m_new_version); }
QString DeviceControl::k4zLowestVer() const { return get(m_k4zLowestVer); }
QString DeviceControl::remoteVer() const { return get(m_remoteVer); }
bool DeviceControl::useRemoteDevice() const { return get(m_useRemoteDevice); }
int DeviceControl::velkMicStatus() const { return get(m_velkMicStatus); }
int DeviceControl::velkCamStatus() const { return get(m_velkCamStatus); }
int DeviceControl::velkSpkStatus() const { return get(m_velkSpkStatus); }
bool DeviceControl::supportLaunchZoom() const { return get(m_supportLaunchZoom); }
bool DeviceControl::supportLaunchTeams() const { return get(m_supportLaunchTeams); }
bool DeviceControl::supportLaunchGoogle() const { return get(m_supportLaunchGoogle); }
bool DeviceControl::login() const { return get(m_login); }
QString DeviceControl::firstName() const { return get(m_firstName); }
QString DeviceControl::lastName() const { return get(m_lastName); }
QString DeviceControl::email() const { return get(m_email); }
QString DeviceControl::company() const { return get(m_company); }
QString DeviceControl::title() const { return get(m_title); }
QString DeviceControl::token() const { return get(m_token); }
QString DeviceControl::userImage() const { return get(m_userImage); }
QString DeviceControl::userId() const { return get(m_userId); }
QString DeviceControl::picture() const { return get(m_picture); }
int DeviceControl::frameIndex() const { return get(m_frameIndex); }
int DeviceControl::volumeReadyState() const { return get(m_volume_ready); }
int DeviceControl::shareStatusReadyState() const { return get(m_share_status_ready); }
int DeviceControl::remoteVerReadyState() const { return get(m_remotever_ready); }

// ---- setters -------------------------------------------------------------

void DeviceControl::setVolume(int newVolume, int direction) {
  {
    // m_mutex keeps the change and its channel send together, so concurrent setters send in the
    // order their changes took effect. The signal is emitted after the lock is released. Direction
    // 0 (local) sends, for example, {"cmd":1,"seq":n,"type":2,"volume":40}; any other direction
    // only stores the value.
    std::lock_guard<std::mutex> op(m_mutex);
    int old;
    if (!exchange(m_volume, newVolume, &old)) return;
    LOG(INFO) << "direction:" << direction << ", m_volume:" << old << ", newVolume:" << newVolume;
    if (direction == 0) {
      const std::string text = DealChannelMsg::BuildNotifyValue(1, "volume", newVolume);
      panelhost::SendToChannel(1, text);
    }
  }
  emit volumeChanged();
}

void DeviceControl::saveRegistryJob(const QString& name, const QVariant& value, bool logValue) {
  emit addTask("saveRegistry", QVariantList{kRegistryKey, name, value, logValue});
}

void DeviceControl::setByodSwitch(int newByodSwitch, int direction) {
  bool remote;
  {
    std::lock_guard<std::mutex> op(m_mutex);
    int old;
    if (!exchange(m_byodSwitch, newByodSwitch, &old)) return;
    LOG(INFO) << "direction:" << direction << ", m_byodSwitch:" << old
              << ", newByodSwitch:" << newByodSwitch;
    // Only a local switch to 2 is announced on the channel.
    if (direction == 0 && newByodSwitch == 2)
      panelhost::SendToChannel(9, DealChannelMsg::BuildNotifyValue(9, "byod_status", 2));
    remote = useRemoteDevice();
  }
  emit byodSwitchChanged();
  // disable_local_dev is 1 only when remote devices are in use and byod is 2; remote on with byod
  // 0 gives 0. It is written for both directions.
  saveRegistryJob("disable_local_dev", int(remote && newByodSwitch == 2));
}

void DeviceControl::setZoomSwitch(int newZoomSwitch, int direction) {
  {
    std::lock_guard<std::mutex> op(m_mutex);
    int old;
    if (!exchange(m_zoomSwitch, newZoomSwitch, &old)) return;
    LOG(INFO) << "direction:" << direction << ", m_zoomSwitch:" << old
              << ", newZoomSwitch:" << newZoomSwitch;
    if (direction == 0 && newZoomSwitch == 2)
      panelhost::SendToChannel(10, DealChannelMsg::BuildNotifyValue(10, "zoom_status", 2));
  }
  emit zoomSwitchChanged();
}

// Mode 0 is a disconnect. The switches reset with direction 1, so nothing is sent, and the three
// ready flags drop so the next values count as first arrivals. Modes 1 and 2 hide the remote
// check, and any other non-zero mode shows it.
void DeviceControl::setConnectMode(int mode) {
  int old;
  if (!exchange(m_connectMode, mode, &old)) return;
  LOG(INFO) << "m_connectMode:" << old << ", newConnectMode:" << mode;
  emit connectModeChanged();
  WindowManager* wm = WindowManager::instance();
  if (mode == 0) {
    setByodSwitch(0, 1);
    setZoomSwitch(0, 1);
    wm->showCheckRemote(false);
    setVolumeReady(0);
    setShareStatusReady(0);
    setRemoteVerReady(0);
  } else {
    wm->showCheckRemote(!(mode == 1 || mode == 2));
    wm->showWindow();
  }
}

void DeviceControl::setVolumeReady(int ready) {
  // volumeReady fires only on a change to non-zero, not on repeated ready messages.
  if (!setIntField(m_volume_ready, ready, "m_volume_ready:", ", ready:")) return;
  if (ready != 0) {
    LOG(INFO) << "emit volumeReady()";
    emit volumeReady();
  }
}

void DeviceControl::setShareStatusReady(int ready) {
  setIntField(m_share_status_ready, ready, "m_share_status_ready:", ", ready:");
}

void DeviceControl::setRemoteVerReady(int ready) {
  setIntField(m_remotever_ready, ready, "m_remotever_ready:", ", ready:");
}

bool DeviceControl::setStringField(QString& field, const QString& v, const char* label,
                                   const char* newLabel) {
  QString old;
  if (!exchange(field, v, &old)) return false;
  LOG(INFO) << label << S(old) << newLabel << S(v);
  return true;
}

// m_notShown remembers, by field address, each value that was logged only by its length or that
// ForLog changed, so the next change logs the old value by length too. Example: setEmail(a,
// kByLength) and then setEmail(b) in another mode logs the old value by length and b through
// ForLog. If ForLog returns b unchanged, the field leaves the set.
bool DeviceControl::setUserField(QString& field, const QString& v, UserValue shown,
                                 const char* label, const char* newLabel) {
  QString old;
  if (!exchange(field, v, &old)) return false;
  // Values are checked against the token current at this call.
  const QStringList token{this->token()};
  const auto byLength = [](const QString& value) {
    return "<" + std::to_string(value.size()) + " characters>";
  };
  // A value that was not shown when it was set is not shown later either
  // (the token it was checked against may have changed since).
  const std::string oldText =
      m_notShown.contains(&field) ? byLength(old) : S(secret_echoes::ForLog(old, token));
  const QString checked =
      shown == UserValue::kByLength ? QString() : secret_echoes::ForLog(v, token);
  if (shown == UserValue::kByLength || checked != v) m_notShown.insert(&field);
  else m_notShown.remove(&field);
  LOG(INFO) << label << oldText << newLabel
            << (shown == UserValue::kByLength ? byLength(v) : S(checked));
  return true;
}

bool DeviceControl::setBoolSwitch(bool& field, bool v, const char* label, const char* newLabel) {
  bool old;
  if (!exchange(field, v, &old)) return false;
  LOG(INFO) << label << old << newLabel << v;
  return true;
}

void DeviceControl::setRemoteVer(const QString& v) {
  if (setStringField(m_remoteVer, v, "m_remoteVer:", ", newRemoteVer:")) emit remoteVerChanged();
}
void DeviceControl::setVersion(const QString& v) {
  if (setStringField(m_version, v, "m_version:", ", version:")) emit versionChanged();
}
void DeviceControl::setNewVersion(const QString& v) {
  if (setStringField(m_new_version, v, "m_new_version:", ", version:")) emit newVersionChanged();
}
void DeviceControl::setK4zLowestVer(const QString& v) {
  if (setStringField(m_k4zLowestVer, v, "m_k4zLowestVer:", ", newK4zLowestVer:"))
    emit k4zLowestVerChanged();
}
void DeviceControl::setFirstName(const QString& v, UserValue shown) {
  if (setUserField(m_firstName, v, shown, "m_firstName:", ", newFirstName:")) emit firstNameChanged();
}
void DeviceControl::setLastName(const QString& v, UserValue shown) {
  if (setUserField(m_lastName, v, shown, "m_lastName:", ", newLastName:")) emit lastNameChanged();
}
void DeviceControl::setEmail(const QString& v, UserValue shown) {
  if (setUserField(m_email, v, shown, "m_email:", ", newEmail:")) emit emailChanged();
}
void DeviceControl::setCompany(const QString& v, UserValue shown) {
  if (setUserField(m_company, v, shown, "m_company:", ", newCompany:")) emit companyChanged();
}
void DeviceControl::setTitle(const QString& v, UserValue shown) {
  if (setUserField(m_title, v, shown, "m_title:", ", newTitle:")) emit titleChanged();
}
void DeviceControl::setToken(const QString& v) {
  // The token is a credential: the log shows its length only.
  QString old;
  if (!exchange(m_token, v, &old)) return;
  LOG(INFO) << "m_token:<" << old.size() << " characters>, newToken:<" << v.size()
            << " characters>";
  emit tokenChanged();
}
void DeviceControl::setUserId(const QString& v) {
  if (setStringField(m_userId, v, "m_userId:", ", newUserId:")) emit userIdChanged();
}

// Not logged, because it changes once per frame.
void DeviceControl::setFrameIndex(int v) {
  int old;
  if (exchange(m_frameIndex, v, &old)) emit frameIndexChanged();
}

bool DeviceControl::setIntField(int& field, int v, const char* label, const char* newLabel) {
  int old;
  if (!exchange(field, v, &old)) return false;
  LOG(INFO) << label << old << newLabel << v;
  return true;
}

void DeviceControl::setVelkMicStatus(int v) {
  if (setIntField(m_velkMicStatus, v, "m_velkMicStatus:", ", newVelkMicStatus:"))
    emit velkMicStatusChanged();
}
void DeviceControl::setVelkCamStatus(int v) {
  if (setIntField(m_velkCamStatus, v, "m_velkCamStatus:", ", newVelkCamStatus:"))
    emit velkCamStatusChanged();
}
void DeviceControl::setVelkSpkStatus(int v) {
  if (setIntField(m_velkSpkStatus, v, "m_velkSpkStatus:", ", newVelkSpkStatus:"))
    emit velkSpkStatusChanged();
}

// Written to FileInfo's config file on the task thread, in the order the jobs were queued.
void DeviceControl::saveConfigJob(const char* key, const QVariant& value) {
  emit addTask("saveConfig", {FileInfo::instance()->configPath(), QString(key), value});
}

void DeviceControl::setSupportLaunchZoom(bool v) {
  if (!setBoolSwitch(m_supportLaunchZoom, v, "m_supportLaunchZoom:", ", newSupportLaunchZoom:"))
    return;
  emit supportLaunchZoomChanged();
  saveConfigJob("Panelhost/support_launch_zoom", v);
}
void DeviceControl::setSupportLaunchTeams(bool v) {
  if (!setBoolSwitch(m_supportLaunchTeams, v, "m_supportLaunchTeams:", ", newSupportLaunchTeams:"))
    return;
  emit supportLaunchTeamsChanged();
  saveConfigJob("Panelhost/support_launch_teams", v);
}
void DeviceControl::setSupportLaunchGoogle(bool v) {
  if (!setBoolSwitch(m_supportLaunchGoogle, v, "m_supportLaunchGoogle:",
                     ", newSupportLaunchGoogle:"))
    return;
  emit supportLaunchGoogleChanged();
  saveConfigJob("Panelhost/support_launch_google", v);
}

// Only a local change (direction 0) is saved and applied. While the apply timer runs, further
// changes wait. At the timeout, applyUseRemoteDevice(false) writes the registry only if the value
// differs from the last one applied. Example: on, then off and on again within the interval gives
// one registry write.
void DeviceControl::setUseRemoteDevice(bool checked, int direction) {
  bool old;
  if (!exchange(m_useRemoteDevice, checked, &old)) return;
  LOG(INFO) << "direction:" << direction << ", m_useRemoteDevice:" << old << ", checked:" << checked;
  emit useRemoteDeviceChecked();
  if (direction != 0) return;
  saveConfigJob("Panelhost/use_remote_device", checked);
  if (m_applyTimer.isActive()) {
    LOG(INFO) << "execute applyUseRemoteDevice after time:" << m_applyTimer.remainingTime();
    return;
  }
  applyUseRemoteDevice(true);
}

// force skips the comparison with the last applied value. Restarting the timer after each write
// keeps registry writes at least the configured interval apart.
void DeviceControl::applyUseRemoteDevice(bool force) {
  bool current, byod;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    current = m_useRemoteDevice;
    byod = m_byodSwitch == 2;
    LOG(INFO) << "force:" << force << ", m_useRemoteDeviceLast:" << m_useRemoteDeviceLast
              << ", m_useRemoteDevice:" << current;
    if (!force && current == m_useRemoteDeviceLast) return;
    m_useRemoteDeviceLast = current;
  }
  saveRegistryJob("disable_local_dev", int(current && byod));
  m_applyTimer.start(FileInfo::instance()->useRemoteDeviceInterval());
}

void DeviceControl::loadVersion() {
  // An empty read keeps the current version.
  const QString v = FileInfo::readRegistryString(kRegistryKey, "version");
  if (v.isEmpty() || v == version()) return;
  LOG(INFO) << S(kRegistryKey) << ", version:" << S(v);
  setVersion(v);
}

void DeviceControl::loadNewVersion() {
  const QString v = FileInfo::readRegistryString(kRegistryKey, "newver");
  if (v.isEmpty() || v == newVersion()) return;
  LOG(INFO) << S(kRegistryKey) << ", newver:" << S(v);
  setNewVersion(v);
}

// Makes the same decision as the status loop. It returns true only when both versions are known
// and differ. hasNewVersion(true) is held back while an update runs, and equal versions during an
// update mean the update finished.
bool DeviceControl::checkUpdate(int) {
  loadVersion();
  loadNewVersion();
  const QString v = version(), nv = newVersion();
  if (v.isEmpty() || nv.isEmpty()) return false;
  if (v != nv) {
    if (!m_updateRunning) emit hasNewVersion(true);
    return true;
  }
  emit hasNewVersion(false);
  if (m_updateRunning) {
    LOG(INFO) << "emit updateCompleted()";
    emit updateCompleted();
  }
  return false;
}

void DeviceControl::startUpdate() {
  LOG(INFO) << "m_version:" << S(version()) << ", m_new_version:" << S(newVersion());
  // A second press while an installation is on its way starts nothing.
  if (m_installRequested.exchange(true)) {
    LOG(INFO) << "update already started";
    return;
  }
  // Checked under m_sleepMutex, so no thread is added after shutdown has collected the list.
  std::lock_guard<std::mutex> lock(m_sleepMutex);
  if (m_shutDown) return;
  m_updateThreads.emplace_back([this] { runInstallation(); });
}

// The give-up runs on its own thread because it waits for m_updateMutex, which an installation
// holds through its whole delay.
void DeviceControl::updateTimeout() {
  std::lock_guard<std::mutex> lock(m_sleepMutex);
  if (m_shutDown) return;
  m_updateThreads.emplace_back([this] { runGiveUp(); });
}

void DeviceControl::runInstallation() {
  LOG(INFO) << "Execute upgrade tasks";
  // m_updateMutex is held through kill, delay and start, so the status loop's try-lock skips
  // keep-alive meanwhile. m_keepAlive set to false keeps keep-alive off afterwards.
  std::lock_guard<std::mutex> lock(m_updateMutex);
  m_updateRunning = true;
  m_keepAlive = false;
  LOG(INFO) << "kill:" << kUpdaterName;
  ProcessManager::killProcess(kUpdaterName);
  // The delay ends early on shutdown, and in that case the updater is not started.
  sleepPass(UpdateStartDelayMs());
  {
    std::lock_guard<std::mutex> sleepLock(m_sleepMutex);
    if (m_shutDown) return;
  }
  LOG(INFO) << "start:" << kUpdaterName;
  ProcessManager::startProcess(kUpdaterName,
                               {"update", QString::fromStdString(platform::paths::ExecutablePath())});
}

void DeviceControl::runGiveUp() {
  LOG(INFO) << "update timeout";
  // Waits for any running installation to finish. It then resets the flags, so a new startUpdate
  // is accepted and keep-alive resumes.
  std::lock_guard<std::mutex> lock(m_updateMutex);
  m_updateRunning = false;
  LOG(INFO) << "kill:" << kUpdaterName;
  ProcessManager::killProcess(kUpdaterName);
  m_installRequested = false;
  m_keepAlive = true;
}

void DeviceControl::launchZoom() {
  LOG(INFO) << "launchZoom";
  // The launches run on the task thread, not on the caller's thread.
  emit addTask("launchZoom", {});
}
void DeviceControl::launchTeams() {
  LOG(INFO) << "launchTeams";
  emit addTask("launchTeams", {});
}
void DeviceControl::launchGoogleMeeting() {
  LOG(INFO) << "launchGoogleMeeting";
  emit addTask("launchGoogleMeeting", {});
}

// Sent as a request (type 0), so the far side answers. Setup OOBE goes out as a notify.
void DeviceControl::startBYOD() { panelhost::SendToChannel(12, DealChannelMsg::BuildRequest(12)); }

void DeviceControl::startSetupBarOOBE() {
  panelhost::SendToChannel(22, DealChannelMsg::BuildNotify(22));
}

// ---- user profile --------------------------------------------------------

void DeviceControl::setUserPicture(const QString& picture) {
  // m_picture keeps the raw base64 text and is written even when the image is unchanged; only an
  // image change emits the signal.
  QString old;
  const QString image = "data:image/png;base64," + picture;
  const bool changed = exchange(m_userImage, image, &old);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_picture = picture;
  }
  if (changed) emit userImageChanged();
}

void DeviceControl::setLogin(bool newLogin) {
  bool old;
  if (!exchange(m_login, newLogin, &old)) return;
  LOG(INFO) << "m_login:" << old << ", newLogin:" << newLogin;
  emit loginChanged();
  // Signing out clears the profile and token with the default log mode, and resets the image to
  // the bundled placeholder.
  if (newLogin) return;
  setEmail("");
  setFirstName("");
  setLastName("");
  setCompany("");
  setTitle("");
  setToken("");
  QString oldImage;
  const bool changed = exchange(m_userImage, QStringLiteral("qrc:/images/user_84x84.png"), &oldImage);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_picture.clear();
  }
  if (changed) emit userImageChanged();
  // Through the task queue, behind any store it still holds, so a value
  // saved just before the sign-out cannot come back after the clear.
  emit addTask("clearDB", {});
}

// Login becomes true before the body is checked. A reply without data or user still signs in and
// leaves the profile as it was.
void DeviceControl::loginSuccess(QJsonObject root) {
  bool old;
  if (exchange(m_login, true, &old)) {
    LOG(INFO) << "m_login:" << old << ", newLogin:" << true;
    emit loginChanged();
  }
  if (!root.value("data").isObject()) {
    LOG(ERROR) << "not contains data";
    return;
  }
  const QJsonObject data = root.value("data").toObject();
  if (!data.value("user").isObject()) {
    LOG(ERROR) << "not contains user";
    return;
  }
  const QJsonObject user = data.value("user").toObject();
  const QString tok = data.value("token").toString();
  auto u = [&](const char* k) { return user.value(k).toString(); };
  const QString mail = u("email"), first = u("firstName"), last = u("lastName"),
                comp = u("company"), ttl = u("title"), pic = u("picture"), uid = u("userId");
  if (!pic.isEmpty()) {
    setUserPicture(pic);
    emit addTask("saveDB", {"picture", pic});
  }
  setUserId(uid);
  setToken(tok);
  // The reply to a request that carried the typed password: its values are
  // logged by their length.
  setEmail(mail, UserValue::kByLength);
  setFirstName(first, UserValue::kByLength);
  setLastName(last, UserValue::kByLength);
  setCompany(comp, UserValue::kByLength);
  setTitle(ttl, UserValue::kByLength);
  // username goes to the registry with logValue false. The other values go to the database as one
  // job each, queued in this order.
  saveRegistryJob("username", mail, false);
  const std::pair<const char*, QString> rows[] = {{"token", tok},       {"userId", uid},
                                                  {"email", mail},      {"firstName", first},
                                                  {"lastName", last},   {"company", comp},
                                                  {"title", ttl}};
  for (const auto& [k, v] : rows) emit addTask("saveDB", {QString(k), v});
}

namespace {
// A missing field reads as empty and is set and saved as empty. These setters use their default
// log mode, so ForLog decides what is shown.
void ApplyProfile(DeviceControl* dc, const QJsonObject& o,
                  const std::function<void(const QString&)>& setPicture) {
  const QString pic = o.value("picture").toString();
  if (!pic.isEmpty()) {
    setPicture(pic);
    emit dc->addTask("saveDB", {"picture", pic});
  }
  const QString first = o.value("firstName").toString(), last = o.value("lastName").toString(),
                comp = o.value("company").toString(), ttl = o.value("title").toString();
  dc->setFirstName(first);
  dc->setLastName(last);
  dc->setCompany(comp);
  dc->setTitle(ttl);
  emit dc->addTask("saveDB", {"firstName", first});
  emit dc->addTask("saveDB", {"lastName", last});
  emit dc->addTask("saveDB", {"company", comp});
  emit dc->addTask("saveDB", {"title", ttl});
}
}  // namespace

void DeviceControl::profileRequestSuccess(QJsonObject root) {
  ApplyProfile(this, root, [this](const QString& p) { setUserPicture(p); });
}

// Update replies carry the profile under data, while request replies carry it at the top level.
void DeviceControl::profileUpdateSuccess(QJsonObject root) {
  if (!root.value("data").isObject()) {
    LOG(ERROR) << "not contains data";
    return;
  }
  ApplyProfile(this, root.value("data").toObject(), [this](const QString& p) { setUserPicture(p); });
}

// ---- video and pointer ---------------------------------------------------

void DeviceControl::setVideoSink(QVariant sinkVariant) {
  QVideoSink* sink = sinkVariant.value<QVideoSink*>();
  m_videoSource.setVideoSink(sink);
  LOG(INFO) << "sink:" << static_cast<void*>(sink);
}

void DeviceControl::monitorPlay(bool play) {
  // Uses exchange so that a repeated state is not logged.
  const bool old = m_monitor_play.exchange(play);
  if (old != play) LOG(INFO) << "m_monitor_play:" << old << ", play:" << play;
}

void DeviceControl::getMouseEvent(int type, float x, float y) {
  // Presses and releases are always logged; a dragged pointer reports many
  // moves a second, so their lines (here and the datagram's) are written at
  // most once a second, with the number left out in between.
  static LogRateLimiter s_moveLog(std::chrono::seconds(1));
  int skipped = 0;
  // A low byte of 2 is a move. Any other type is logged every time. allow also counts the moves it
  // held back.
  const bool logLine = (type & 0xff) != 2 || s_moveLog.allow(LogRateLimiter::Clock::now(), &skipped);
  if (logLine) {
    LOG(INFO) << QString("type: %1 (%2, %3)").arg(type).arg(x, 0, 'f', 4).arg(y, 0, 'f', 4).toStdString()
              << (skipped ? " moves not logged:" + std::to_string(skipped) : std::string());
  }
  // The relay takes a datagram only with its key right after the packet.
  // The key is read at each send: the relay makes a new one whenever it
  // starts.
  const quint16 port = PointerBridgePort();
  platform::LocalKey key;
  std::string keyError;
  // A failed key read drops this event, and its error line follows the same rate limit.
  if (!platform::ReadLocalKey(ferrylink::RelayKeyName(port), &key, &keyError)) {
    if (logLine) LOG(ERROR) << "Cannot send data: " << keyError;
    return;
  }
  const auto packet = BridgeUdpPacket::BuildPointer(type, x, y);
  // Layout: the packet bytes, then the key bytes, in one fixed-size buffer.
  std::array<char, BridgeUdpPacket::kPacketSize + platform::kLocalKeySize> datagram;
  std::memcpy(datagram.data(), packet.data(), packet.size());
  std::memcpy(datagram.data() + packet.size(), key.data(), key.size());
  // The log line shows the packet, never the key.
  m_udpClient.send(datagram.data(), int(datagram.size()), port, QHostAddress(QHostAddress::LocalHost), logLine,
                   int(packet.size()));
}

void DeviceControl::getKeyboardEvent(int type, int key) {
  // Keyboard events are only logged.
  LOG(INFO) << "type:" << type << ", key:" << key;
}

// ---- channel -------------------------------------------------------------

void DeviceControl::StopChannelMessages() { g_channelOpen = false; }

// The ::DealChannelMsg qualifier is needed because this member's own name hides the class. The
// parse result is not used, every path returns 0, and a reply goes back under the same msgId.
int DeviceControl::DealChannelMsg(int msgId, const std::string& json) {
  if (!g_channelOpen) return 0;
  LOG(INFO) << "recv :" << json;
  std::string reply;
  bool needReply = false;
  ::DealChannelMsg::PraseJson(json, reply, needReply);
  if (needReply) {
    LOG(INFO) << "reply:" << reply;
    panelhost::PushToChannel(msgId, reply);
  }
  return 0;
}

// ---- worker threads ------------------------------------------------------

void DeviceControl::DetectProgramStatusProc(DeviceControl* self) {
  LOG(INFO) << "thread start";
  platform::crash::EnsureAltStack();
  // These are pass counters. With the default 1000 ms pass, the updater is kept alive on every
  // fifth locked pass, about every 5 s. In modes 1 and 2 the heartbeat goes out every other pass,
  // about every 2 s. Its third argument is true on the 1st, 21st and 41st send, and so on.
  static int s_keepAlivePass = 0;
  static int s_heartbeatPass = 0;
  static int s_heartbeatLog = 0;
  const int passMs = StatusPassMs();
  const bool keepUpdater = KeepUpdaterAlive();
  while (self->m_detectRunning) {
    {
      // With try_to_lock, while an installation holds the mutex this pass skips keep-alive instead
      // of blocking the loop.
      std::unique_lock<std::mutex> lock(self->m_updateMutex, std::try_to_lock);
      if (lock.owns_lock() && self->m_keepAlive) {
        if (s_keepAlivePass % 5 == 0 && keepUpdater) ProcessManager::keepProcessAlive(kUpdaterName);
        ++s_keepAlivePass;
      }
    }
    self->loadVersion();
    self->loadNewVersion();
    const QString v = self->version(), nv = self->newVersion();
    if (!v.isEmpty() && !nv.isEmpty()) {
      if (v == nv) {
        emit self->hasNewVersion(false);
        if (self->m_updateRunning) {
          LOG(INFO) << "emit updateCompleted()";
          emit self->updateCompleted();
        }
      } else if (!self->m_updateRunning) {
        emit self->hasNewVersion(true);
      }
    }
    // Presence is rechecked on every pass and reported through m_deviceCheck's setters.
    self->m_deviceCheck.checkDevices();
    const int mode = self->connectMode();
    if (mode == 1 || mode == 2) {
      if (s_heartbeatPass % 2 == 0) {
        const std::string text = ::DealChannelMsg::BuildRequest(11);
        ++s_heartbeatLog;
        panelhost::SendToChannel(11, text, s_heartbeatLog % 20 == 1);
      }
      ++s_heartbeatPass;
    }
    if (!self->m_detectRunning) break;
    self->sleepPass(passMs);
  }
  LOG(INFO) << "thread end";
}

void DeviceControl::RecvSharedMemoryProc(DeviceControl* self) {
  LOG(INFO) << "thread start";
  platform::crash::EnsureAltStack();
  // The names come from VELK_VFRAME_SHM and VELK_VFRAME_EVENT, or else from the defaults.
  VFrameReader reader(qEnvironmentVariable("VELK_VFRAME_SHM", kVFrameShmName).toStdString(),
                      qEnvironmentVariable("VELK_VFRAME_EVENT", kVFrameEventName).toStdString());
  uint64_t validFrames = 0;
  while (self->m_shmRunning) {
    // While the monitor is off, the reader stays unconnected and the loop polls once a second.
    if (!self->m_monitor_play) {
      self->sleepPass(1000);
      continue;
    }
    if (!reader.connected()) {
      if (!reader.connect()) {
        self->sleepPass(1000);
        continue;
      }
    }
    // A timeout only logs. A failure releases the reader, so the next pass reconnects.
    switch (reader.wait(1000)) {
      case VFrameReader::Wait::kTimeout:
        LOG(ERROR) << "wait [" << reader.eventName() << "] WAIT_TIMEOUT";
        continue;
      case VFrameReader::Wait::kFailed:
        LOG(ERROR) << "wait [" << reader.eventName() << "] failed:" << errno;
        reader.release();
        continue;
      case VFrameReader::Wait::kSignalled:
        break;
    }
    QVideoFrame frame;
    VFrameReader::Info info;
    if (reader.read(frame, info) != VFrameReader::Read::kOk) continue;
    // Logs the 1st, 1001st and 2001st frame, and so on.
    if (validFrames++ % 1000 == 0)
      LOG(INFO) << "index:" << int(info.slot) << ", w:" << info.width << ", h:" << info.height
                << ", len:" << info.length << ", frame_idx:" << info.frameIdx;
    self->m_videoSource.setVideoFrame(frame);
    // The index counts the frames handed to the video source.
    self->setFrameIndex(self->frameIndex() + 1);
  }
  LOG(INFO) << "thread end";
}

void DeviceControl::RecvUdpDatagram(DeviceControl* self) {
  LOG(INFO) << "thread start";
  platform::crash::EnsureAltStack();
  // At most 5 lines per 10 s; the next allowed line carries how many were skipped.
  VELK::sLog::LineBudget budget(5, std::chrono::seconds(10));
  while (self->m_udpRunning) {
    QNetworkDatagram d;
    // The 1000 ms receive timeout lets the loop notice m_udpRunning going false.
    if (!self->m_udpClient.receive(d, 1000)) continue;
    // Any local process can send to the port: its lines are budgeted as the
    // relay's drop lines are.
    uint64_t skipped = 0;
    if (!budget.Allow(&skipped)) continue;
    LOG(INFO) << "recv from " << d.senderAddress().toString().toStdString() << ":"
              << d.senderPort() << " [" << HexBytes(d.data()).toStdString() << "]"
              << VELK::sLog::SkippedNote(skipped);
  }
  LOG(INFO) << "thread end";
}

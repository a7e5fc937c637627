// QML-facing controller of the attached device and of the signed-in user
// ("deviceControl" in QML).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QVariantList>

#include "PANELHOST/src/DeviceCheck.h"
#include "PANELHOST/src/NV12VideoSource.h"
#include "PANELHOST/src/TaskQueue.h"
#include "PANELHOST/src/UdpClient.h"

class DeviceControl : public QObject {
  Q_OBJECT
  Q_PROPERTY(int connectMode READ connectMode WRITE setConnectMode NOTIFY connectModeChanged FINAL)
  Q_PROPERTY(int volume READ volume WRITE setVolume NOTIFY volumeChanged FINAL)
  Q_PROPERTY(int byodSwitch READ byodSwitch WRITE setByodSwitch NOTIFY byodSwitchChanged FINAL)
  Q_PROPERTY(int zoomSwitch READ zoomSwitch WRITE setZoomSwitch NOTIFY zoomSwitchChanged FINAL)
  Q_PROPERTY(QString version READ version NOTIFY versionChanged FINAL)
  Q_PROPERTY(QString newVersion READ newVersion NOTIFY newVersionChanged FINAL)
  Q_PROPERTY(QString k4zLowestVer READ k4zLowestVer NOTIFY k4zLowestVerChanged FINAL)
  Q_PROPERTY(QString remoteVer READ remoteVer NOTIFY remoteVerChanged FINAL)
  Q_PROPERTY(bool useRemoteDevice READ useRemoteDevice WRITE setUseRemoteDevice NOTIFY useRemoteDeviceChecked FINAL)
  Q_PROPERTY(int velkMicStatus READ velkMicStatus WRITE setVelkMicStatus NOTIFY velkMicStatusChanged FINAL)
  Q_PROPERTY(int velkCamStatus READ velkCamStatus WRITE setVelkCamStatus NOTIFY velkCamStatusChanged FINAL)
  Q_PROPERTY(int velkSpkStatus READ velkSpkStatus WRITE setVelkSpkStatus NOTIFY velkSpkStatusChanged FINAL)
  Q_PROPERTY(bool supportLaunchZoom READ supportLaunchZoom WRITE setSupportLaunchZoom NOTIFY supportLaunchZoomChanged FINAL)
  Q_PROPERTY(bool supportLaunchTeams READ supportLaunchTeams WRITE setSupportLaunchTeams NOTIFY supportLaunchTeamsChanged FINAL)
  Q_PROPERTY(bool supportLaunchGoogle READ supportLaunchGoogle WRITE setSupportLaunchGoogle NOTIFY supportLaunchGoogleChanged FINAL)
  Q_PROPERTY(bool login READ login WRITE setLogin NOTIFY loginChanged FINAL)
  Q_PROPERTY(QString firstName READ firstName WRITE setFirstName NOTIFY firstNameChanged FINAL)
  Q_PROPERTY(QString lastName READ lastName WRITE setLastName NOTIFY lastNameChanged FINAL)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged FINAL)
  Q_PROPERTY(QString company READ company WRITE setCompany NOTIFY companyChanged FINAL)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged FINAL)
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged FINAL)
  Q_PROPERTY(QString userImage READ userImage NOTIFY userImageChanged FINAL)
  Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY userIdChanged FINAL)
  Q_PROPERTY(int frameIndex READ frameIndex WRITE setFrameIndex NOTIFY frameIndexChanged FINAL)

 public:
  static DeviceControl* instance();
  ~DeviceControl() override;

  // Registry key of the product under HKEY_CURRENT_USER.
  static const QString kRegistryKey;

  Q_INVOKABLE int connectMode() const;
  Q_INVOKABLE int volume() const;
  Q_INVOKABLE void setVolume(int newVolume, int direction = 0);
  Q_INVOKABLE int byodSwitch() const;
  Q_INVOKABLE void setByodSwitch(int newByodSwitch, int direction = 0);
  Q_INVOKABLE int zoomSwitch() const;
  Q_INVOKABLE void setZoomSwitch(int newZoomSwitch, int direction = 0);
  Q_INVOKABLE QString version() const;
  Q_INVOKABLE QString newVersion() const;
  Q_INVOKABLE QString k4zLowestVer() const;
  Q_INVOKABLE bool useRemoteDevice() const;
  Q_INVOKABLE void setUseRemoteDevice(bool checked, int direction = 0);
  Q_INVOKABLE bool checkUpdate(int direction = 0);
  Q_INVOKABLE void startUpdate();
  Q_INVOKABLE void updateTimeout();
  Q_INVOKABLE int velkMicStatus() const;
  Q_INVOKABLE int velkCamStatus() const;
  Q_INVOKABLE int velkSpkStatus() const;
  Q_INVOKABLE void launchZoom();
  Q_INVOKABLE void launchTeams();
  Q_INVOKABLE void launchGoogleMeeting();
  Q_INVOKABLE void startBYOD();
  Q_INVOKABLE void loginSuccess(QJsonObject root);
  Q_INVOKABLE void profileUpdateSuccess(QJsonObject root);
  Q_INVOKABLE void profileRequestSuccess(QJsonObject root);
  Q_INVOKABLE void setLogin(bool newLogin);
  Q_INVOKABLE void setVideoSink(QVariant sinkVariant);
  Q_INVOKABLE void monitorPlay(bool play);
  Q_INVOKABLE void getMouseEvent(int type, float x, float y);
  Q_INVOKABLE void getKeyboardEvent(int type, int key);
  Q_INVOKABLE int frameIndex() const;
  Q_INVOKABLE void startSetupBarOOBE();

  QString remoteVer() const;
  bool supportLaunchZoom() const;
  bool supportLaunchTeams() const;
  bool supportLaunchGoogle() const;
  void setSupportLaunchZoom(bool v);
  void setSupportLaunchTeams(bool v);
  void setSupportLaunchGoogle(bool v);
  bool login() const;
  QString firstName() const;
  QString lastName() const;
  QString email() const;
  QString company() const;
  QString title() const;
  QString token() const;
  QString userImage() const;
  QString userId() const;
  QString picture() const;
  // What the log line of a user field (e-mail, names, company, title)
  // shows of a value, which the account service sent: the value checked
  // against the token (SecretEchoes.h), or its length only where it came in
  // the reply to the sign-in, which carried the typed password, or from the
  // store. A value the log did not show is later, as a line's old value,
  // shown by its length.
  enum class UserValue { kChecked, kByLength };
  void setFirstName(const QString& v, UserValue shown = UserValue::kChecked);
  void setLastName(const QString& v, UserValue shown = UserValue::kChecked);
  void setEmail(const QString& v, UserValue shown = UserValue::kChecked);
  void setCompany(const QString& v, UserValue shown = UserValue::kChecked);
  void setTitle(const QString& v, UserValue shown = UserValue::kChecked);
  void setToken(const QString& v);
  void setUserId(const QString& v);
  void setFrameIndex(int v);

  // Set by the channel handler and the device scan.
  void setConnectMode(int mode);
  void setVolumeReady(int ready);
  void setShareStatusReady(int ready);
  void setRemoteVerReady(int ready);
  void setRemoteVer(const QString& ver);
  void setVelkMicStatus(int v);
  void setVelkCamStatus(int v);
  void setVelkSpkStatus(int v);
  int volumeReadyState() const;
  int shareStatusReadyState() const;
  int remoteVerReadyState() const;

  void loadVersion();
  void loadNewVersion();
  void setVersion(const QString& v);
  void setNewVersion(const QString& v);
  void setK4zLowestVer(const QString& v);
  void applyUseRemoteDevice(bool force);
  // True while later remote-device changes wait for the interval to pass.
  bool applyPending() const { return m_applyTimer.isActive(); }

  // The callback handed to Wirehub: one message from the channel.
  static int DealChannelMsg(int msgId, const std::string& json);
  // Messages arriving after this call are dropped (program shutdown).
  static void StopChannelMessages();

  // Stops and joins the worker threads and the task thread and releases the
  // sockets; called on the way out while the application still exists.
  // endSwitchyard: also end every Switchyard of this user (the program's
  // exit does; tests that share the machine with other runs do not).
  void shutdown(bool endSwitchyard = true);
  // Whether the program's exit ends every Switchyard of this user: yes,
  // unless the setting VELK_PANELHOST_END_SWITCHYARD is 0 (tests that share
  // the machine with other runs). The destructor follows it too.
  static bool endSwitchyardAtExit();

  NV12VideoSource* videoSource() { return &m_videoSource; }
  UdpClient* udpClient() { return &m_udpClient; }

  static void DetectProgramStatusProc(DeviceControl* self);
  // The two update steps (normally on their own short-lived threads).
  void runInstallation();
  void runGiveUp();
  DeviceCheck& deviceCheck() { return m_deviceCheck; }
  static void RecvSharedMemoryProc(DeviceControl* self);
  static void RecvUdpDatagram(DeviceControl* self);

 signals:
  void connectModeChanged();
  void volumeReady();
  void volumeChanged();
  void byodSwitchChanged();
  void zoomSwitchChanged();
  void versionChanged();
  void newVersionChanged();
  void k4zLowestVerChanged();
  void remoteVerChanged();
  void useRemoteDeviceChecked();
  void hasNewVersion(bool checked);
  void updateCompleted();
  void showCheckRemoteVersion(bool show);
  void addTask(QString task, QVariantList args);
  void velkMicStatusChanged();
  void velkCamStatusChanged();
  void velkSpkStatusChanged();
  void supportLaunchZoomChanged();
  void supportLaunchTeamsChanged();
  void supportLaunchGoogleChanged();
  void loginChanged();
  void firstNameChanged();
  void lastNameChanged();
  void emailChanged();
  void companyChanged();
  void titleChanged();
  void tokenChanged();
  void userImageChanged();
  void userIdChanged();
  void frameIndexChanged();

 private:
  DeviceControl();

  // Stores `value` into `field` under the state lock; true (and the old value)
  // when it changed. Callers log and emit after the lock is released.
  template <class T>
  bool exchange(T& field, const T& value, T* old);
  template <class T>
  T get(const T& field) const;

  bool setStringField(QString& field, const QString& v, const char* label, const char* newLabel);
  bool setUserField(QString& field, const QString& v, UserValue shown, const char* label,
                    const char* newLabel);
  bool setBoolSwitch(bool& field, bool v, const char* label, const char* newLabel);
  bool setIntField(int& field, int v, const char* label, const char* newLabel);
  void saveConfigJob(const char* key, const QVariant& value);
  void setUserPicture(const QString& picture);
  // logValue: whether the log shows the value written (else its length).
  void saveRegistryJob(const QString& name, const QVariant& value, bool logValue = true);
  void sleepPass(int ms);

  std::mutex m_mutex;                 // serialises volume and share-switch changes
  std::mutex m_updateMutex;           // update steps and keep-alive
  mutable std::mutex m_stateMutex;    // guards every field read by QML getters
  int m_connectMode = 0;
  int m_volume = 75;
  int m_byodSwitch = 0;
  int m_zoomSwitch = 0;
  QString m_version;
  QString m_new_version;
  QString m_remoteVer;
  QString m_k4zLowestVer = QStringLiteral("3.9.6");
  bool m_useRemoteDevice = true;
  bool m_useRemoteDeviceLast = true;
  QTimer m_applyTimer;
  std::atomic<bool> m_detectRunning{true};
  std::atomic<bool> m_keepAlive{true};
  std::atomic<bool> m_updateRunning{false};
  int m_volume_ready = 0;
  int m_share_status_ready = 0;
  int m_remotever_ready = 0;
  TaskQueue m_taskQueue;
  QThread m_taskThread;
  bool m_finishJobsAtStop = true;  // false once the destructor stops us
  DeviceCheck m_deviceCheck{{[this](int v) { setVelkMicStatus(v); },
                             [this](int v) { setVelkCamStatus(v); },
                             [this](int v) { setVelkSpkStatus(v); }}};
  int m_velkMicStatus = 0;
  int m_velkCamStatus = 0;
  int m_velkSpkStatus = 0;
  bool m_supportLaunchZoom = true;
  bool m_supportLaunchTeams = true;
  bool m_supportLaunchGoogle = true;
  bool m_login = false;
  QString m_firstName;
  QString m_lastName;
  QString m_email;
  QString m_company;
  QString m_title;
  QString m_token;
  QString m_userImage = QStringLiteral("qrc:/images/user_84x84.png");
  QString m_userId;
  QString m_picture;
  // User fields whose value the log did not show (by length or withheld);
  // used on the GUI thread.
  QSet<const QString*> m_notShown;
  std::atomic<bool> m_shmRunning{true};
  std::atomic<bool> m_monitor_play{false};
  NV12VideoSource m_videoSource;
  int m_frameIndex = 0;
  std::atomic<bool> m_udpRunning{true};
  UdpClient m_udpClient;

  std::mutex m_sleepMutex;
  std::condition_variable m_sleepCv;
  std::thread m_statusThread;
  std::thread m_shmThread;
  std::thread m_udpThread;
  std::vector<std::thread> m_updateThreads;  // guarded by m_sleepMutex
  std::atomic<bool> m_installRequested{false};  // one installation per request
  bool m_shutDown = false;
};

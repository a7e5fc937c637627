// Tray icon and the local server on which a second start knocks; carries
// show and hide requests to the QML window ("windowManager" in QML).
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class QMenu;

class WindowManager : public QObject {
  Q_OBJECT
 public:
  static WindowManager* instance();
  ~WindowManager() override;

  void showWindow();
  void showCheckRemote(bool show);
  // Hides the window to the tray. False when there is no tray to bring it
  // back from (the desktop shows none, or the local server failed): the
  // window then minimizes itself instead.
  Q_INVOKABLE bool hideToTray();
  // Tells whether the desktop shows tray icons (by default Qt asks the
  // desktop); tests stand in for a desktop with or without a tray.
  static void setTrayAvailableCheck(bool (*check)());
  // Closes the server and destroys the tray icon and its menu while the
  // application still exists.
  void shutdown();
  bool listening() const { return m_server && m_server->isListening(); }

 signals:
  void requestShow(bool show);
  void requestShowCheckRemote(bool show);

 private slots:
  void onNewConnection();
  void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

 private:
  WindowManager();
  static bool trayAvailable();

  QPointer<QLocalServer> m_server;
  QPointer<QSystemTrayIcon> m_trayIcon;
  QMenu* m_menu = nullptr;
};

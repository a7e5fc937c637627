/*
 * A process-wide singleton owns a local server and a tray icon with a Quit menu. A connection on
 * the server, a tray double click and showWindow each emit requestShow(true). hideToTray emits
 * requestShow(false) only when a tray can bring the window back. shutdown tears the server, icon
 * and menu down explicitly.
 */
#include "PANELHOST/src/WindowManager.h"

#include <QAction>
#include <QApplication>
#include <QLocalSocket>
#include <QMenu>

#include "PANELHOST/src/SingleInstance.h"
#include "VELKLog/log.h"

namespace {
// Defaults to asking Qt; setTrayAvailableCheck swaps it, and passing null restores this default.
bool (*s_trayAvailableCheck)() = &QSystemTrayIcon::isSystemTrayAvailable;
}  // namespace

WindowManager* WindowManager::instance() {
  static WindowManager s_instance;
  return &s_instance;
}

WindowManager::WindowManager() {
  LOG(INFO) << "WindowManager";
  m_server = new QLocalServer(this);
  // Only the instance holding the single-instance lock gets here, so a
  // socket file left by a crashed run is stale and may go.
  const QString path = LocalServerPath();
  QLocalServer::removeServer(path);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  // On a failed listen the constructor returns before the tray icon and menu are made, so
  // m_trayIcon stays null and hideToTray refuses.
  if (!m_server->listen(path)) {
    LOG(ERROR) << "Cannot start PanelhostLocalServer!";
    return;
  }
  connect(m_server, &QLocalServer::newConnection, this, &WindowManager::onNewConnection);
  m_trayIcon = new QSystemTrayIcon(QIcon(":/images/Panelhost.ico"), this);
  m_menu = new QMenu();
  QAction* quit = m_menu->addAction(tr("Quit"));
  m_trayIcon->setContextMenu(m_menu);
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &WindowManager::onTrayIconActivated);
  if (QSystemTrayIcon::isSystemTrayAvailable()) m_trayIcon->setVisible(true);
}

void WindowManager::setTrayAvailableCheck(bool (*check)()) {
  s_trayAvailableCheck = check ? check : &QSystemTrayIcon::isSystemTrayAvailable;
}

bool WindowManager::trayAvailable() { return s_trayAvailableCheck(); }

WindowManager::~WindowManager() { LOG(INFO) << "~WindowManager"; }

void WindowManager::shutdown() {
  // The QPointer members turn null when their objects are deleted, so a second shutdown skips
  // them; m_menu has no parent and is reset by hand.
  if (m_server) {
    m_server->close();
    delete m_server;
  }
  if (m_trayIcon) {
    m_trayIcon->hide();
    delete m_trayIcon;
  }
  delete m_menu;
  m_menu = nullptr;
}

void WindowManager::showWindow() { emit requestShow(true); }

void WindowManager::showCheckRemote(bool show) { emit requestShowCheckRemote(show); }

bool WindowManager::hideToTray() {
  LOG(INFO) << "hide to tray";
  if (!m_trayIcon || !trayAvailable()) {
    // A hidden window could not be brought back from anywhere.
    LOG(WARNING) << (m_trayIcon ? "no system tray" : "no tray icon") << ", window minimized instead";
    return false;
  }
  if (QSystemTrayIcon::isSystemTrayAvailable()) m_trayIcon->setVisible(true);
  emit requestShow(false);
  return true;
}

void WindowManager::onNewConnection() {
  if (QLocalSocket* socket = m_server->nextPendingConnection()) {
    // Blocks for up to 30 s waiting for the knock's bytes, whose content is never checked; the
    // window is shown even when no pending connection was taken.
    socket->waitForReadyRead(30000);
    socket->deleteLater();
  }
  LOG(INFO) << "Panelhost reopen!";
  emit requestShow(true);
}

void WindowManager::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  LOG(INFO) << "tray double click";
  emit requestShow(true);
}

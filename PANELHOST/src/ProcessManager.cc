#include "PANELHOST/src/ProcessManager.h"

bool ProcessManager::startProcess(const QString&) { return false; }
bool ProcessManager::startProcess(const char*, const QStringList&) { return false; }
bool ProcessManager::startProcess(const QStringList&) { return false; }
bool ProcessManager::killProcess(const char*) { return false; }
void ProcessManager::keepProcessAlive(const char*) {}
bool ProcessManager::launchZoom() { return false; }
bool ProcessManager::launchTeams() { return false; }
bool ProcessManager::launchGoogleMeeting() { return false; }
bool ProcessManager::findZoomPath(QStringList&) { return false; }
bool ProcessManager::findZoomShortcut(QString&) { return false; }
bool ProcessManager::getShortcutTarget(const QString&, QStringList&) { return false; }
bool ProcessManager::findTeamsPath(const QDir&, const QString&, QString&) { return false; }
bool ProcessManager::readPathFromRegist(const QString&, const QString&, QString&) { return false; }
QString ProcessManager::extractExecutablePath(const QString& t) { return t; }
QStringList ProcessManager::parseDesktopExec(const QString&, bool*) { return {}; }
QStringList ProcessManager::desktopEntryFolders() { return {}; }
QString ProcessManager::applicationDir() { return {}; }
void ProcessManager::setApplicationDir(const QString&) {}

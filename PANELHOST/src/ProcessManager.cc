/*
 * Starts, checks and stops helper programs and launches meeting clients. Helper programs run from
 * the application directory, which setApplicationDir may override under a mutex; applicationDir
 * otherwise falls back to Qt's own directory. keepProcessAlive starts a helper only when a process
 * scan succeeded and found none of that name owned by the effective user. Zoom and Teams are
 * looked up first through registry values, whose paths are mapped under the state root. If that
 * fails, desktop entries are read, their Exec line is unescaped and split into an argv, and the
 * argv is spawned. The Google meeting is opened as an http(s) address in the desktop's browser.
 */
#include "PANELHOST/src/ProcessManager.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include "PANELHOST/src/FileInfo.h"
#include "VELKLog/log.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

std::string S(const QString& s) { return s.toStdString(); }

std::mutex g_appDirMutex;
QString g_appDir;

// *scanned tells whether the process list could be read. A false return with *scanned false means
// "unknown", not "not running". Only processes of the effective user count.
bool OwnProcessRuns(const char* name, bool* scanned) {
  std::vector<velk::platform::ProcessEntry> all;
  *scanned = velk::platform::ListProcesses(&all);
  const uid_t me = geteuid();
  for (const auto& p : all)
    if (p.uid == me && velk::platform::ProcessNameMatches(p.exe_name, name)) return true;
  return false;
}

// The value of key `Exec` in the [Desktop Entry] group, with the escapes
// of string values (\s \n \t \r \\) resolved; empty when there is none.
QString ReadDesktopExec(const QString& file, bool* found) {
  *found = false;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  bool inMain = false;
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine()).trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    // A group header switches inMain on or off, so an Exec key in any other group is ignored. The
    // first Exec of [Desktop Entry] is returned.
    if (line.startsWith('[')) {
      inMain = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    const int eq = line.indexOf('=');
    // The key is trimmed before comparing, so "Exec = x" matches, while a localized "Exec[de]"
    // does not.
    if (!inMain || eq < 0 || line.left(eq).trimmed() != QLatin1String("Exec")) continue;
    const QString raw = line.mid(eq + 1).trimmed();
    QString value;
    for (int i = 0; i < raw.size(); ++i) {
      // A lone trailing backslash is kept as it is. For example, "a\sb" becomes "a b", while "\$"
      // stays "\$" for parseDesktopExec to resolve inside quotes.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value += raw[i];
        continue;
      }
      const QChar n = raw[++i];
      if (n == 's') value += ' ';
      else if (n == 'n') value += '\n';
      else if (n == 't') value += '\t';
      else if (n == 'r') value += '\r';
      else if (n == '\\') value += '\\';
      else value += QString('\\') + n;  // left for the Exec rules (\" \` \$)
    }
    *found = true;
    return value;
  }
  return {};
}

}  // namespace

QString ProcessManager::applicationDir() {
  std::lock_guard<std::mutex> lock(g_appDirMutex);
  // An empty override means the directory of the running executable.
  return g_appDir.isEmpty() ? QCoreApplication::applicationDirPath() : g_appDir;
}

void ProcessManager::setApplicationDir(const QString& dir) {
  std::lock_guard<std::mutex> lock(g_appDirMutex);
  g_appDir = dir;
}

bool ProcessManager::startProcess(const QStringList& argv) {
  if (argv.isEmpty() || argv[0].isEmpty()) {
    LOG(ERROR) << "started process failed: no program";
    return false;
  }
  velk::platform::SpawnOptions options;
  for (const QString& a : argv) options.argv.push_back(a.toStdString());
  int error = 0;
  // A return of 0 means the spawn failed, with the reason left in `error` as an errno value.
  if (velk::platform::SpawnProcess(options, &error) == 0) {
    // A file that is there but may not be run is named as such, not as a missing one.
    const std::string why =
        error == EACCES ? std::string("not executable (") + strerror(error) + ")" : strerror(error);
    LOG(ERROR) << "started process failed:" << S(argv[0]) << ": " << why;
    return false;
  }
  return true;
}

bool ProcessManager::startProcess(const QString& path) {
  LOG(INFO) << "path:" << S(path);
  if (!startProcess(QStringList{path})) return false;
  LOG(INFO) << "started process success";
  return true;
}

bool ProcessManager::startProcess(const char* name, const QStringList& args) {
  // The program is always looked up in applicationDir, never on PATH. a0 and a1 are empty when
  // missing, and a short list is only logged: the process is still started with the arguments
  // given.
  const QString path = QDir(applicationDir()).filePath(QString::fromUtf8(name));
  const QString a0 = args.value(0), a1 = args.value(1);
  if (args.size() < 2) LOG(ERROR) << "startProcess " << name << " needs two arguments";
  if (startProcess(QStringList{path} + args)) {
    LOG(INFO) << "started process success, " << name << " " << S(a0) << " " << S(a1);
    return true;
  }
  LOG(ERROR) << "started process failed, " << name << " " << S(a0) << " " << S(a1);
  return false;
}

bool ProcessManager::killProcess(const char* name) {
  // The count of processes ended: 0 when none matched, negative when the process scan itself
  // failed.
  const int killed = velk::platform::KillOwnProcessesByName(name);
  if (killed > 0) {
    LOG(INFO) << name << " killed success";
    return true;
  }
  if (killed == 0) {
    LOG(INFO) << name << " killed failed:" << "no process of that name";
  } else {
    LOG(ERROR) << "kill " << name << " Failed to scan the processes!";
  }
  return false;
}

void ProcessManager::keepProcessAlive(const char* name) {
  bool scanned = false;
  const bool runs = OwnProcessRuns(name, &scanned);
  // Without a scan it cannot be told whether the helper runs, so nothing is started; this avoids a
  // second copy.
  if (!scanned) {
    LOG(ERROR) << "error!!! process scan failed, " << name << " not checked";
    return;
  }
  // Two empty arguments satisfy the two-argument form of startProcess, so no "needs two arguments"
  // error is logged.
  if (!runs) startProcess(name, {QString(), QString()});
}

// ---- meeting applications --------------------------------------------------

QString ProcessManager::extractExecutablePath(const QString& text) {
  // The patterns are tried in order and the first capture wins; text matching none is returned
  // unchanged. For example, "\"C:\\Apps\\z.exe\" --x" gives C:\Apps\z.exe, "/opt/z/bin,0" gives
  // /opt/z/bin (the icon index is dropped), and "\"/a b/c\" -u" gives /a b/c.
  static const QRegularExpression windowsExe(R"re(^"?([a-zA-Z]:[^"]*?\.exe))re",
                                             QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression quotedPath(R"re(^"(/[^"]+)")re");
  static const QRegularExpression barePath(R"re(^(/[^\s"]+?)(?:,-?\d+)?(?:\s|$))re");
  for (const QRegularExpression* re : {&windowsExe, &quotedPath, &barePath}) {
    const QRegularExpressionMatch m = re->match(text);
    if (m.hasMatch()) return m.captured(1);
  }
  return text;
}

bool ProcessManager::readPathFromRegist(const QString& key, const QString& name, QString& path) {
  const QString text = FileInfo::readRegistryString(key, name);
  LOG(INFO) << "REG:" << S(key) << "\\" << S(name) << ", value:" << S(text);
  if (text.isEmpty()) {
    LOG(ERROR) << "value not exist!";
    return false;
  }
  // A drive-letter path means the same place under the state root.
  path = QString::fromStdString(
      platform::paths::FromWindows(extractExecutablePath(text).toStdString()));
  // The mapped path must name a regular file; a directory or a missing file fails.
  if (!QFileInfo(path).isFile()) {
    LOG(ERROR) << "path:" << S(path) << " not exist!";
    return false;
  }
  return true;
}

// Splits an Exec value into argv following the desktop-entry rules. Field codes are dropped, and
// an argument made only of field codes vanishes. For example, `app --x %U "a b"` gives [app, --x,
// a b]. "%%" gives a literal %, and `""` gives one empty argument because the quote marks it
// literal. A trailing %, an unknown code, an unclosed quote or no arguments at all give an empty
// list with *ok false.
QStringList ProcessManager::parseDesktopExec(const QString& exec, bool* ok) {
  if (ok) *ok = false;
  QStringList args;
  QString cur;
  bool inArg = false;   // some character of the current argument was read
  bool literal = false; // the argument holds more than field codes
  bool quoted = false;
  auto endArg = [&] {
    if (inArg && literal) args << cur;
    cur.clear();
    inArg = literal = false;
  };
  for (int i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      // Inside quotes only " ` $ and backslash can be escaped; any other backslash is kept as a
      // character.
      if (c == '\\' && i + 1 < exec.size() && QStringLiteral("\"`$\\").contains(exec[i + 1])) {
        cur += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      endArg();
      continue;
    }
    inArg = true;
    if (c == '"') {
      quoted = literal = true;
    } else if (c == '%') {
      if (i + 1 == exec.size()) return {};
      const QChar code = exec[++i];
      if (code == '%') {
        cur += '%';
        literal = true;
      } else if (!QStringLiteral("fFuUdDnNickvm").contains(code)) {
        return {};  // not a field code: the line is malformed
      }
    } else {
      cur += c;
      literal = true;
    }
  }
  if (quoted) return {};
  endArg();
  if (args.isEmpty()) return {};
  if (ok) *ok = true;
  return args;
}

QStringList ProcessManager::desktopEntryFolders() {
  return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

bool ProcessManager::getShortcutTarget(const QString& shortcut, QStringList& argv) {
  bool found = false;
  const QString exec = ReadDesktopExec(shortcut, &found);
  if (!found) {
    LOG(ERROR) << "Exec not found in " << S(shortcut);
    return false;
  }
  bool ok = false;
  const QStringList parsed = parseDesktopExec(exec, &ok);
  if (!ok) {
    LOG(ERROR) << "Exec of " << S(shortcut) << " cannot be used: " << S(exec);
    return false;
  }
  // parsed[0] must resolve to a program, but argv keeps it as written rather than the resolved
  // path.
  if (velk::platform::ResolveProgram(parsed[0].toStdString()).empty()) {
    LOG(ERROR) << "output:" << S(parsed[0]) << " not exist!";
    return false;
  }
  argv = parsed;
  return true;
}

bool ProcessManager::findZoomShortcut(QString& shortcut) {
  LOG(INFO) << "findZoomShortcut";
  // Names are tried in this order within each folder, and folders in Qt's ApplicationsLocation
  // order. The first hit is used even if its Exec later proves unusable.
  static const QStringList kEntries = {"Zoom.desktop", "us.zoom.Zoom.desktop", "zoom.desktop"};
  for (const QString& folder : desktopEntryFolders()) {
    const QDir dir(folder);
    if (!dir.exists()) {
      LOG(ERROR) << "zoomAppDir:" << S(folder) << " not exist!";
      continue;
    }
    for (const QString& name : kEntries) {
      if (dir.exists(name)) {
        shortcut = dir.absoluteFilePath(name);
        return true;
      }
    }
    LOG(ERROR) << "shortcut:" << S(folder) << "/" << S(kEntries.join('|')) << " not exist!";
  }
  // The desktop fallback checks only the first entry name.
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  const QString onDesktop = QDir(desktop).filePath(kEntries[0]);
  if (QFileInfo::exists(onDesktop)) {
    shortcut = QFileInfo(onDesktop).absoluteFilePath();
    return true;
  }
  LOG(ERROR) << "desktopShortcut:" << S(desktop) << "/" << S(kEntries[0]) << " not exist!";
  return false;
}

bool ProcessManager::findZoomPath(QStringList& argv) {
  LOG(INFO) << "findZoomPath";
  QString shortcut;
  if (!findZoomShortcut(shortcut)) return false;
  LOG(INFO) << "zoomShortcut:" << S(shortcut);
  return getShortcutTarget(shortcut, argv);
}

bool ProcessManager::findTeamsPath(const QDir& dir, const QString& fileName, QString& path) {
  if (!dir.exists()) {
    LOG(ERROR) << "dir:" << S(dir.absolutePath()) << " not exist!";
    return false;
  }
  if (dir.exists(fileName)) {
    path = dir.absoluteFilePath(fileName);
    return true;
  }
  LOG(ERROR) << "path:" << S(dir.absolutePath()) << "/" << S(fileName) << " not exist!";
  return false;
}

// A registry path that exists but fails to start still falls back to the desktop entry.
bool ProcessManager::launchZoom() {
  QString path;
  if (readPathFromRegist(
          "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZoomUMX",
          "DisplayIcon", path) &&
      startProcess(path)) {
    return true;
  }
  QStringList argv;
  if (!findZoomPath(argv)) return false;
  LOG(INFO) << "path:" << S(argv.join(' '));
  return startProcess(argv);
}

bool ProcessManager::launchTeams() {
  static const char* const kRegistry[][2] = {
      {"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ms-teams.exe",
       "Default"},
      {"HKEY_CURRENT_USER\\SOFTWARE\\Classes\\TeamsURL\\shell\\open\\command", "Default"},
  };
  // Each registry value is tried in order; the first that both resolves to a file and starts ends
  // the search.
  for (const auto& [key, name] : kRegistry) {
    QString path;
    if (readPathFromRegist(key, name, path) && startProcess(path)) return true;
  }
  // The Linux clients' desktop entries.
  static const QStringList kEntries = {"teams-for-linux.desktop",
                                       "com.github.IsmaelMartinez.teams_for_linux.desktop",
                                       "teams.desktop", "teams-insiders.desktop"};
  // The outer loop runs over names, so an earlier name in any folder is preferred over a later
  // name in the first folder.
  for (const QString& name : kEntries) {
    for (const QString& folder : desktopEntryFolders()) {
      QString entry;
      QStringList argv;
      // A folder without the entry, or an entry whose Exec is unusable, only moves on to the next
      // folder.
      if (!findTeamsPath(QDir(folder), name, entry) || !getShortcutTarget(entry, argv)) continue;
      LOG(INFO) << "path:" << S(argv.join(' '));
      if (startProcess(argv)) return true;
    }
  }
  return false;
}

bool ProcessManager::openWebUrl(const QString& text) {
  const QUrl url(text, QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  // TolerantMode still needs an explicit http or https scheme and a host. So "meet.example/abc"
  // without a scheme is refused rather than guessed.
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    LOG(ERROR) << "not a web address, not opened: " << S(text);
    return false;
  }
  LOG(INFO) << "open:" << S(url.toString());
  return QDesktopServices::openUrl(url);
}

bool ProcessManager::launchGoogleMeeting() {
  // An empty or scheme-less configured value is refused by openWebUrl, so nothing is opened.
  return openWebUrl(FileInfo::instance()->googleMeetingUrl());
}

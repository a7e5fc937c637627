// Panelhost's dealings with other programs: starting a program detached,
// ending every process of a name, keeping the updater running, and finding
// and starting the room's meeting applications. All operations are static
// and block their caller only for bounded waits.
//
// Processes are found and ended through the platform's process scan (our
// own user's processes only) and started from an argument vector, detached
// and reaped. Meeting applications are found through the registry values an
// installer may set, then through the desktop entries of the XDG data
// folders, whose Exec line is parsed by the desktop-entry rules (no shell).
#pragma once

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>

class ProcessManager : public QObject {
  Q_OBJECT
 public:
  // Starts the executable at `path` without arguments.
  static bool startProcess(const QString& path);
  // Starts `name` from the application folder with `args` (two entries).
  static bool startProcess(const char* name, const QStringList& args);
  // Starts argv[0] (a path or a name on PATH) with the rest as arguments.
  static bool startProcess(const QStringList& argv);
  // Ends every process of ours with that image name; true only when
  // something was ended.
  static bool killProcess(const char* name);
  // Starts `name` from the application folder with two empty arguments
  // when no process of that name runs.
  static void keepProcessAlive(const char* name);

  static bool launchZoom();
  static bool launchTeams();
  static bool launchGoogleMeeting();
  // Opens an http(s) address in the default browser; anything else is
  // refused.
  static bool openWebUrl(const QString& text);

  // Zoom's desktop entry and the command line of its Exec key.
  static bool findZoomPath(QStringList& argv);
  static bool findZoomShortcut(QString& shortcut);
  // The command line of a desktop entry's Exec key (field codes dropped).
  static bool getShortcutTarget(const QString& shortcut, QStringList& argv);
  // `fileName` in `dir`, as an absolute path.
  static bool findTeamsPath(const QDir& dir, const QString& fileName, QString& path);
  // The executable path in a registry value (command line or icon
  // reference); false when absent or when no such file exists.
  static bool readPathFromRegist(const QString& key, const QString& name, QString& path);

  // The executable of a registry text: a quoted or drive-letter ".exe" path
  // or an absolute Linux path, arguments and icon index dropped; otherwise
  // the whole text.
  static QString extractExecutablePath(const QString& text);
  // An Exec value split by the desktop-entry rules: quoting and escapes
  // honoured, field codes dropped ("%%" is "%"). Empty (and *ok false) when
  // the line is malformed.
  static QStringList parseDesktopExec(const QString& exec, bool* ok = nullptr);
  // applications/ of $XDG_DATA_HOME and of each $XDG_DATA_DIRS entry.
  static QStringList desktopEntryFolders();

  // The folder programs are started from by name (the application folder;
  // tests point it elsewhere).
  static QString applicationDir();
  static void setApplicationDir(const QString& dir);
};

// ProcessManager: keeping the updater alive and ending it (a stand-in named
// Upkeeper in a temporary deliverables folder), the registry path and
// desktop-entry Exec rules, and the launchers against stand-in programs.
#include <sys/stat.h>

#include <QDesktopServices>
#include <QUrl>

#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/ProcessManager.h"
#include "PANELHOST/tests/StandIn.h"
#include "PANELHOST/tests/TestSupport.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/qtest_support.h"

using testsupport::InstallStandIn;
using testsupport::StandInStarts;

namespace {

// True when the process list holds an entry of the current effective user whose executable name
// matches. Filtering on uid stops another user's process with the same name from counting, and an
// empty list gives false.
bool OwnRunning(const char* name) {
  std::vector<velk::platform::ProcessEntry> all;
  velk::platform::ListProcesses(&all);
  for (const auto& p : all)
    if (p.uid == geteuid() && velk::platform::ProcessNameMatches(p.exe_name, name)) return true;
  return false;
}

// Creates the parent folders first so the open can succeed inside a fresh temporary folder, and
// Truncate replaces any earlier content. The results of open and write are not checked, so a
// failure shows only in later checks.
void WriteText(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(text);
}

// Passes size()+1 so the terminating NUL of c_str() is stored as part of the string value; for
// "abc" that is 4 bytes. Every value goes under the current-user hive.
void SetRegistryString(const char* key, const char* name, const std::string& value) {
  velk::platform::RegistryWriteValue(velk::platform::RegHive::kCurrentUser, key, name,
                                     velk::platform::kRegSz, value.c_str(), value.size() + 1);
}

}  // namespace

// Receives the addresses handed to the default browser.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Each address passed to open is appended in call order, so the test can check both how many
  // arrived and which came first.
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

class ProcessTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;

 private slots:
  // The stand-ins left running end here: by name only inside a PID
  // namespace of the test's own, else by where they run from (this test's
  // own folder).
  void cleanup() {
    // Ending processes by name is done only inside a private PID namespace, where every matching
    // process belongs to this test. Otherwise processes are ended by their location under the
    // temporary folder, so same-named programs of the user elsewhere are left alone.
    if (velk_test::InOwnPidNamespace())
      for (const char* name : {"Upkeeper", "zoomstub", "teamsstub"}) ProcessManager::killProcess(name);
    else
      velk_test::EndProcessesIn(m_dir.path().toStdString());
  }

  // ProcessManager ends every "Upkeeper" of the user.
  void keepAliveAndKill() {
    // killProcess ends every process of that name for the user, so this test runs only where
    // nothing outside it can share the name.
    if (!velk_test::InOwnPidNamespace()) VELK_QSKIP_OR_FAIL(velk_test::kNeedsOwnPidNamespace);
    const QString dir = m_dir.path() + "/deliverables";
    const QString upkeeper = InstallStandIn(dir, "Upkeeper");
    // Names like "Upkeeper" are resolved in this folder; it is set back to an empty string at the
    // end so later tests do not inherit it.
    ProcessManager::setApplicationDir(dir);
    ProcessManager::killProcess("Upkeeper");  // nothing of an earlier run left
    // Polls until the earlier kill has taken effect, because ending a process is not immediate.
    QTRY_VERIFY(!OwnRunning("Upkeeper"));

    ProcessManager::keepProcessAlive("Upkeeper");
    // Each start of the installed program records one argument list, so waiting (up to 20 s) for
    // exactly one record shows that keepProcessAlive started it once.
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(upkeeper).size(), 1, 20000);
    QCOMPARE(StandInStarts(upkeeper).at(0), (QStringList{"", ""}));  // background mode
    QTRY_VERIFY(OwnRunning("Upkeeper"));

    // Running: nothing more is started.
    ProcessManager::keepProcessAlive("Upkeeper");
    // The pause gives a wrongly started second instance time to record its start before the count
    // is checked.
    QTest::qWait(300);
    QCOMPARE(StandInStarts(upkeeper).size(), 1);

    // killProcess returns true when it ended something; the call after the wait returns false
    // because the process is already gone.
    QVERIFY(ProcessManager::killProcess("Upkeeper"));
    QTRY_VERIFY_WITH_TIMEOUT(!OwnRunning("Upkeeper"), 20000);  // reaped, not a zombie
    QVERIFY(!ProcessManager::killProcess("Upkeeper"));        // nothing left to end

    // Started by name with the two update arguments.
    QVERIFY(ProcessManager::startProcess("Upkeeper", {"update", "/opt/velk/Panelhost"}));
    // The second start adds a second record, so index 1 holds the arguments given to startProcess.
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(upkeeper).size(), 2, 20000);
    QCOMPARE(StandInStarts(upkeeper).at(1), (QStringList{"update", "/opt/velk/Panelhost"}));
    QTRY_VERIFY(OwnRunning("Upkeeper"));
    QVERIFY(ProcessManager::killProcess("Upkeeper"));

    // With the application folder pointing where nothing exists, the name cannot be resolved and
    // startProcess reports failure without starting anything.
    ProcessManager::setApplicationDir(m_dir.path() + "/nothing-here");
    QVERIFY(!ProcessManager::startProcess("Upkeeper", {"", ""}));
    ProcessManager::setApplicationDir(QString());
  }

  // A start that fails says why in the log: a missing program, or one that
  // is there but may not be run (mode 0644: not even root may run it).
  void startFailureInTheLog_data() {
    // Each row names a file under start-failure/, the mode to give it (0 leaves the file
    // uncreated), and the text the log line must end with.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mode");  // 0: no file
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("missing") << "missing" << 0 << QByteArray(": No such file or directory");
    QTest::newRow("not executable") << "plain" << 0644
                                    << QByteArray(": not executable (Permission denied)");
  }
  void startFailureInTheLog() {
    QFETCH(QString, name);
    QFETCH(int, mode);
    QFETCH(QByteArray, why);
    // The check searches stderr as plain text, which only works when the log is not encrypted.
    if (qgetenv("GLOG_encrypt") != "0") VELK_QSKIP_OR_FAIL("the log is scrambled (GLOG_encrypt is not 0)");
    const QString path = m_dir.path() + "/start-failure/" + name;
    if (mode) {
      WriteText(path, "#!/bin/sh\nexit 0\n");
      // chmod must succeed, or the "not executable" row would test nothing.
      QCOMPARE(chmod(QFile::encodeName(path).constData(), mode), 0);
    }
    bool started = true;
    // CaptureStderr runs the lambda while stderr goes to the file and returns what was written.
    // started is preset to true, so if the lambda never ran the check still fails.
    const QByteArray log = testsupport::CaptureStderr(m_dir.path() + "/stderr.txt",
                                                      [&] { started = ProcessManager::startProcess(path); });
    QVERIFY(!started);
    // The expected text is the fixed prefix, the full path with no blank before it, then the row's
    // reason, e.g. "started process failed:<dir>/start-failure/missing: No such file or
    // directory".
    const QByteArray expected = "started process failed:" + path.toUtf8() + why;
    QVERIFY2(log.contains(expected), log.constData());
  }

  void execLine_data() {
    QTest::addColumn<QString>("exec");
    // An empty list marks a malformed line, and execLine then expects ok to be false.
    QTest::addColumn<QStringList>("argv");  // empty: malformed
    QTest::newRow("field code dropped") << "/usr/bin/zoom %U" << QStringList{"/usr/bin/zoom"};
    QTest::newRow("quoted path") << "\"/opt/My App/app\" --flag %f"
                                 << QStringList{"/opt/My App/app", "--flag"};
    QTest::newRow("escapes in quotes")
        << "app \"a \\\"q\\\" \\\\ \\$x \\`y\\`\"" << QStringList{"app", "a \"q\" \\ $x `y`"};
    // A field code inside an argument is removed and the rest kept, so "--file=%f" becomes
    // "--file=".
    QTest::newRow("code inside an argument") << "app --file=%f x"
                                             << QStringList{"app", "--file=", "x"};
    QTest::newRow("percent sign") << "app 100%%" << QStringList{"app", "100%"};
    QTest::newRow("empty quoted argument") << "app \"\"" << QStringList{"app", ""};
    QTest::newRow("icon, name, location") << "env A=1 app %i %c %k"
                                          << QStringList{"env", "A=1", "app"};
    // No shell is involved: ";", "~" and "$(x)" pass through as ordinary arguments.
    QTest::newRow("no shell") << "app ; rm -rf ~ $(x)"
                              << QStringList{"app", ";", "rm", "-rf", "~", "$(x)"};
    // An unknown code, an unclosed quote, a line of only codes and a lone trailing percent each
    // give an empty list.
    QTest::newRow("unknown code") << "app %z" << QStringList{};
    QTest::newRow("open quote") << "app \"open" << QStringList{};
    QTest::newRow("only codes") << "%U" << QStringList{};
    QTest::newRow("trailing percent") << "app %" << QStringList{};
  }
  void execLine() {
    QFETCH(QString, exec);
    QFETCH(QStringList, argv);
    bool ok = false;
    // ok starts false, so for valid rows the comparison shows parseDesktopExec set it to true.
    QCOMPARE(ProcessManager::parseDesktopExec(exec, &ok), argv);
    QCOMPARE(ok, !argv.isEmpty());
  }

  void registryPath_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("path");
    // A quoted path is kept whole with its blanks. An unquoted one is cut at the first blank or
    // before a ",N" icon index, and a bare name comes back unchanged.
    QTest::newRow("quoted with arguments")
        << "\"C:\\Program Files\\Zoom\\bin\\Zoom.exe\" --url=x" << "C:\\Program Files\\Zoom\\bin\\Zoom.exe";
    QTest::newRow("icon reference") << "C:\\Zoom\\Zoom.exe,0" << "C:\\Zoom\\Zoom.exe";
    QTest::newRow("letter case") << "d:\\A\\B.EXE /x" << "d:\\A\\B.EXE";
    QTest::newRow("quoted Linux path") << "\"/opt/my zoom/zoom\" %U" << "/opt/my zoom/zoom";
    QTest::newRow("Linux icon reference") << "/usr/bin/teams,0" << "/usr/bin/teams";
    QTest::newRow("Linux path with arguments") << "/usr/bin/teams --x" << "/usr/bin/teams";
    QTest::newRow("no path") << "zoom" << "zoom";
  }
  void registryPath() {
    QFETCH(QString, text);
    QFETCH(QString, path);
    QCOMPARE(ProcessManager::extractExecutablePath(text), path);
  }

  void readPathFromRegistry() {
    const char* key = "SOFTWARE\\Velk\\Test";
    const QString hkcuKey = QString("HKEY_CURRENT_USER\\") + key;
    // The folder name holds a blank, so the stored command quotes the path for it to survive
    // extraction.
    const QString program = InstallStandIn(m_dir.path() + "/apps dir", "tool");
    SetRegistryString(key, "cmd", "\"" + program.toStdString() + "\" --start");
    QString path;
    // Takes the hive-prefixed key, extracts the path from the stored value and returns true only
    // when that program exists, writing it to path.
    QVERIFY(ProcessManager::readPathFromRegist(hkcuKey, "cmd", path));
    QCOMPARE(path, program);

    // A drive-letter path is looked for under the state root.
    const QString root = qEnvironmentVariable("VELK_ROOT");
    WriteText(root + "/Apps/Zoom/Zoom.exe", "x");
    SetRegistryString(key, "icon", "C:\\Apps\\Zoom\\Zoom.exe,0");
    QVERIFY(ProcessManager::readPathFromRegist(hkcuKey, "icon", path));
    // Canonical paths are compared because the returned path may be spelled differently from the
    // one built here.
    QCOMPARE(QFileInfo(path).canonicalFilePath(), QFileInfo(root + "/Apps/Zoom/Zoom.exe").canonicalFilePath());

    SetRegistryString(key, "gone", "\"/no/such/program\" -x");
    // A value naming a missing program and a value name never written both give false.
    QVERIFY(!ProcessManager::readPathFromRegist(hkcuKey, "gone", path));
    QVERIFY(!ProcessManager::readPathFromRegist(hkcuKey, "absent", path));
  }

  // Zoom and Teams found through the desktop entries of the data folders.
  void launchersUseDesktopEntries() {
    const QString home = m_dir.path() + "/xdg-home", sys = m_dir.path() + "/xdg-sys";
    // The data-folder variables are saved and pointed into the temporary folder so only the
    // entries written here are found, and they are restored at the end.
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME"), oldDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", home.toUtf8());
    qputenv("XDG_DATA_DIRS", sys.toUtf8());
    const QString zoom = InstallStandIn(m_dir.path() + "/my apps", "zoomstub");
    const QString teams = InstallStandIn(m_dir.path() + "/bin", "teamsstub");
    // Before any desktop entry exists the launcher finds nothing and returns false.
    QVERIFY(!ProcessManager::launchZoom());  // nothing installed yet
    // The path is quoted because its folder has a blank, %U is dropped, and the Exec of the later
    // action group must be ignored in favour of the main entry's.
    WriteText(home + "/applications/Zoom.desktop",
              "[Desktop Entry]\nName=Zoom\nExec=\"" + zoom.toUtf8() +
                  "\" --join\\sroom %U\n[Desktop Action New]\nExec=other\n");
    WriteText(sys + "/applications/teams-for-linux.desktop",
              "[Desktop Entry]\nExec=" + teams.toUtf8() + " --no-sandbox %U\n");
    QVERIFY(ProcessManager::launchZoom());
    QVERIFY(ProcessManager::launchTeams());
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(zoom).size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(teams).size(), 1, 20000);
    QCOMPARE(StandInStarts(zoom).at(0), (QStringList{"--join", "room"}));  // \s is a blank
    QCOMPARE(StandInStarts(teams).at(0), QStringList{"--no-sandbox"});
    QTRY_VERIFY(OwnRunning("zoomstub"));
    QTRY_VERIFY(OwnRunning("teamsstub"));
    // Outside a private PID namespace these are left for cleanup, which ends them by folder.
    if (velk_test::InOwnPidNamespace()) {
      QVERIFY(ProcessManager::killProcess("zoomstub"));
      QVERIFY(ProcessManager::killProcess("teamsstub"));
    }
    qputenv("XDG_DATA_HOME", oldHome);
    qputenv("XDG_DATA_DIRS", oldDirs);
  }

  void onlyWebAddressesOpen() {
    // Registering handlers sends openUrl calls for these schemes to the catcher's open slot, so no
    // real program is launched.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QVERIFY(ProcessManager::launchGoogleMeeting());
    QVERIFY(ProcessManager::openWebUrl("http://meet.example/x"));
    // File, javascript and bare-path addresses are refused, so only the meeting address and the
    // http address reach the catcher, giving a count of 2.
    QVERIFY(!ProcessManager::openWebUrl("file:///etc/passwd"));
    QVERIFY(!ProcessManager::openWebUrl("javascript:alert(1)"));
    QVERIFY(!ProcessManager::openWebUrl("/usr/bin/xterm"));
    QCOMPARE(catcher.urls.size(), 2);
    QCOMPARE(catcher.urls.at(0).toString(), FileInfo::instance()->googleMeetingUrl());
    // Removing the handlers lets later code use the default openers again.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
  }
};

PANELHOST_TEST_MAIN(ProcessTest)
#include "process_test.moc"

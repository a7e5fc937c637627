// Configuration file, version readers, the two write jobs and the log-file
// housekeeping at start.
#include <QCoreApplication>
#include <QFile>
#include <QSettings>

#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/LogSetup.h"
#include "PANELHOST/tests/TestSupport.h"

namespace {
// The QVERIFY inside this void helper returns from the helper only, so a failed open does not stop
// the calling test. The QFile closes when it goes out of scope, so the content is on disk before
// the caller builds a FileInfo on it.
void WriteFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(content);
}
// Only regular files are listed, sorted by name, so the results can be compared directly with
// literal lists in a fixed order.
QStringList Names(const QString& folder) {
  return QDir(folder).entryList(QDir::Files, QDir::Name);
}
}  // namespace

class FileInfoTest : public QObject {
  Q_OBJECT

 private:
  // This one temporary folder is shared by every slot, so each test uses its own file or folder
  // names (config_<tag>.ini, logs2, backup2) to keep clear of the others.
  QTemporaryDir m_dir;

 private slots:
  void defaultsWithoutFile() {
    // The folder "missing" does not exist, so no file is read and each getter falls back to its
    // built-in default. The server URL is checked only for its scheme and for having no trailing
    // slash.
    FileInfo info(m_dir.filePath("missing/config.ini"));
    QCOMPARE(info.k4zLowestVer(), QString("3.9.6"));
    QCOMPARE(info.useRemoteDeviceInterval(), 5000);
    QVERIFY(info.useRemoteDevice());
    QVERIFY(info.supportLaunchZoom());
    QVERIFY(info.supportLaunchTeams());
    QVERIFY(info.supportLaunchGoogle());
    QVERIFY(info.googleMeetingUrl().endsWith("/landing?hs=197&authuser=0"));
    QVERIFY(info.serverUrl().startsWith("https://"));
    QVERIFY(!info.serverUrl().endsWith("/"));
  }

  void valuesFromFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("lowest");
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<bool>("teams");
    QTest::addColumn<QString>("url");
    QTest::newRow("only teams off") << QByteArray("[Panelhost]\nsupport_launch_teams=false\n")
                                    << "3.9.6" << 5000 << true << false << "";
    QTest::newRow("all sections")
        << QByteArray("[K4Z]\nlowest_ver=4.1.0\n[Panelhost]\nuse_remote_device=0\n"
                      "use_remote_device_interval=250\n[Server]\nurl=http://127.0.0.1:9\n")
        << "4.1.0" << 250 << false << true << "http://127.0.0.1:9";
    // A key that is present but not a number reads as 0, not as the default 5000.
    QTest::newRow("interval not a number") << QByteArray("[Panelhost]\nuse_remote_device_interval=soon\n")
                                           << "3.9.6" << 0 << true << true << "";
  }
  void valuesFromFile() {
    QFETCH(QByteArray, content);
    QFETCH(QString, lowest);
    QFETCH(int, interval);
    QFETCH(bool, remote);
    QFETCH(bool, teams);
    QFETCH(QString, url);
    // The data tag in the file name gives each row a file of its own, so no row sees values left
    // by another.
    const QString path = m_dir.filePath(QString("config_%1.ini").arg(QTest::currentDataTag()));
    WriteFile(path, content);
    FileInfo info(path);
    QCOMPARE(info.k4zLowestVer(), lowest);
    QCOMPARE(info.useRemoteDeviceInterval(), interval);
    QCOMPARE(info.useRemoteDevice(), remote);
    QCOMPARE(info.supportLaunchTeams(), teams);
    QVERIFY(info.supportLaunchZoom());
    // An empty url in the row means the server URL is not compared.
    if (!url.isEmpty()) QCOMPARE(info.serverUrl(), url);
  }

  // A run's own account service: VELK_ACCOUNT_URL, set and not empty,
  // stands for [Server] url, with the file or without it.
  void accountUrlFromTheEnvironment_data() {
    QTest::addColumn<bool>("file");
    QTest::addColumn<QByteArray>("env");  // "-": unset
    QTest::addColumn<QString>("url");
    QTest::newRow("unset") << true << QByteArray("-") << "https://127.0.0.1:9";
    QTest::newRow("empty") << true << QByteArray("") << "https://127.0.0.1:9";
    QTest::newRow("set") << true << QByteArray("https://127.0.0.1:7") << "https://127.0.0.1:7";
    QTest::newRow("set, no file") << false << QByteArray("https://127.0.0.1:7") << "https://127.0.0.1:7";
  }
  void accountUrlFromTheEnvironment() {
    QFETCH(bool, file);
    QFETCH(QByteArray, env);
    QFETCH(QString, url);
    const QString path = m_dir.filePath(file ? "url.ini" : "missing/url.ini");
    if (file) WriteFile(path, "[Server]\nurl=https://127.0.0.1:9\n");
    // The variable is set only while the FileInfo is built and is unset right after. The "set, no
    // file" row shows it applies even when no ini file exists.
    if (env != "-") qputenv(FileInfo::kAccountUrlSetting, env);
    const FileInfo info(path);
    qunsetenv(FileInfo::kAccountUrlSetting);
    QCOMPARE(info.serverUrl(), url);
  }

  void saveConfigNotSeenUntilNextStart() {
    const QString path = m_dir.filePath("save.ini");
    WriteFile(path, "[Panelhost]\nsupport_launch_zoom=true\n");
    FileInfo info(path);
    // saveConfig writes the file without changing the FileInfo that already exists. That instance
    // still reports true, because values are read once at construction. Only a new FileInfo on the
    // same path sees false.
    FileInfo::saveConfig(path, "Panelhost/support_launch_zoom", false);
    QVERIFY(info.supportLaunchZoom());
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("Panelhost/support_launch_zoom").toString(),
             QString("false"));
    QVERIFY(!FileInfo(path).supportLaunchZoom());
  }

  void saveRegistryRoundTrip() {
    const QString key = "HKEY_CURRENT_USER\\System\\CurrentControlSet\\Control\\Panelhost";
    // The int 1 is read back as the string "1". A name that was never saved reads as an empty
    // string.
    FileInfo::saveRegistry(key, "disable_local_dev", 1);
    FileInfo::saveRegistry(key, "username", QString("ann@example.com"));
    // Key names compare without case, as the registry does.
    const QString upper = "HKEY_CURRENT_USER\\SYSTEM\\CurrentControlSet\\Control\\Panelhost";
    QCOMPARE(FileInfo::readRegistryString(upper, "disable_local_dev"), QString("1"));
    QCOMPARE(FileInfo::readRegistryString(key, "USERNAME"), QString("ann@example.com"));
    QCOMPARE(FileInfo::readRegistryString(key, "absent"), QString());
    // The store lives under the test's own state root.
    QVERIFY(QDir(qEnvironmentVariable("VELK_ROOT") + "/registry").exists());
  }

  void versionsFromOwnExecutable() {
    // This test program carries file version 1.1.2.7 and product 1.1.2.7.
    const QString exe = QCoreApplication::applicationFilePath();
    // The file version keeps all four parts, while the product version keeps only the first three
    // (1.1.2). A missing file and a non-executable file both give an empty string.
    QCOMPARE(FileInfo::getFileVersion(exe), QString("1.1.2.7"));
    QCOMPARE(FileInfo::getProductVersion(exe), QString("1.1.2"));
    QCOMPARE(FileInfo::getFileVersion(m_dir.filePath("nothing")), QString());
    WriteFile(m_dir.filePath("plain.txt"), "not an executable");
    QCOMPARE(FileInfo::getProductVersion(m_dir.filePath("plain.txt")), QString());
  }

  void oldLogsMovedAndPruned() {
    const QString logs = m_dir.filePath("logs"), backup = m_dir.filePath("backup");
    QDir().mkpath(logs);
    QDir().mkpath(backup);
    // Eight older files in the backup folder plus one of another program.
    for (int i = 1; i <= 8; ++i)
      WriteFile(QString("%1/Panelhost_2026-01-0%2_10-00-00-000.log").arg(backup).arg(i), "x");
    WriteFile(backup + "/Switchyard_2026-01-01_10-00-00-000.log", "x");
    // A file of the last run, and one whose name is taken in the backup folder.
    WriteFile(logs + "/Panelhost_2026-02-01_10-00-00-000.log", "new");
    WriteFile(logs + "/Panelhost_2026-01-08_10-00-00-000.log", "clash");
    WriteFile(logs + "/notes.txt", "kept");

    // Both log files move into backup, and notes.txt stays because it does not match the pattern.
    // The file whose name is already taken in backup gets an "_x" suffix before its extension.
    MoveLogFile("Panelhost*.log", logs, backup);
    QCOMPARE(Names(logs), QStringList{"notes.txt"});
    QVERIFY(QFile::exists(backup + "/Panelhost_2026-02-01_10-00-00-000.log"));
    QVERIFY(QFile::exists(backup + "/Panelhost_2026-01-08_10-00-00-000_x.log"));

    // Backup now holds 8 + 2 = 10 Panelhost files. The five that sort first by name (01-01 to
    // 01-05) are deleted, and Switchyard is kept because it does not match the pattern. That
    // leaves 5 + 1 = 6 files.
    ClearBackLog("Panelhost*.log", 5, backup);
    // Ten Panelhost files: the five whose paths sort first are gone.
    QCOMPARE(Names(backup), (QStringList{"Panelhost_2026-01-06_10-00-00-000.log",
                                         "Panelhost_2026-01-07_10-00-00-000.log",
                                         "Panelhost_2026-01-08_10-00-00-000.log",
                                         "Panelhost_2026-01-08_10-00-00-000_x.log",
                                         "Panelhost_2026-02-01_10-00-00-000.log",
                                         "Switchyard_2026-01-01_10-00-00-000.log"}));
    // With exactly five matching files, the count is not above the limit, so nothing more is
    // removed.
    ClearBackLog("Panelhost*.log", 5, backup);  // at the limit: nothing more goes
    QCOMPARE(Names(backup).size(), 6);
  }

  // Both Panelhost_a.log and Panelhost_a_x.log are already taken in backup. No third name is
  // tried, so the file stays in logs.
  void secondNameTakenStaysInPlace() {
    const QString logs = m_dir.filePath("logs2"), backup = m_dir.filePath("backup2");
    QDir().mkpath(logs);
    QDir().mkpath(backup);
    WriteFile(logs + "/Panelhost_a.log", "1");
    WriteFile(backup + "/Panelhost_a.log", "2");
    WriteFile(backup + "/Panelhost_a_x.log", "3");
    MoveLogFile("Panelhost*.log", logs, backup);
    QCOMPARE(Names(logs), QStringList{"Panelhost_a.log"});
  }
};

PANELHOST_TEST_MAIN(FileInfoTest)
#include "fileinfo_test.moc"

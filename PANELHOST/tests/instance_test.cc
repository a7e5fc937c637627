// Single instance with real Panelhost processes: a second start wakes the
// first and leaves, a first instance killed with SIGKILL does not block the
// next start, and SIGTERM ends the program cleanly.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>

#include "PANELHOST/src/SingleInstance.h"
#include "PANELHOST/tests/TestSupport.h"
#include "platform/owner_only.h"
#include "tests/support/qtest_support.h"

// The private fallback folder, which a case without a usable
// $XDG_RUNTIME_DIR makes: removed again when the case made it (and it is
// empty), so that the machine's folders stay as they were.
struct FallbackFolderOfTheCase {
  const QByteArray path = QByteArray::fromStdString(platform::PrivateRuntimeFallback());
  const bool existed = QFileInfo::exists(QString::fromLocal8Bit(path));
  ~FallbackFolderOfTheCase() {
    if (!existed) ::rmdir(path.constData());
  }
};

class InstanceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_dir;

  // Starts the program; `env` is added to the test's environment (an empty
  // value removes the variable), `program` runs instead of the program and
  // gets it as its first argument.
  std::unique_ptr<QProcess> start(const QString& workingDir = QString(),
                                  const QMap<QString, QString>& extraEnv = {},
                                  const QStringList& wrapper = {}) {
    auto p = std::make_unique<QProcess>();
    // A process of an earlier test may have lived at this address: its
    // output is not this one's.
    s_output.erase(p.get());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("GLOG_encrypt", "0");
    env.insert("VELK_POINTER_LOCAL_PORT", "0");
    // Other tests may run a Switchyard at the same time: leave it alone.
    env.insert("VELK_PANELHOST_END_SWITCHYARD", "0");
    // No device: empty device trees for the channel library.
    QDir(m_dir.path()).mkpath("sys");
    QDir(m_dir.path()).mkpath("dev");
    env.insert("VELK_SYSFS_ROOT", m_dir.filePath("sys"));
    env.insert("VELK_DEV_ROOT", m_dir.filePath("dev"));
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) {
      if (it.value().isEmpty())
        env.remove(it.key());
      else
        env.insert(it.key(), it.value());
    }
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(workingDir.isEmpty() ? m_dir.path() : workingDir);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    if (wrapper.isEmpty())
      p->start(PANELHOST_EXE, {});
    else
      p->start(wrapper[0], wrapper.mid(1) + QStringList{PANELHOST_EXE});
    p->waitForStarted(30000);
    return p;
  }

  // Waits until the running instance answers on its local server.
  static bool waitForServer(QProcess& p, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (p.state() != QProcess::Running) return false;
      p.waitForReadyRead(100);
      if (output(p).contains("init channel") || output(p).contains("thread start")) {
        QLocalSocket probe;
        probe.connectToServer(LocalServerPath());
        if (probe.waitForConnected(200)) return true;
      }
    }
    return false;
  }

  // The permission bits of a file or folder (0 when it is missing).
  static unsigned modeOf(const QString& path) {
    struct stat st;
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static QByteArray output(QProcess& p) {
    QByteArray& all = s_output[&p];
    all += p.readAllStandardError();
    all += p.readAllStandardOutput();
    return all;
  }
  static inline std::map<QProcess*, QByteArray> s_output;

  static bool outputContains(QProcess& p, const char* text, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (output(p).contains(text)) return true;
      p.waitForReadyRead(100);
    }
    return output(p).contains(text);
  }

 private slots:
  void secondStartActivatesFirst() {
    auto first = start();
    QVERIFY2(waitForServer(*first), output(*first).right(3000).constData());
    const int reopenBefore = output(*first).count("Panelhost reopen!");

    auto second = start();
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(outputContains(*first, "Panelhost reopen!"));
    QVERIFY(output(*first).count("Panelhost reopen!") > reopenBefore);
    // The second start set up no log and opened no window.
    QVERIFY(!output(*second).contains("WindowManager"));
    QVERIFY(first->state() == QProcess::Running);

    // SIGTERM: orderly shutdown, exit code 0.
    ::kill(pid_t(first->processId()), SIGTERM);
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(output(*first).contains("Panelhost quit!!!"));
    // A normal stop: no module writes a crash report for it.
    QVERIFY2(!output(*first).contains("*** Aborted at"), output(*first).right(3000).constData());
    QVERIFY(!output(*first).contains("SIGTERM"));
    // The log went into the program's folder under the state root.
    const QDir logs(qEnvironmentVariable("VELK_ROOT") + "/ProgramData/Panelhost");
    const QStringList files = logs.entryList({"Panelhost*.log"}, QDir::Files);
    QVERIFY2(!files.isEmpty(), qPrintable(logs.path()));
    QFile log(logs.filePath(files.last()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("Panelhost quit!!!"));
    // Logs and their folders are the user's alone.
    QCOMPARE(modeOf(log.fileName()), 0600u);
    QCOMPARE(modeOf(logs.path()), 0700u);
    QCOMPARE(modeOf(qEnvironmentVariable("VELK_ROOT") + "/ProgramData/velk_temp/log"), 0700u);
    QVERIFY(output(*first).contains("~UdpClient") || output(*first).contains("thread end"));
  }

  void crashLeavesDumpFile() {
    for (const QString& f : QDir(m_dir.path()).entryList({"Panelhost-*.dmp"})) QFile::remove(m_dir.filePath(f));
    auto p = start();
    QVERIFY2(waitForServer(*p), output(*p).right(3000).constData());
    const qint64 pid = p->processId();
    ::kill(pid_t(pid), SIGSEGV);
    QVERIFY(p->waitForFinished(30000));
    QCOMPARE(p->exitStatus(), QProcess::CrashExit);
    const QStringList dumps = QDir(m_dir.path()).entryList({"Panelhost-*.dmp"});
    QCOMPARE(dumps.size(), 1);
    // <app>-<yyyyMMdd>-<HHmmss>-<pid>-<tid>.dmp
    QVERIFY2(QRegularExpression(QString("^Panelhost-\\d{8}-\\d{6}-%1-\\d+\\.dmp$").arg(pid))
                 .match(dumps[0]).hasMatch(), qPrintable(dumps[0]));
    QFile dump(m_dir.filePath(dumps[0]));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    QVERIFY(dump.size() > 0);
    QCOMPARE(modeOf(dump.fileName()), 0600u);
    // The log tells where the dump went.
    QVERIFY(outputContains(*p, "Creating dump file..."));
    QVERIFY2(outputContains(*p, qPrintable("Dump file created successfully at:./" + dumps[0])),
             output(*p).right(3000).constData());
    // And the next start is not blocked by the crashed one.
    auto next = start();
    QVERIFY2(waitForServer(*next), output(*next).right(3000).constData());
    ::kill(pid_t(next->processId()), SIGTERM);
    QVERIFY(next->waitForFinished(30000));
    QCOMPARE(next->exitCode(), 0);
  }

  // The dump cannot be created (its folder is gone): the log says so.
  void crashWithoutDumpFolderLogsTheFailure() {
    QDir(m_dir.path()).mkpath("gone");
    auto p = start(m_dir.filePath("gone"));
    QVERIFY2(waitForServer(*p), output(*p).right(3000).constData());
    QVERIFY(QDir(m_dir.filePath("gone")).removeRecursively());
    ::kill(pid_t(p->processId()), SIGSEGV);
    QVERIFY(p->waitForFinished(30000));
    QCOMPARE(p->exitStatus(), QProcess::CrashExit);
    QVERIFY(outputContains(*p, "Creating dump file..."));
    QVERIFY2(outputContains(*p, "Failed to create dump file:./Panelhost-"), output(*p).right(3000).constData());
    QVERIFY(!output(*p).contains("Dump file created successfully at:"));
  }

  // Without $XDG_RUNTIME_DIR the lock still lies in a folder of this user
  // alone, never in the shared temp folder.
  void lockOutsideTheTempFolder() {
    const FallbackFolderOfTheCase fallback;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const QString dir = UserRuntimeDir();
    const QString lock = SingleInstance("PanelhostUniqueKeyTest").lockPath();
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY2(!dir.startsWith(QDir::tempPath()) && !dir.startsWith("/tmp"), qPrintable(dir));
    QVERIFY(lock.startsWith(dir + "/"));
    const QFileInfo info(dir);
    QVERIFY(info.isDir());
    QCOMPARE(info.ownerId(), uint(geteuid()));
    QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                   QFile::WriteOther | QFile::ExeOther),
             QFile::Permissions());
  }

  // $XDG_RUNTIME_DIR is used only when it is a folder of ours alone: a user
  // switched with a plain `su` keeps the other user's one. Anything else is
  // passed over for a folder of ours, never used.
  void runtimeFolderFromTheEnvironmentOnlyWhenOurs_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("ours, 0700") << "ours";
    QTest::newRow("mode 0755") << "open";
    QTest::newRow("a link to a folder of ours") << "link";
    QTest::newRow("a file") << "file";
    QTest::newRow("another user's") << "other";
  }
  void runtimeFolderFromTheEnvironmentOnlyWhenOurs() {
    QFETCH(QString, kind);
    if (kind == "other" && geteuid() != 0) VELK_QSKIP_OR_FAIL("needs root to make a folder of another user");
    const QString base = m_dir.filePath("xdg-" + kind);
    const QString real = base + "-real";
    QVERIFY(QDir().mkpath(real));
    QVERIFY(::chmod(QFile::encodeName(real).constData(), 0700) == 0);
    QString xdg = real;
    if (kind == "open") QVERIFY(::chmod(QFile::encodeName(real).constData(), 0755) == 0);
    if (kind == "link") {
      xdg = base;
      QVERIFY(QFile::link(real, xdg));
    }
    if (kind == "file") {
      xdg = base;
      QFile f(xdg);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    if (kind == "other") QVERIFY(::chown(QFile::encodeName(real).constData(), 65534, 65534) == 0);
    const FallbackFolderOfTheCase fallback;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", xdg.toUtf8());
    const QString dir = UserRuntimeDir();
    SingleInstance lock("PanelhostUniqueKeyTest");
    qputenv("XDG_RUNTIME_DIR", saved);
    if (kind == "ours") {
      QCOMPARE(dir, xdg);
    } else {
      QVERIFY2(dir != xdg && !dir.startsWith(real), qPrintable(dir));
      QVERIFY(!lock.lockPath().startsWith(xdg) && !lock.lockPath().startsWith(real));
    }
    QVERIFY(!QFileInfo::exists(real + "/PanelhostUniqueKeyTest.lock") || kind == "ours");
  }

  // The lock file is opened without following links and must be a regular
  // file of ours: a link planted at its name is refused, not followed, and
  // nothing is made where it points.
  void lockFileThatIsALinkOrNotOursIsRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("a link") << "link" << "refused: a link";
    QTest::newRow("a folder") << "folder" << "refused:";
    QTest::newRow("another user's file") << "other" << "refused: owned by uid 65534";
  }
  void lockFileThatIsALinkOrNotOursIsRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    if (kind == "other" && geteuid() != 0) VELK_QSKIP_OR_FAIL("needs root to make a file of another user");
    SingleInstance probe("PanelhostUniqueKeyPlanted");
    const QString path = probe.lockPath();
    QVERIFY(!path.isEmpty());
    QFile::remove(path);
    QDir(path).removeRecursively();
    const QString target = m_dir.filePath("chosen-by-someone-else");
    QFile::remove(target);
    if (kind == "link") QVERIFY(QFile::link(target, path));
    if (kind == "folder") QVERIFY(QDir().mkpath(path));
    if (kind == "other") {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.close();
      QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    SingleInstance lock("PanelhostUniqueKeyPlanted");
    QVERIFY(!lock.tryAcquire());
    QVERIFY(lock.refused());
    QVERIFY2(lock.error().contains(why), qPrintable(lock.error()));
    QVERIFY(!QFileInfo::exists(target));
    QFile::remove(path);
    QDir(path).removeRecursively();
    // Once the name is free again the lock is made and taken.
    SingleInstance again("PanelhostUniqueKeyPlanted");
    QVERIFY(again.tryAcquire());
  }

  // Root started without $XDG_RUNTIME_DIR (sudo, pkexec) keeps its lock and
  // local socket in /run/velk-0, where only root can make a folder: another
  // user who made /dev/shm/velk-0 first does not stop the start, and nothing
  // is made or taken there. In a mount namespace with a fresh /dev/shm and
  // /run, so the machine's own folders are not touched; the folders are
  // looked at through the process's own view of them.
  void rootsRuntimeFolderIsNotAnotherUsersToTake() {
    if (geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
      VELK_QSKIP_OR_FAIL("needs root and unshare for a mount namespace with a fresh /dev/shm and /run");
    const QStringList wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs -o mode=1777 velk-test /dev/shm && "
                                 "mount -t tmpfs -o mode=0755 velk-test /run && "
                                 "mkdir -m 0700 /dev/shm/velk-0 && chown 65534:65534 /dev/shm/velk-0 && "
                                 "exec \"$0\""};
    auto p = start(m_dir.path(), {{"XDG_RUNTIME_DIR", ""}}, wrapper);
    QVERIFY2(outputContains(*p, "init channel"), output(*p).right(3000).constData());
    const QString root = QString("/proc/%1/root").arg(p->processId());
    const QString own = root + "/run/velk-0";
    const QFileInfo folder(own);
    const bool ownFolder = folder.isDir() && folder.ownerId() == 0 && modeOf(own) == 0700u;
    const bool lockThere = QFileInfo::exists(own + "/PanelhostUniqueKey.lock");
    const QStringList planted = QDir(root + "/dev/shm/velk-0").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    ::kill(pid_t(p->processId()), SIGTERM);
    QVERIFY(p->waitForFinished(30000));
    const QByteArray out = output(*p);
    QCOMPARE(p->exitCode(), 0);
    QVERIFY2(ownFolder, out.right(3000).constData());
    QVERIFY2(lockThere, qPrintable(QDir(own).entryList().join(' ')));
    QVERIFY2(planted.isEmpty(), qPrintable(planted.join(' ')));
    QVERIFY2(!out.contains("refused"), out.constData());
  }

  // XDG folders from the environment are used only when they are our own
  // (a plain `su` keeps another user's): Panelhost keeps its settings store
  // (and Qt its caches) under HOME instead, one line names each folder not
  // used, nothing is made or changed in them, and a link planted there to
  // a file of ours is not followed. As root, with another user's folders
  // and runtime folder, in a mount namespace with a fresh /dev/shm and /run
  // (its runtime folder then lies there): the runtime folder the
  // environment names is not made either.
  void xdgFoldersOnlyWhenOurs_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("writable by others") << "open";
    QTest::newRow("links to folders of ours") << "link";
    QTest::newRow("another user's") << "other";
  }
  void xdgFoldersOnlyWhenOurs() {
    QFETCH(QString, kind);
    QStringList wrapper;
    if (kind == "other") {
      if (geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        VELK_QSKIP_OR_FAIL("needs root to make folders of another user, and unshare");
      wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o mode=1777 velk-test /dev/shm && "
                 "mount -t tmpfs -o mode=0755 velk-test /run && exec \"$0\""};
    }
    const QString base = m_dir.filePath("xdg-" + kind);
    const QString home = base + "/home", foreign = base + "/foreign", victim = base + "/victim";
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QDir().mkpath(foreign));
    {
      QFile f(victim);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("a file of ours\n");
    }
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0644) == 0);
    QMap<QString, QString> env = {{"HOME", home}};
    const QMap<QString, QString> names = {{"XDG_DATA_HOME", "data"},
                                          {"XDG_CONFIG_HOME", "config"},
                                          {"XDG_CACHE_HOME", "cache"},
                                          {"XDG_STATE_HOME", "state"}};
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
      const QString folder = foreign + "/" + it.value();
      QVERIFY(QDir().mkpath(folder));
      env[it.key()] = folder;
      if (kind == "link") {
        env[it.key()] = folder + "-link";
        QVERIFY(QFile::link(folder, folder + "-link"));
      }
    }
    // The store's name in the data folder is a link to a file of ours.
    QVERIFY(QDir().mkpath(foreign + "/data/Panelhost"));
    QVERIFY(QFile::link(victim, foreign + "/data/Panelhost/userdata.db"));
    if (kind == "other") {
      env["XDG_RUNTIME_DIR"] = foreign + "/run";
      QDirIterator it(foreign, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
      QStringList all{foreign};
      while (it.hasNext()) all << it.next();
      for (const QString& path : all)
        QVERIFY(::lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    if (kind == "open") {
      for (const QString& name : names) QVERIFY(::chmod(QFile::encodeName(foreign + "/" + name).constData(), 0777) == 0);
    }
    const QStringList before = testsupport::Snapshot(foreign);

    auto p = start(m_dir.path(), env, wrapper);
    QVERIFY2(outputContains(*p, "init channel"), output(*p).right(3000).constData());
    ::kill(pid_t(p->processId()), SIGTERM);
    QVERIFY(p->waitForFinished(30000));
    const QByteArray out = output(*p);
    QCOMPARE(p->exitCode(), 0);
    // The store under HOME, private; the planted link not followed.
    const QString store = home + "/.local/share/Panelhost/userdata.db";
    QVERIFY2(QFileInfo(store).isFile() && !QFileInfo(store).isSymLink(), out.right(3000).constData());
    QCOMPARE(modeOf(store), 0600u);
    QCOMPARE(modeOf(victim), 0644u);
    QFile f(victim);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("a file of ours\n"));
    QCOMPARE(testsupport::Snapshot(foreign), before);
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
      const QByteArray line = (it.key() + " " + env[it.key()] + " not used: ").toUtf8();
      QCOMPARE(out.count(line), 1);
    }
    if (kind == "other")
      QVERIFY2(out.contains(("XDG_RUNTIME_DIR " + foreign + "/run not used: ").toUtf8()), out.constData());
  }

  // The lock is held but nobody answers: the program warns the user in a
  // message box, which needs (and now gets) the application object first.
  void unreachableFirstInstanceWarns() {
    SingleInstance holder("PanelhostUniqueKey");
    QVERIFY(holder.tryAcquire());
    auto p = start();
    QVERIFY(outputContains(*p, "Existing Panelhost cannot be connected"));
    // The box is up: the process neither crashed nor went on to start.
    QVERIFY(!p->waitForFinished(2000));
    QVERIFY(!output(*p).contains("WindowManager"));
    p->kill();
    p->waitForFinished(30000);
  }

  void restartAfterKill() {
    auto first = start();
    QVERIFY2(waitForServer(*first), output(*first).right(3000).constData());
    ::kill(pid_t(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished(30000));

    // The lock died with the process; the socket file it left is stale.
    auto next = start();
    QVERIFY2(waitForServer(*next), output(*next).right(3000).constData());
    QVERIFY(!output(*next).contains("Cannot start PanelhostLocalServer!"));

    // And the new instance is the one a further start wakes up.
    auto third = start();
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    QVERIFY(outputContains(*next, "Panelhost reopen!"));

    ::kill(pid_t(next->processId()), SIGTERM);
    QVERIFY(next->waitForFinished(30000));
    QCOMPARE(next->exitCode(), 0);
  }
};

PANELHOST_TEST_MAIN(InstanceTest)
#include "instance_test.moc"

// The settings database (a real SQLite file) and the task queue that
// stores into it.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include <QRandomGenerator>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "PANELHOST/src/DBManager.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/TaskQueue.h"
#include "PANELHOST/tests/TestSupport.h"
#include "tests/support/qtest_support.h"

namespace {

mode_t ModeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Rows of the table as another connection sees them.
QMap<QString, QVariant> Rows(const QString& path) {
  QMap<QString, QVariant> rows;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "inspect");
    db.setDatabaseName(path);
    if (db.open()) {
      QSqlQuery q("SELECT key, value FROM user_settings", db);
      while (q.next()) rows.insert(q.value(0).toString(), q.value(1));
    }
  }
  QSqlDatabase::removeDatabase("inspect");
  return rows;
}

// The descriptors of this process open on `path` or its journal.
QStringList OpenDescriptorsOf(const QString& path) {
  const QString file = QFileInfo(path).canonicalFilePath();
  QStringList out;
  for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System)) {
    const QString target = fd.symLinkTarget();
    if (!file.isEmpty() && target.startsWith(file)) out << fd.fileName() + " -> " + target;
  }
  return out;
}

QByteArray Contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Write(const QString& path, const QByteArray& bytes, qint64 offset = 0) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadWrite));
  QVERIFY(f.seek(offset));
  QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

QByteArray RandomBytes(int size) {
  QByteArray b(size, '\0');
  QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(b.data()), size / 4);
  return b;
}

// Another process that holds the write lock of a database file (SQLite
// through Python) until release(), storing one row of its own meanwhile.
class LockHolder {
 public:
  explicit LockHolder(const QString& path) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Isolated (-I): no module of the current folder is imported.
    m_process.start("python3", {"-I", "-c", R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
db.execute("INSERT OR REPLACE INTO user_settings (key, value) VALUES ('other', 'kept')")
print("locked", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
)py", path});
    if (m_process.waitForStarted(10000))
      while (m_process.state() == QProcess::Running && !m_process.canReadLine()) m_process.waitForReadyRead(100);
    m_locked = m_process.readLine().trimmed() == "locked";
  }
  ~LockHolder() {
    if (m_process.state() != QProcess::NotRunning) {
      m_process.kill();
      m_process.waitForFinished(10000);
    }
  }
  bool locked() const { return m_locked; }
  // Commits and ends; true when the other process ended well.
  bool release() {
    m_process.write("\n");
    m_process.closeWriteChannel();
    return m_process.waitForFinished(30000) && m_process.exitStatus() == QProcess::NormalExit &&
           m_process.exitCode() == 0;
  }

 private:
  QProcess m_process;
  bool m_locked = false;
};

int CountLines(const QByteArray& log, const QByteArray& text) {
  int n = 0;
  for (const QByteArray& line : log.split('\n')) n += line.contains(text) ? 1 : 0;
  return n;
}

}  // namespace

class StoreTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;

 private slots:
  void firstStartInPrivateFolder() {
    DBManager& db = Interface::instance()->dbManager();
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + "/Panelhost";
    QCOMPARE(db.dbPath(), folder + "/userdata.db");
    QVERIFY(QFile::exists(db.dbPath()));
    QCOMPARE(ModeOf(folder), mode_t(0700));
    QCOMPARE(ModeOf(db.dbPath()), mode_t(0600));
    QCOMPARE(db.getUserData("email", "none").toString(), QString("none"));
    QVERIFY(Rows(db.dbPath()).isEmpty());
  }

  void replaceAndClear() {
    DBManager db(m_dir.path() + "/a/userdata.db", "replace");
    QVERIFY(db.insert("token", "t1"));
    QVERIFY(db.insert("token", "t2"));
    QVERIFY(db.insert("picture", QString(20000, 'x')));
    QCOMPARE(db.getUserData("token").toString(), QString("t2"));
    QCOMPARE(Rows(db.dbPath()).size(), 2);
    const qint64 before = QFileInfo(db.dbPath()).size();
    db.clearUserData();
    QVERIFY(Rows(db.dbPath()).isEmpty());
    QVERIFY(QFileInfo(db.dbPath()).size() < before);  // compacted
    db.shutdown();
    QCOMPARE(db.getUserData("token", "gone").toString(), QString("gone"));
    QVERIFY(!db.insert("token", "t3"));

    // The next start reads only defaults.
    DBManager again(m_dir.path() + "/a/userdata.db", "replace2");
    QCOMPARE(again.getUserData("token", "d").toString(), QString("d"));
  }

  void unusableFolder() {
    // A folder that cannot be made (its parent is a file; as root a
    // permission bit would not stop us).
    QFile blocker(m_dir.path() + "/blocker");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    DBManager db(m_dir.path() + "/blocker/sub/userdata.db", "blocked");
    QCOMPARE(db.getUserData("email", "default").toString(), QString("default"));
    QVERIFY(!db.insert("email", "x"));
  }

  // The store is opened without following links and only when its file and
  // folder are real ones of ours: a link at its name (to a file of ours),
  // a second name of a file, a folder that is a link, or another user's
  // file is refused with one line, and nothing is read, stored or changed
  // there in this run.
  void storeThatIsNotOursIsRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("a link to a file of ours") << "link" << "userdata.db refused: a link";
    QTest::newRow("a hard link") << "hardlink" << "userdata.db refused: 2 links to the file";
    QTest::newRow("a folder that is a link") << "folderlink" << "refused: a link";
    QTest::newRow("a folder in its place") << "folder" << "userdata.db refused: a folder, not a file";
    QTest::newRow("another user's file") << "other" << "userdata.db refused: owned by uid 65534";
    QTest::newRow("another user's folder") << "otherfolder" << "refused: owned by uid 65534";
  }
  void storeThatIsNotOursIsRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    if (kind.startsWith("other") && geteuid() != 0) VELK_QSKIP_OR_FAIL("needs root to make a file of another user");
    const QString base = m_dir.path() + "/refused-" + kind;
    const QString folder = base + "/Panelhost", path = folder + "/userdata.db";
    const QString ours = base + "/ours.db";
    QVERIFY(QDir().mkpath(base));
    {
      DBManager db(ours, "ours-" + kind);  // a real store of ours
      QVERIFY(db.insert("token", "kept"));
    }
    QVERIFY(::chmod(QFile::encodeName(ours).constData(), 0644) == 0);
    if (kind == "folderlink") {
      QVERIFY(QDir().mkpath(base + "/elsewhere"));
      QVERIFY(QFile::link(base + "/elsewhere", folder));
      QVERIFY(QFile::copy(ours, base + "/elsewhere/userdata.db"));
    } else {
      QVERIFY(QDir().mkpath(folder));
      QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);  // as the store makes it
    }
    if (kind == "link") QVERIFY(QFile::link(ours, path));
    if (kind == "hardlink") QVERIFY(::link(QFile::encodeName(ours).constData(), QFile::encodeName(path).constData()) == 0);
    if (kind == "folder") QVERIFY(QDir().mkpath(path));
    if (kind == "other") {
      QVERIFY(QFile::copy(ours, path));
      QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    if (kind == "otherfolder") QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    const QStringList before = testsupport::Snapshot(base);

    const QByteArray log = testsupport::CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      DBManager db(path, "refused-" + kind);
      QCOMPARE(db.getUserData("token", "none").toString(), QString("none"));
      QVERIFY(!db.insert("token", "planted"));
      db.clearUserData();
    });
    QCOMPARE(testsupport::Snapshot(base), before);
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QCOMPARE(CountLines(log, "settings database "), CountLines(log, "settings database " + why.toUtf8()) +
                                                        CountLines(log, "settings database " + folder.toUtf8()));
    QCOMPARE(CountLines(log, why.toUtf8()), 1);
    QVERIFY2(log.contains(": starting signed out, nothing is read or stored in this run"), log.constData());
  }

  // A file that is no database, or a damaged one, is moved aside with one
  // log line; the new store keeps what is stored next. A
  // sound file stays.
  void damagedFileSetAside_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("random bytes") << "random";
    QTest::newRow("damaged page") << "page";
    QTest::newRow("sound") << "sound";
  }
  void damagedFileSetAside() {
    QFETCH(QString, kind);
    const QString folder = m_dir.path() + "/damaged-" + kind;
    const QString path = folder + "/userdata.db";
    QVERIFY(QDir().mkpath(folder));
    if (kind == "random") {
      Write(path, RandomBytes(8192));
    } else {
      {
        DBManager db(path, "fill-" + kind);
        QVERIFY(db.insert("token", "t1"));
        for (int i = 0; i < 50; ++i) QVERIFY(db.insert(QString("k%1").arg(i), QString(2000, 'v')));
      }
      if (kind == "page") Write(path, QByteArray(4096, '\xA5'), 2 * 4096);
    }
    const bool damaged = kind != "sound";
    const QByteArray before = Contents(path);

    const QByteArray log = testsupport::CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      DBManager db(path, "damaged-" + kind);
      QCOMPARE(db.getUserData("token", "none").toString(), QString(damaged ? "none" : "t1"));
      QVERIFY(db.insert("token", "t2"));
    });
    const QStringList aside = QDir(folder).entryList({"userdata.db.damaged-*"}, QDir::Files, QDir::Name);
    if (!damaged) {
      QVERIFY2(aside.isEmpty(), qPrintable(aside.join(", ")));
    } else {
      QCOMPARE(aside.size(), 1);
      QCOMPARE(Contents(folder + "/" + aside[0]), before);
      QCOMPARE(ModeOf(path), mode_t(0600));
    }
    // The next start finds what was stored.
    {
      DBManager again(path, "again-" + kind);
      QCOMPARE(again.getUserData("token").toString(), QString("t2"));
    }
    QCOMPARE(QDir(folder).entryList({"userdata.db.damaged-*"}, QDir::Files).size(), aside.size());

    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    // One line names the file, the cause and where it went.
    QList<QByteArray> told;
    for (const QByteArray& l : log.split('\n'))
      if (l.contains("settings database " + QFile::encodeName(path) + " is damaged (")) told << l;
    QCOMPARE(told.size(), damaged ? 1 : 0);
    if (damaged)
      QVERIFY2(told[0].contains("): moved to " + QFile::encodeName(folder + "/" + aside[0])), told[0].constData());
    QVERIFY2(!log.contains("Query failed"), log.constData());
  }

  // A store that another process holds locked at start is left alone: one
  // line says so, reads give their defaults and stores fail at once (no
  // statement waits on the lock), and nothing in the file is lost.
  void storeInUseAtStart() {
    const QString path = m_dir.path() + "/in-use/userdata.db";
    {
      DBManager db(path, "in-use-fill");
      QVERIFY(db.insert("token", "t1"));
      QVERIFY(db.insert("email", "a@b"));
    }
    LockHolder holder(path);
    if (!holder.locked()) VELK_QSKIP_OR_FAIL("python3 with sqlite3 cannot lock the file");
    const QByteArray log = testsupport::CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      DBManager db(path, "in-use");
      for (const char* key : {"token", "email", "userId", "firstName", "lastName"})
        QCOMPARE(db.getUserData(key, "none").toString(), QString("none"));
      QVERIFY(!db.insert("token", "t2"));
      db.clearUserData();
    });
    QVERIFY(holder.release());
    QMap<QString, QVariant> expected{{"token", "t1"}, {"email", "a@b"}, {"other", "kept"}};
    QCOMPARE(Rows(path), expected);
    QVERIFY(QDir(QFileInfo(path).path()).entryList({"userdata.db.damaged-*"}, QDir::Files).isEmpty());

    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QCOMPARE(CountLines(log, "settings database " + QFile::encodeName(path) + " is in use by another process"), 1);
    QCOMPARE(CountLines(log, "Query failed"), 0);
    QCOMPARE(CountLines(log, "Parameter count mismatch"), 0);
  }

  // Locked by another process later on: reads give their defaults and
  // stores fail (each statement after a short wait); once the lock is gone
  // the store works again.
  void storeLockedWhileRunning() {
    const QString path = m_dir.path() + "/locked-later/userdata.db";
    DBManager db(path, "locked-later");
    QVERIFY(db.insert("token", "t1"));
    QByteArray log;
    {
      LockHolder holder(path);
      if (!holder.locked()) VELK_QSKIP_OR_FAIL("python3 with sqlite3 cannot lock the file");
      log = testsupport::CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
        QCOMPARE(db.getUserData("token", "none").toString(), QString("none"));
        QVERIFY(!db.insert("token", "t2"));
      });
      QVERIFY(holder.release());
    }
    QCOMPARE(db.getUserData("token").toString(), QString("t1"));
    QCOMPARE(db.getUserData("other").toString(), QString("kept"));
    QVERIFY(db.insert("token", "t3"));
    QCOMPARE(db.getUserData("token").toString(), QString("t3"));

    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QCOMPARE(CountLines(log, "Query failed:database is locked"), 2);
    QCOMPARE(CountLines(log, "Parameter count mismatch"), 0);
  }

  // A statement that cannot be prepared is neither bound nor run.
  void unpreparedStatement() {
    DBManager db(m_dir.path() + "/unprepared/userdata.db", "unprepared");
    const QByteArray log = testsupport::CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      QVERIFY(!db.execQuery("INSERT INTO no_such_table (key) VALUES (:key)", {{"key", "k"}}));
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QCOMPARE(CountLines(log, "Query failed:no such table: no_such_table"), 1);
    QCOMPARE(CountLines(log, "Parameter count mismatch"), 0);
  }

  // Stores from two threads at once go through the one connection's thread.
  void twoThreads() {
    DBManager db(m_dir.path() + "/b/userdata.db", "threads");
    std::thread other([&] {
      for (int i = 0; i < 50; ++i) db.insert(QString("t%1").arg(i), i);
    });
    for (int i = 0; i < 50; ++i) db.insert(QString("g%1").arg(i), i);
    other.join();
    QCOMPARE(Rows(db.dbPath()).size(), 100);
    QCOMPARE(db.getUserData("t49").toInt(), 49);
  }

  // Closing while another thread is storing (the task thread at exit): every
  // store reported done is in the file, the later ones fail, and the file is
  // closed for good afterwards.
  void closeWhileStoring() {
    for (int round = 0; round < 20; ++round) {
      const QString path = m_dir.path() + QString("/c%1/userdata.db").arg(round);
      auto db = std::make_unique<DBManager>(path, QString("closing%1").arg(round));
      std::atomic<int> stored{0};
      std::atomic<bool> refused{false};
      QStringList done;
      std::thread writer([&] {
        for (int i = 0; i < 100000 && !refused; ++i) {
          const QString key = QString("k%1").arg(i);
          if (db->insert(key, i)) {
            done << key;
            ++stored;
          } else {
            refused = true;
          }
        }
      });
      QTRY_VERIFY_WITH_TIMEOUT(stored >= round % 4 + 1, 30000);
      db->shutdown();
      writer.join();
      QVERIFY(refused);
      QVERIFY2(OpenDescriptorsOf(path).isEmpty(), qPrintable(OpenDescriptorsOf(path).join(", ")));
      QStringList keys = Rows(path).keys();
      keys.sort();
      done.sort();
      QCOMPARE(keys, done);
      db.reset();
    }
  }

  // Jobs run one at a time in arrival order; a name in other letter case
  // does nothing; an idle queue starts a job at once.
  void taskQueueOrder() {
    DBManager& db = Interface::instance()->dbManager();
    TaskQueue direct;
    direct.addTask("saveDB", {"idle", "now"});
    QCOMPARE(db.getUserData("idle").toString(), QString("now"));  // no timer needed

    QThread thread;
    TaskQueue queue;
    queue.moveToThread(&thread);
    thread.start();
    auto post = [&](const QString& task, const QVariantList& args) {
      QMetaObject::invokeMethod(&queue, "addTask", Qt::QueuedConnection, Q_ARG(QString, task),
                                Q_ARG(QVariantList, args));
    };
    post("saveDB", {"k", "1"});
    post("saveDB", {"k", "2"});
    post("saveDB", {"k", "3"});
    post("SaveDB", {"k", "case"});
    post("saveDB", {"done", true});
    QTRY_VERIFY_WITH_TIMEOUT(db.getUserData("done").toBool(), 20000);
    QCOMPARE(db.getUserData("k").toString(), QString("3"));

    // A sign-out behind pending stores leaves nothing of them.
    post("saveDB", {"token", "secret"});
    post("saveDB", {"email", "a@b"});
    post("clearDB", {});
    post("saveDB", {"after", "yes"});
    QTRY_VERIFY_WITH_TIMEOUT(db.getUserData("after").toString() == "yes", 20000);
    QCOMPARE(db.getUserData("token", "none").toString(), QString("none"));
    QCOMPARE(db.getUserData("email", "none").toString(), QString("none"));
    thread.quit();
    thread.wait();
  }

  // Quit right behind a sign-out: the jobs still waiting are stored on the
  // way out (launches are not started), then the thread ends.
  void jobsWaitingAtExitAreStored() {
    DBManager& db = Interface::instance()->dbManager();
    QThread thread;
    TaskQueue queue;
    queue.moveToThread(&thread);
    thread.start();
    QSemaphore hold;
    QMetaObject::invokeMethod(&queue, [&] { hold.acquire(); }, Qt::QueuedConnection);
    auto post = [&](const QString& task, const QVariantList& args) {
      QMetaObject::invokeMethod(&queue, "addTask", Qt::QueuedConnection, Q_ARG(QString, task),
                                Q_ARG(QVariantList, args));
    };
    post("saveDB", {"token", "secret"});
    post("saveDB", {"email", "a@b"});
    post("launchZoom", {});
    post("clearDB", {});
    post("saveDB", {"last", "kept"});
    QMetaObject::invokeMethod(&queue, &TaskQueue::finishAndQuit, Qt::QueuedConnection);
    hold.release();
    QVERIFY(thread.wait(20000));
    QCOMPARE(db.getUserData("token", "none").toString(), QString("none"));
    QCOMPARE(db.getUserData("email", "none").toString(), QString("none"));
    QCOMPARE(db.getUserData("last").toString(), QString("kept"));
  }
};

PANELHOST_TEST_MAIN(StoreTest)
#include "store_test.moc"

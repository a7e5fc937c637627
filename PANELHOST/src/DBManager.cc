#include "PANELHOST/src/DBManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>

#include "VELKLog/log.h"
#include "platform/trusted_folder.h"

namespace {

const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS user_settings (key TEXT PRIMARY KEY NOT NULL, value BLOB)";
const char kSelect[] = "SELECT value FROM user_settings WHERE key = :key";
const char kInsert[] = "INSERT OR REPLACE INTO user_settings (key, value) VALUES (:key, :value)";

// How preparing the store's folder or file went: done, failed (errno
// tells why) or refused (not ours: `why` tells).
enum class Prepared { kDone, kFailed, kRefused };

// Opens `path` without following a link at its name; a link is refused.
Prepared OpenNoLink(const QString& path, int flags, int* fd, std::string* why) {
  *fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (*fd >= 0) return Prepared::kDone;
  const int error = errno;
  struct stat st;
  if (error == ELOOP || (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))) {
    *why = "a link";
    return Prepared::kRefused;
  }
  if (error == ENOTDIR || error == EISDIR) {
    *why = error == EISDIR ? "a folder, not a file" : "not a folder";
    return Prepared::kRefused;
  }
  errno = error;
  return Prepared::kFailed;
}

// Creates the folder (and its parents) and narrows it to the owner: only a
// real folder of ours, never through a link.
Prepared MakePrivateFolder(const QString& folder, std::string* why) {
  if (!QDir().mkpath(folder)) return Prepared::kFailed;
  int fd = -1;
  const Prepared opened = OpenNoLink(folder, O_RDONLY | O_DIRECTORY, &fd, why);
  if (opened != Prepared::kDone) return opened;
  struct stat st;
  Prepared result = Prepared::kDone;
  if (::fstat(fd, &st) != 0 || (st.st_uid == geteuid() && ::fchmod(fd, 0700) != 0)) {
    result = Prepared::kFailed;
  } else if (std::string not_ours = platform::Untrusted(st, {platform::Owners::kUs, 0, 0}); !not_ours.empty()) {
    *why = not_ours;
    result = Prepared::kRefused;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// The database file exists, is a regular file of ours with no other name,
// and only its owner may read or write it; SQLite gives its journal files
// the same mode. The file is opened without following a link.
Prepared MakePrivateFile(const QString& path, std::string* why) {
  int fd = -1;
  const Prepared opened = OpenNoLink(path, O_RDWR | O_CREAT | O_NONBLOCK, &fd, why);
  if (opened != Prepared::kDone) return opened;
  struct stat st;
  Prepared result = Prepared::kRefused;
  if (::fstat(fd, &st) != 0)
    result = Prepared::kFailed;
  else if (std::string not_ours = platform::Untrusted(st, {platform::Owners::kUs, 0, S_IFREG}); !not_ours.empty())
    *why = not_ours;
  else if (st.st_nlink != 1)
    *why = std::to_string(st.st_nlink) + " links to the file";
  else
    result = ::fchmod(fd, 0600) == 0 ? Prepared::kDone : Prepared::kFailed;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// SQLite's primary result codes for a file that is no database and for a
// damaged one (extended codes carry them in their low byte).
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
// ... and for a lock held elsewhere.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

int PrimaryCode(const QSqlError& error) { return error.nativeErrorCode().toInt() & 0xff; }

// Every live store, closed before Qt SQL drops its connections when the
// application object goes (a connection must close on its own thread).
std::mutex g_storesMutex;
std::set<DBManager*> g_stores;

void CloseStoresAtExit() {
  std::set<DBManager*> stores;
  {
    std::lock_guard<std::mutex> lock(g_storesMutex);
    stores = g_stores;
  }
  for (DBManager* db : stores) db->shutdown();
}

// Post routines run in reverse order of registration: ours is added after
// Qt SQL registered its own (at the first connection), so it runs first.
void RegisterExitClose() {
  static std::once_flag once;
  if (QCoreApplication::instance()) std::call_once(once, [] { qAddPostRoutine(CloseStoresAtExit); });
}

}  // namespace

QString DBManager::userDataFolder() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
      .filePath("Panelhost");
}

DBManager::DBManager(QObject* parent)
    : QObject(parent), m_connectionName(QLatin1String(QSqlDatabase::defaultConnection)) {
  initialize(QDir(userDataFolder()).filePath("userdata.db"));
}

DBManager::DBManager(const QString& dbPath, const QString& connectionName, QObject* parent)
    : QObject(parent), m_connectionName(connectionName) {
  initialize(dbPath);
}

DBManager::~DBManager() {
  shutdown();
  std::lock_guard<std::mutex> lock(g_storesMutex);
  g_stores.erase(this);
}

void DBManager::initialize(const QString& dbPath) {
  {
    std::lock_guard<std::mutex> lock(g_storesMutex);
    g_stores.insert(this);
  }
  m_thread.setObjectName("DBManager");
  m_context = new QObject;
  m_context->moveToThread(&m_thread);
  connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
  m_thread.start();

  if (!QSqlDatabase::isDriverAvailable("QSQLITE")) {
    LOG(ERROR) << "SQLite driver not available!";
    return;
  }
  m_dbPath = dbPath;
  LOG(INFO) << "m_dbPath:" << m_dbPath.toStdString();
  if (!prepare()) return;
  const bool opened = openDatabase() && onDbThread<bool>([this] { return setAsideIfDamaged(); }, false);
  RegisterExitClose();
  if (!opened) {
    LOG(ERROR) << "Failed to open database";
    return;
  }
  if (onDbThread<bool>([this] { return heldByAnotherProcess(); }, false)) return;
  if (!execQuery(kCreateTable)) LOG(ERROR) << "Failed to create tables";
}

template <class R, class F>
R DBManager::onDbThread(F fn, R fallback) {
  if (QThread::currentThread() == &m_thread) return fn();
  std::shared_lock<std::shared_mutex> calls(m_callsMutex);
  if (m_stopped || !m_thread.isRunning()) {
    LOG(WARNING) << "settings database closed";
    return fallback;
  }
  R result = fallback;
  QMetaObject::invokeMethod(m_context, [&] { result = fn(); }, Qt::BlockingQueuedConnection);
  return result;
}

bool DBManager::openDatabase() {
  return onDbThread<bool>([this] { return openOnThread(); }, false);
}

bool DBManager::prepare() {
  const QString folder = QFileInfo(m_dbPath).absolutePath();
  std::string why;
  Prepared prepared = MakePrivateFolder(folder, &why);
  const QString& refused = prepared == Prepared::kRefused ? folder : m_dbPath;
  if (prepared == Prepared::kDone) prepared = MakePrivateFile(m_dbPath, &why);
  if (prepared == Prepared::kFailed)
    LOG(ERROR) << "cannot prepare " << m_dbPath.toStdString() << ": " << strerror(errno);
  if (prepared != Prepared::kRefused) return true;
  // Not opened at all: SQLite would follow a link and use what it finds.
  m_refused = true;
  LOG(ERROR) << "settings database " << refused.toStdString() << " refused: " << why
             << ": starting signed out, nothing is read or stored in this run";
  return false;
}

bool DBManager::openOnThread() {
  if (m_dbPath.isEmpty() || m_refused) return false;
  QSqlDatabase db = QSqlDatabase::contains(m_connectionName)
                        ? QSqlDatabase::database(m_connectionName, false)
                        : QSqlDatabase::addDatabase("QSQLITE", m_connectionName);
  if (db.isOpen()) return true;
  db.setDatabaseName(m_dbPath);
  // Another process's lock costs a moment, not Qt's default of 5 s per
  // statement on the caller's thread.
  db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
  if (!db.open()) {
    LOG(ERROR) << "Database open error:" << db.lastError().text().toStdString();
    return false;
  }
  QSqlQuery pragma(db);
  if (!pragma.exec("PRAGMA synchronous = FULL")) {
    LOG(ERROR) << "Failed to set synchronous mode:" << pragma.lastError().text().toStdString();
  }
  return true;
}

bool DBManager::setAsideIfDamaged() {
  QString cause;
  {
    QSqlQuery check(QSqlDatabase::database(m_connectionName, false));
    if (!check.exec("PRAGMA quick_check")) {
      // Only a file that is no database or a damaged one is set aside; any
      // other failure (a lock, a full disk) leaves the user's data alone.
      const int code = PrimaryCode(check.lastError());
      if (code != kSqliteCorrupt && code != kSqliteNotADatabase) return true;
      cause = check.lastError().databaseText();
    } else if (check.next() && check.value(0).toString() != "ok") {
      cause = check.value(0).toString();
    }
  }
  if (cause.isEmpty()) return true;
  // One log line: SQLite's report may run over several.
  cause = cause.simplified();
  if (cause.size() > 200) cause = cause.left(200) + "...";
  closeOnThread();
  // Kept beside the new file, named with the time.
  const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss");
  QString aside = m_dbPath + ".damaged-" + stamp;
  for (int n = 2; QFile::exists(aside); ++n) aside = m_dbPath + ".damaged-" + stamp + "-" + QString::number(n);
  if (!QFile::rename(m_dbPath, aside)) {
    LOG(ERROR) << "settings database " << m_dbPath.toStdString() << " is damaged ("
               << cause.toStdString() << ") and cannot be moved aside";
    return false;
  }
  LOG(ERROR) << "settings database " << m_dbPath.toStdString() << " is damaged ("
             << cause.toStdString() << "): moved to " << aside.toStdString()
             << ", starting a new one";
  if (!prepare()) return false;
  return openOnThread();
}

bool DBManager::heldByAnotherProcess() {
  {
    QSqlQuery probe(QSqlDatabase::database(m_connectionName, false));
    if (probe.exec("BEGIN IMMEDIATE")) {
      probe.exec("COMMIT");
      return false;
    }
    const int code = PrimaryCode(probe.lastError());
    if (code != kSqliteBusy && code != kSqliteLocked) return false;  // reported by the next statement
  }
  // The file stays as the other process leaves it; this run starts signed
  // out and keeps nothing.
  m_inUse = true;
  closeOnThread();
  LOG(ERROR) << "settings database " << m_dbPath.toStdString()
             << " is in use by another process: starting signed out, nothing is read or stored"
                " in this run";
  return true;
}

void DBManager::closeOnThread() {
  if (!QSqlDatabase::contains(m_connectionName)) return;
  {
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(m_connectionName);
}

bool DBManager::execQuery(const QString& sql, const QMap<QString, QVariant>& params) {
  return onDbThread<bool>([&] { return execOnThread(sql, params); }, false);
}

bool DBManager::execOnThread(const QString& sql, const QMap<QString, QVariant>& params) {
  if (m_inUse) {
    LOG(WARNING) << "settings database in use by another process, not run: " << sql.toStdString();
    return false;
  }
  if (!openOnThread()) {
    LOG(ERROR) << "Database not open";
    return false;
  }
  QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
  return runOnThread(query, sql, params);
}

bool DBManager::runOnThread(QSqlQuery& query, const QString& sql,
                            const QMap<QString, QVariant>& params) {
  // A statement that cannot be prepared (a lock on the schema, a damaged
  // file) is not bound or run.
  if (!query.prepare(sql)) {
    LOG(ERROR) << "Query failed:" << query.lastError().text().toStdString()
               << " - Query:" << sql.toStdString();
    return false;
  }
  for (auto it = params.cbegin(); it != params.cend(); ++it) {
    query.bindValue(":" + it.key(), it.value(), QSql::In);
  }
  if (!query.exec()) {
    LOG(ERROR) << "Query failed:" << query.lastError().text().toStdString()
               << " - Query:" << sql.toStdString();
    return false;
  }
  return true;
}

QVariant DBManager::getUserData(const QString& key, const QVariant& defaultValue) {
  LOG(INFO) << "key:" << key.toStdString();
  return onDbThread<QVariant>(
      [&]() -> QVariant {
        if (m_inUse) return defaultValue;
        if (!openOnThread()) {
          LOG(ERROR) << "Database not open";
          return defaultValue;
        }
        QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
        if (!runOnThread(query, kSelect, {{"key", key}})) return defaultValue;
        return query.next() ? query.value(0) : defaultValue;
      },
      defaultValue);
}

bool DBManager::insert(const QString& key, const QVariant& value) {
  return execQuery(kInsert, {{"key", key}, {"value", value}});
}

void DBManager::clearUserData() {
  execQuery("DELETE FROM user_settings");
  execQuery("VACUUM");
}

void DBManager::shutdown() {
  {
    // Waits for the calls in progress; later ones find the store stopped.
    std::unique_lock<std::shared_mutex> calls(m_callsMutex);
    if (m_stopped) return;
    m_stopped = true;
  }
  if (m_thread.isRunning()) {
    QMetaObject::invokeMethod(m_context, [this] { closeOnThread(); }, Qt::BlockingQueuedConnection);
  }
  m_thread.quit();
  m_thread.wait();
}

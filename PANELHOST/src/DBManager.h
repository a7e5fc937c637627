// The settings database of the signed-in user: a key/value table in
// "userdata.db" (SQLite through Qt SQL). The file holds the sign-in token,
// so it lives in the user's own data folder ($XDG_DATA_HOME/Panelhost,
// folder 0700, file 0600), not beside the program.
//
// A Qt SQL connection belongs to one thread, and the GUI thread and the
// task thread both use the store: every operation runs on the database's own
// thread, in call order, and the caller waits for its result.
#pragma once

#include <shared_mutex>

#include <QMap>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QThread>
#include <QVariant>

class DBManager : public QObject {
  Q_OBJECT
 public:
  // The program's store: userdata.db in userDataFolder(), default connection.
  explicit DBManager(QObject* parent = nullptr);
  // A store at `dbPath` on its own connection (tests).
  DBManager(const QString& dbPath, const QString& connectionName, QObject* parent = nullptr);
  ~DBManager() override;

  bool openDatabase();
  bool execQuery(const QString& sql, const QMap<QString, QVariant>& params = {});
  QVariant getUserData(const QString& key, const QVariant& defaultValue = QVariant());
  bool insert(const QString& key, const QVariant& value);
  void clearUserData();

  // Closes the connection and ends the database thread; later operations
  // fail (reads return their defaults). Called on the way out.
  void shutdown();

  QString dbPath() const { return m_dbPath; }
  // How long a statement waits for another process's lock on the file.
  static constexpr int kBusyTimeoutMs = 250;
  // $XDG_DATA_HOME/Panelhost (default ~/.local/share/Panelhost).
  static QString userDataFolder();

 private:
  void initialize(const QString& dbPath);
  // Runs fn on the database thread and returns its result.
  template <class R, class F>
  R onDbThread(F fn, R fallback);
  bool openOnThread();
  // Makes the folder and the file private; false (and the store refused for
  // this run, with one line) when either is not a real one of ours.
  bool prepare();
  bool execOnThread(const QString& sql, const QMap<QString, QVariant>& params);
  // An open file that is no database, or a damaged one, is moved aside
  // (beside it, with the time in its name) and a new store is opened in
  // its place; false when no usable store is open.
  bool setAsideIfDamaged();
  void closeOnThread();
  // True when another process holds the file's write lock at start: the
  // store is then left alone for this run (signed out, nothing stored).
  bool heldByAnotherProcess();
  // Prepares and runs one statement; failures are logged.
  bool runOnThread(QSqlQuery& query, const QString& sql, const QMap<QString, QVariant>& params);

  QString m_connectionName;
  QString m_dbPath;
  QThread m_thread;
  QObject* m_context = nullptr;  // lives on m_thread; queued calls go through it
  // Held shared by every call handed to the database thread and exclusively
  // by shutdown() while it sets m_stopped: a call either completes before
  // the close or sees the store stopped, never reaches the closed thread.
  std::shared_mutex m_callsMutex;
  bool m_stopped = false;
  bool m_inUse = false;  // found locked by another process at start (database thread)
  bool m_refused = false;  // folder or file not ours: never opened
};

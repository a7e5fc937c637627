// Guard that lets only one Panelhost of a user run. The claim is an flock on
// a lock file in the runtime folder, so the kernel drops it when the holder
// dies, however it dies: a crashed first instance never blocks a restart.
#pragma once

#include <QString>

// The runtime folder of this user: $XDG_RUNTIME_DIR when it is a folder of
// ours alone (main removes one that is not, with a line that says why),
// else /run/user/<uid>,
// else /dev/shm/velk-<uid> (for root /run/velk-0; 0700); never the shared
// temp folder. Empty when the last one is not a real folder of ours alone
// (another user may have made it): `refused` (optional) then says which
// folder and why.
QString UserRuntimeDir(QString* refused = nullptr);

// Full path of the running instance's local server socket. It lies in the
// user's own runtime folder, so another user can neither take the name nor
// be woken by our second start. Empty without such a folder.
QString LocalServerPath();

class SingleInstance {
 public:
  explicit SingleInstance(const QString& key);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the claim; false when another process
  // holds it (or the lock file cannot be opened or is a link, not a regular
  // file or not ours: error() says why).
  bool tryAcquire();
  // The runtime folder or the lock file was refused: no claim can be made,
  // error() names the folder or file and why.
  bool refused() const { return m_path.isEmpty() || m_fileRefused; }
  void release();
  bool held() const { return m_fd >= 0 && m_held; }
  QString error() const { return m_error; }
  QString lockPath() const { return m_path; }

 private:
  QString m_path;
  QString m_error;
  int m_fd = -1;
  bool m_held = false;
  bool m_fileRefused = false;
};

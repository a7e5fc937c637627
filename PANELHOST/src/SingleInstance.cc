#include "PANELHOST/src/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>

#include "platform/owner_only.h"

namespace {

// A folder that only this user can enter: owned by us, mode 0700, no link.
// Empty when it is one, else why it is not.
QString PrivateFolderProblem(const QByteArray& path) {
  struct stat st;
  if (lstat(path.constData(), &st) != 0) return QString::fromLocal8Bit(strerror(errno));
  if (S_ISLNK(st.st_mode)) return "a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  return QString::fromStdString(platform::NotOursAlone(st));
}

}  // namespace

QString UserRuntimeDir(QString* refused) {
  if (refused) refused->clear();
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QDir(xdg).exists()) return xdg;
  // Never the shared temp folder: the session's runtime folder, else a
  // private one of our own in shared memory. Anyone may make that name
  // first: a folder that is not ours alone is not used.
  const QByteArray session = "/run/user/" + QByteArray::number(geteuid());
  if (PrivateFolderProblem(session).isEmpty()) return QString::fromLocal8Bit(session);
  const QByteArray own = "/dev/shm/velk-" + QByteArray::number(geteuid());
  mkdir(own.constData(), 0700);
  const QString problem = PrivateFolderProblem(own);
  if (!problem.isEmpty()) {
    if (refused) *refused = QString("runtime folder %1 refused: %2").arg(QString::fromLocal8Bit(own), problem);
    return QString();
  }
  return QString::fromLocal8Bit(own);
}

QString LocalServerPath() {
  const QString dir = UserRuntimeDir();
  return dir.isEmpty() ? QString() : QDir(dir).filePath("PanelhostLocalServer");
}

SingleInstance::SingleInstance(const QString& key) {
  const QString dir = UserRuntimeDir(&m_error);
  if (!dir.isEmpty()) m_path = QDir(dir).filePath(key + ".lock");
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::tryAcquire() {
  if (held()) return true;
  if (refused()) return false;
  if (m_fd < 0) {
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      m_error = QString("open %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno)));
      return false;
    }
  }
  if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    m_error = errno == EWOULDBLOCK ? QString("held by another process")
                                   : QString::fromLocal8Bit(strerror(errno));
    return false;
  }
  m_held = true;
  return true;
}

void SingleInstance::release() {
  if (m_fd >= 0) {
    if (m_held) ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
  }
  m_fd = -1;
  m_held = false;
}

#include "PANELHOST/src/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>

namespace {

// A folder that only this user can enter: owned by us, mode 0700, no link.
bool PrivateFolder(const QByteArray& path) {
  struct stat st;
  return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

QString UserRuntimeDir() {
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QDir(xdg).exists()) return xdg;
  // Never the shared temp folder: the session's runtime folder, else a
  // private one of our own in shared memory.
  const QByteArray session = "/run/user/" + QByteArray::number(geteuid());
  if (PrivateFolder(session)) return QString::fromLocal8Bit(session);
  const QByteArray own = "/dev/shm/velk-" + QByteArray::number(geteuid());
  mkdir(own.constData(), 0700);
  return QString::fromLocal8Bit(own);
}

QString LocalServerPath() { return QDir(UserRuntimeDir()).filePath("PanelhostLocalServer"); }

SingleInstance::SingleInstance(const QString& key)
    : m_path(QDir(UserRuntimeDir()).filePath(key + ".lock")) {}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::tryAcquire() {
  if (held()) return true;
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

#include "PANELHOST/src/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>

QString UserRuntimeDir() {
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QDir(xdg).exists()) return xdg;
  return QDir::tempPath();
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

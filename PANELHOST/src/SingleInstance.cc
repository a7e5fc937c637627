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
#include "platform/trusted_folder.h"

namespace {

// A folder that only this user can enter: owned by us, mode 0700, no link.
// Empty when it is one, else why it is not.
QString PrivateFolderProblem(const QByteArray& path) {
  return QString::fromStdString(platform::NotOurPrivateFolder(path.toStdString()));
}

}  // namespace

QString UserRuntimeDir(QString* refused) {
  if (refused) refused->clear();
  // $XDG_RUNTIME_DIR only when it is ours alone: a user switched with a
  // plain `su` keeps the other user's one.
  const std::string xdg = platform::TrustedXdgRuntimeDir();
  if (!xdg.empty()) return QString::fromStdString(xdg);
  // Never the shared temp folder: the session's runtime folder, else the
  // private one the named objects use (root's in /run, where no other user
  // can make it first). Anyone may make another user's name first: a folder
  // that is not ours alone is not used.
  const QByteArray session = "/run/user/" + QByteArray::number(geteuid());
  if (PrivateFolderProblem(session).isEmpty()) return QString::fromLocal8Bit(session);
  const QByteArray own = QByteArray::fromStdString(platform::PrivateRuntimeFallback());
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
    // Never through a link, and only a regular file of our own: the lock
    // is never made or taken at a path someone else chose.
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0600);
    if (m_fd < 0) {
      if (errno == ELOOP || errno == EISDIR) {
        m_error = QString("lock file %1 refused: %2").arg(m_path, errno == ELOOP ? "a link" : "not a regular file");
        m_fileRefused = true;
      } else {
        m_error = QString("open %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno)));
      }
      return false;
    }
    struct stat st;
    QString problem;
    if (fstat(m_fd, &st) != 0)
      problem = QString::fromLocal8Bit(strerror(errno));
    else
      problem = QString::fromStdString(platform::Untrusted(st, {platform::Owners::kUs, 0, S_IFREG}));
    if (!problem.isEmpty()) {
      m_error = QString("lock file %1 refused: %2").arg(m_path, problem);
      m_fileRefused = true;
      ::close(m_fd);
      m_fd = -1;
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

// Shared pieces of Panelhost's tests: a private state root per run and a
// channel sender that records what the program pushes.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QQuickItem>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "PANELHOST/src/ChannelSender.h"

namespace testsupport {

// Every test run gets its own VELK_ROOT, runtime folder, temp folder, HOME
// and XDG folders, so registry values, lock files, local-server sockets,
// the settings store and Qt's caches never collide and never reach the
// user's own home. Its
// DeviceControl (and a Panelhost it starts) leaves every Switchyard alone at
// the end, even when the test ends without shutting it down: other tests may
// run one.
inline QTemporaryDir& PrepareEnvironment() {
  static QTemporaryDir dir(QDir::tempPath() + "/panelhost-test-XXXXXX");
  const QString root = dir.path();
  for (const char* sub : {"root", "run", "tmp", "data", "home", "config", "cache", "state"}) QDir(root).mkpath(sub);
  QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("VELK_ROOT", (root + "/root").toUtf8());
  qputenv("XDG_RUNTIME_DIR", (root + "/run").toUtf8());
  qputenv("TMPDIR", (root + "/tmp").toUtf8());
  qputenv("HOME", (root + "/home").toUtf8());
  qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toUtf8());
  qputenv("XDG_STATE_HOME", (root + "/state").toUtf8());
  qputenv("VELK_PANELHOST_END_SWITCHYARD", "0");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return dir;
}

struct Sent {
  int id;
  std::string text;
  nlohmann::json json() const { return nlohmann::json::parse(text); }
};

class RecordingSender : public panelhost::IChannelSender {
 public:
  int PushMsg(int msgId, const std::string& json) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back({msgId, json});
    return 0;
  }
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Sent> out;
    out.swap(m_sent);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<Sent> m_sent;
};

// Runs `fn` on a thread named like Wirehub's receive thread and waits for it.
inline void OnChannelRecv(const std::function<void()>& fn) {
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "ChannelRecv");
    fn();
  });
  t.join();
}

// The item of that objectName in the visual tree below `root` (delegates
// have no QObject parent, so findChild does not see them).
inline QQuickItem* FindItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = FindItem(c, name)) return hit;
  return nullptr;
}

inline QPoint Centre(QQuickItem* it) {
  return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
}

inline QRectF SceneRect(QQuickItem* it) { return it->mapRectToScene(QRectF(0, 0, it->width(), it->height())); }

// Every text item below `root` (labels, links, fields and their error lines).
inline void CollectTexts(QQuickItem* root, QList<QQuickItem*>& out) {
  for (QQuickItem* c : root->childItems()) {
    if (c->inherits("QQuickText") || c->inherits("QQuickTextInput")) out << c;
    CollectTexts(c, out);
  }
}

// The text with its "seq" removed (builders number every message).
inline std::string WithoutSeq(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text);
  j.erase("seq");
  return j.dump();
}

// Every entry below `dir` (not through links) with its path, type and mode,
// owner and link count, and the bytes of every file, sorted: what a test
// compares to see that nothing there was made or changed.
inline QStringList Snapshot(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
    QString line = QString("%1 %2 %3 %4").arg(path).arg(st.st_mode, 0, 8).arg(st.st_uid).arg(st.st_nlink);
    QFile f(path);
    if (S_ISREG(st.st_mode) && f.open(QIODevice::ReadOnly)) line += " " + QString::fromLatin1(f.readAll().toHex());
    out << line;
  }
  out.sort();
  return out;
}

// Everything written to standard error (where the log goes in tests) while
// `fn` runs; `file` holds it meanwhile.
inline QByteArray CaptureStderr(const QString& file, const std::function<void()>& fn) {
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  QFile f(file);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

}  // namespace testsupport

#define PANELHOST_TEST_MAIN(TestClass)               \
  int main(int argc, char* argv[]) {                 \
    auto& testDir = testsupport::PrepareEnvironment(); \
    (void)testDir;                                   \
    QApplication app(argc, argv);                    \
    TestClass tc;                                    \
    QTEST_SET_MAIN_SOURCE_PATH                       \
    return QTest::qExec(&tc, argc, argv);            \
  }

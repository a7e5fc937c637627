// The shared-memory frame writer against a reader that maps the block the
// way a display does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/include/VFrameShm.h"
#include "VELKLog/log.h"
#include "tests/support/gtest_support.h"
#include "tests/support/protected_fifos.h"

namespace {

std::string UniqueName(const char* what) {
  return std::string("velk_test_") + what + "_" + std::to_string(getpid());
}

class ReaderView {
 public:
  explicit ReaderView(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    struct stat st {};
    fstat(fd, &st);
    size_ = static_cast<size_t>(st.st_size);
    void* v = mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (v != MAP_FAILED) view_ = static_cast<const uint8_t*>(v);
  }
  ~ReaderView() {
    if (view_) munmap(const_cast<uint8_t*>(view_), kVFrameBlockSize);
  }
  const uint8_t* view() const { return view_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* view_ = nullptr;
  size_t size_ = 0;
};

class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shmName_ = UniqueName("block");
    eventName_ = UniqueName("event");
    shm_unlink(("/" + shmName_).c_str());
  }
  void TearDown() override {
    shm_unlink(("/" + shmName_).c_str());
    shm_unlink(("/" + shmName_ + "_other").c_str());
  }
  std::string shmName_, eventName_;
};

TEST_F(ShmTest, LargestPictureAcceptedOneMoreRefused) {
  ShareMemVFrame writer(shmName_, eventName_);
  ASSERT_TRUE(writer.IsMapped());
  ReaderView reader(shmName_);
  ASSERT_NE(reader.view(), nullptr);
  EXPECT_EQ(reader.size(), kVFrameBlockSize);

  struct Case {
    size_t bytes;
    bool ok;
  };
  for (const Case& c : {Case{kVFrameMaxPicture, true}, Case{kVFrameMaxPicture + 1, false}, Case{0, true}}) {
    std::vector<uint8_t> pic(c.bytes, 0x5a);
    EXPECT_EQ(writer.WriteTo(c.bytes == 0 ? 9 : 1, 3840, 2160, pic), c.ok) << c.bytes;
  }
  const VFrameSlotHeader h = VFrameShmLoadHeader(reader.view());
  EXPECT_EQ(h.length, 0u) << "the empty picture was written last";
  EXPECT_EQ(h.frameidx, 9u);
  EXPECT_EQ(reader.view()[kVFramePictureOffset + kVFrameMaxPicture - 1], 0x5a);
}

TEST_F(ShmTest, TwoWritesWithoutReaderLeaveTheNewestAndOneSignal) {
  ShareMemVFrame writer(shmName_, eventName_);
  VELK::sSubSystem::CAutoEvent event(eventName_, FALSE, false);
  ASSERT_TRUE(event.IsValid());
  ASSERT_TRUE(writer.WriteTo(1, 4, 2, std::vector<uint8_t>(12, 1)));
  ASSERT_TRUE(writer.WriteTo(2, 70000, 6, std::vector<uint8_t>(630000, 2)));

  ReaderView reader(shmName_);
  ASSERT_NE(reader.view(), nullptr);
  const uint32_t seq = VFrameShmReadBegin(reader.view());
  const VFrameSlotHeader h = VFrameShmLoadHeader(reader.view());
  EXPECT_EQ(h.frameidx, 2u);
  EXPECT_EQ(h.width, 70000u & 0xffff) << "width stored as its low 16 bits";
  EXPECT_EQ(h.height, 6u);
  EXPECT_EQ(h.length, 630000u);
  EXPECT_EQ(reader.view()[kVFramePictureOffset], 2);
  EXPECT_EQ(reader.view()[0], 0) << "slot index byte stays 0";
  EXPECT_TRUE(VFrameShmReadValid(reader.view(), seq));
  EXPECT_EQ(seq % 2, 0u);

  EXPECT_EQ(event.Wait(0), 0u);
  EXPECT_EQ(event.Wait(0), 258u) << "auto-reset: one signal for both writes";
}

TEST_F(ShmTest, StaleSmallerBlockIsResized) {
  const int fd = shm_open(("/" + shmName_).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);

  ShareMemVFrame writer(shmName_, eventName_);
  ASSERT_TRUE(writer.IsMapped());
  // Writing to the far end of the block would fault on a short mapping.
  EXPECT_TRUE(writer.WriteTo(5, 3840, 2160, std::vector<uint8_t>(kVFrameMaxPicture, 7)));
  ReaderView reader(shmName_);
  EXPECT_EQ(reader.size(), kVFrameBlockSize);
}

// A block of our own left with holes (sized, never written all over: by an
// older writer, or one that ended before it reserved the block) has every
// page reserved before the writer uses it, as a block it grows has: a write
// into a hole of a full /dev/shm would end the writer with SIGBUS.
TEST_F(ShmTest, BlockLeftWithHolesIsReserved) {
  for (const size_t leftBehind : {size_t{4096}, size_t{kVFrameBlockSize}}) {
    SCOPED_TRACE(leftBehind);
    const std::string path = "/" + shmName_;
    shm_unlink(path.c_str());
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(leftBehind)), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_blocks, 0) << "sized only";
    const ino_t inode = st.st_ino;
    {
      ShareMemVFrame writer(shmName_, eventName_);
      ASSERT_TRUE(writer.IsMapped());
      ASSERT_EQ(fstat(fd, &st), 0);
      EXPECT_EQ(st.st_ino, inode) << "ours and owner-only: kept";
      EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kVFrameBlockSize) << "every page reserved";
    }
    close(fd);
  }
}

// Runs `fn` in a child process as nobody (uid and gid 65534), its standard
// error going to `errFile`; the child's exit code (-1 when it did not end).
int AsNobody(const std::string& errFile, const std::function<int()>& fn) {
  const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(err, 2) < 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
    _exit(fn());
  }
  close(err);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// The camera picture is for the desktop user's own programs only: the block
// is owner-only whether the writer makes it or finds one left behind. One
// that another user made, or that was open to others, may be mapped by a
// process that keeps reading through its mapping whatever its mode becomes:
// such a block is replaced by a new one, and the old mapping sees no more
// pictures. So is a block with a second name (a hard link): the pictures
// would be written into whatever file that name is.
TEST_F(ShmTest, BlockIsOwnerOnly) {
  struct Case {
    const char* what;
    int leftBehindMode;  // -1: no block before the writer starts
    bool otherUser;      // made by nobody (needs root)
    bool secondName;     // the block is also another file of ours
    const char* said;    // what the writer says of the block found (nullptr: nothing)
  };
  const bool root = geteuid() == 0;
  velk_test::TempDir run("velk_shm");
  const std::string otherFile = "/dev/shm/" + shmName_ + "_other";
  for (const Case& c :
       {Case{"new block", -1, false, false, nullptr},
        Case{"block left open to every user", 0666, false, false, "mode 0666 lets group or others in, made anew"},
        Case{"our block open to the group", 0640, false, false, "mode 0640 lets group or others in, made anew"},
        Case{"block another user made, owner-only", 0600, true, false,
             "owned by uid 65534 (mode 0600), not by uid 0, made anew"},
        Case{"block another user made, open to every user", 0666, true, false,
             "owned by uid 65534 (mode 0666), not by uid 0, made anew"},
        Case{"our owner-only block, also another file's name", 0600, false, true, "has 2 links, not 1, made anew"}}) {
    SCOPED_TRACE(c.what);
    if (c.otherUser && !root) continue;  // reported as skipped below
    const std::string path = "/" + shmName_;
    shm_unlink(path.c_str());
    unlink(otherFile.c_str());
    const uint8_t* oldView = nullptr;
    ino_t oldInode = 0;
    if (c.leftBehindMode >= 0) {
      auto make = [&] {
        const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        const bool ok = fd >= 0 && fchmod(fd, static_cast<mode_t>(c.leftBehindMode)) == 0 &&
                        ftruncate(fd, kVFrameBlockSize) == 0;
        if (fd >= 0) close(fd);
        return ok ? 0 : 1;
      };
      if (c.otherUser)
        ASSERT_EQ(AsNobody(run / "stderr", make), 0);
      else
        ASSERT_EQ(make(), 0);
      if (c.secondName) {
        ASSERT_EQ(link(("/dev/shm" + path).c_str(), otherFile.c_str()), 0);
      }
      // A reader that mapped the block as it was left.
      const int fd = shm_open(path.c_str(), O_RDONLY, 0);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      oldInode = st.st_ino;
      void* v = mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      ASSERT_NE(v, MAP_FAILED);
      oldView = static_cast<const uint8_t*>(v);
    }
    {
      ::testing::internal::CaptureStderr();
      ShareMemVFrame writer(shmName_, eventName_);
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (c.said)
        EXPECT_EQ(CountLines(err, "memory " + shmName_ + ": block " + path + " " + c.said), 1u) << err;
      else
        EXPECT_EQ(CountLines(err, "memory "), 0u) << err;
      ASSERT_TRUE(writer.IsMapped());
      ASSERT_TRUE(writer.WriteTo(77, 4, 2, std::vector<uint8_t>(12, 9)));
      const int fd = shm_open(path.c_str(), O_RDONLY, 0);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      close(fd);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      ReaderView reader(shmName_);
      ASSERT_NE(reader.view(), nullptr);
      EXPECT_EQ(VFrameShmLoadHeader(reader.view()).frameidx, 77u);
      if (oldView) {
        EXPECT_NE(st.st_ino, oldInode) << "made anew";
        EXPECT_EQ(VFrameShmLoadHeader(oldView).frameidx, 0u) << "the old mapping sees no picture";
        EXPECT_EQ(oldView[kVFramePictureOffset], 0);
      }
    }
    if (oldView) munmap(const_cast<uint8_t*>(oldView), kVFrameBlockSize);
    if (c.secondName) {
      // The other file keeps its name and its content.
      struct stat st {};
      ASSERT_EQ(stat(otherFile.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, oldInode);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(velk_test::ReadFile(otherFile), std::string(kVFrameBlockSize, '\0'));
      unlink(otherFile.c_str());
    }
  }
  // A block of our own that is owner-only already is kept, with its picture.
  {
    ShareMemVFrame first(shmName_, eventName_);
    ASSERT_TRUE(first.WriteTo(5, 4, 2, std::vector<uint8_t>(12, 5)));
  }
  ShareMemVFrame again(shmName_, eventName_);
  ReaderView reader(shmName_);
  ASSERT_NE(reader.view(), nullptr);
  EXPECT_EQ(VFrameShmLoadHeader(reader.view()).frameidx, 5u);
  if (!root) VELK_SKIP_OR_FAIL("the cases of another user's block need root to act as that user (nobody)");
}

// An ordinary user cannot remove another user's block: it is not used, one
// line says so, and the pictures that follow are not logged one by one.
TEST_F(ShmTest, AnotherUsersBlockThatCannotGoIsNotUsed) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as an ordinary user (nobody)");
  const std::string path = "/" + shmName_;
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  ASSERT_EQ(ftruncate(fd, kVFrameBlockSize), 0);
  close(fd);

  velk_test::TempDir run("velk_shm");
  ASSERT_EQ(chown(run.path().c_str(), 65534, 65534), 0);
  const int runFd = open(run.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(runFd, 0);
  const std::string errFile = run / "stderr";
  const int code = AsNobody(errFile, [&] {
    // The writer's event lives in a runtime folder of nobody's own.
    if (fchdir(runFd) != 0) return 2;
    VELK::sLog::Flags().encrypt = false;  // plain lines, whatever the environment says
    setenv("XDG_RUNTIME_DIR", ".", 1);
    ShareMemVFrame writer(shmName_, eventName_);
    if (writer.IsMapped()) return 3;
    for (int i = 0; i < 50; ++i)
      if (writer.WriteTo(i, 4, 2, std::vector<uint8_t>(12, 1))) return 4;
    return 0;
  });
  close(runFd);
  ASSERT_EQ(code, 0);
  const std::string err = velk_test::ReadFile(errFile);
  EXPECT_EQ(CountLines(err, "memory create fail:"), 1u) << err;
  EXPECT_EQ(CountLines(err, "memory create fail:" + std::to_string(EPERM)), 1u) << "the removal's error: " << err;
  EXPECT_EQ(CountLines(err, "name:" + shmName_ + ", block " + path + " owned by uid 0 (mode 0644)"), 1u) << err;
  EXPECT_EQ(CountLines(err, "cannot be made anew"), 1u) << err;
  EXPECT_EQ(CountLines(err, "memory OpenView fail:2"), 1u) << "50 pictures, one line:\n" << err;

  // The block stays as it was.
  struct stat st {};
  const int check = shm_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(check, 0);
  ASSERT_EQ(fstat(check, &st), 0);
  close(check);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A folder at the block's name (made to keep the picture from being
// published, or left by mistake) is said to be one, with its owner; an
// empty one that the writer's user may remove goes, and the block is made
// in its place. In the sticky folder of the blocks only the folder's owner
// or root may remove it, and what is in it is not the writer's to delete.
TEST_F(ShmTest, FolderAtTheBlocksNameTable) {
  struct Case {
    const char* what;
    bool folderOfNobody;  // else of this process's user
    bool fileInside;
    bool writerIsNobody;  // else this process
    int removeError;      // 0: the folder goes and the block is made
  };
  const bool root = geteuid() == 0;
  const std::string folder = "/dev/shm/" + shmName_;
  for (const Case& c : {Case{"another user's empty folder", true, false, false, 0},
                        Case{"an empty folder of our own", false, false, false, 0},
                        Case{"another user's folder with a file in it", true, true, false, ENOTEMPTY},
                        Case{"root's empty folder, the writer an ordinary user", false, false, true, EPERM}}) {
    SCOPED_TRACE(c.what);
    if ((c.folderOfNobody || c.writerIsNobody) && !root) continue;  // reported as skipped below
    velk_test::TempDir run("velk_shm");
    auto make = [&] {
      return mkdir(folder.c_str(), 0700) == 0 && (!c.fileInside || close(creat((folder + "/x").c_str(), 0600)) == 0)
                 ? 0
                 : 1;
    };
    ASSERT_EQ(c.folderOfNobody ? AsNobody(run / "stderr", make) : make(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    const uid_t owner = st.st_uid;

    // The writer, and what it said.
    bool mapped = false;
    std::string err;
    if (c.writerIsNobody) {
      ASSERT_EQ(chown(run.path().c_str(), 65534, 65534), 0);
      const int runFd = open(run.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(runFd, 0);
      const int code = AsNobody(run / "writer", [&] {
        // The writer's event lives in a runtime folder of nobody's own.
        if (fchdir(runFd) != 0) return 2;
        VELK::sLog::Flags().encrypt = false;
        setenv("XDG_RUNTIME_DIR", ".", 1);
        ShareMemVFrame writer(shmName_, eventName_);
        return writer.IsMapped() ? 10 : 11;
      });
      close(runFd);
      ASSERT_TRUE(code == 10 || code == 11) << code;
      mapped = code == 10;
      err = velk_test::ReadFile(run / "writer");
    } else {
      ::testing::internal::CaptureStderr();
      {
        ShareMemVFrame writer(shmName_, eventName_);
        mapped = writer.IsMapped() && writer.WriteTo(3, 4, 2, std::vector<uint8_t>(12, 3));
      }
      err = ::testing::internal::GetCapturedStderr();
    }

    const std::string found = "block /" + shmName_ + " a folder, not a file, owned by uid " + std::to_string(owner);
    st = {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    if (c.removeError == 0) {
      EXPECT_TRUE(mapped);
      EXPECT_EQ(CountLines(err, "memory " + shmName_ + ": " + found + ", made anew"), 1u) << err;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the block in the folder's place";
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(mapped);
      EXPECT_EQ(CountLines(err, "memory create fail:" + std::to_string(c.removeError) + " name:" + shmName_ + ", " +
                                    found + ", cannot be made anew: " + std::strerror(c.removeError) +
                                    "; no picture is published"),
                1u)
          << err;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the folder stays";
      EXPECT_EQ(st.st_uid, owner);
      if (c.fileInside) {
        EXPECT_EQ(access((folder + "/x").c_str(), F_OK), 0) << "what is in it stays";
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  if (!root) VELK_SKIP_OR_FAIL("the cases of another user's folder need root to act as that user (nobody)");
}

// The event's state file lies in the named objects' folder: where it cannot
// be made when the writer starts, a picture is written but not announced,
// and the write counts as failed. The event is made again with a later
// picture (at most once a second; one line for all the tries), and from
// then on a reader is woken.
TEST_F(ShmTest, EventThatCouldNotBeMadeIsMadeWithALaterPicture) {
  velk_test::TempDir run("velk_shm");
  const std::string global = run / "global";
  velk_test::WriteFile(global, "a file where the folder of the names belongs");
  const char* savedGlobal = getenv("VELK_GLOBAL_RUNTIME_DIR");
  const std::string saved = savedGlobal ? savedGlobal : "";
  setenv("VELK_GLOBAL_RUNTIME_DIR", global.c_str(), 1);
  const std::string event = "Global\\" + eventName_;
  ::testing::internal::CaptureStderr();
  {
    ShareMemVFrame writer(shmName_, event);
    ASSERT_TRUE(writer.IsMapped());
    for (uint32_t i = 1; i <= 3; ++i) {
      EXPECT_FALSE(writer.WriteTo(i, 4, 2, std::vector<uint8_t>(12, 1))) << "not announced: " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a try again now and then
    }
    ReaderView reader(shmName_);
    ASSERT_NE(reader.view(), nullptr);
    EXPECT_EQ(VFrameShmLoadHeader(reader.view()).frameidx, 3u) << "written all the same";

    ASSERT_EQ(unlink(global.c_str()), 0);  // room for the event now
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(writer.WriteTo(4, 4, 2, std::vector<uint8_t>(12, 1)));
    VELK::sSubSystem::CAutoEvent opened(event, FALSE, false);
    ASSERT_TRUE(opened.IsValid());
    EXPECT_TRUE(writer.WriteTo(5, 4, 2, std::vector<uint8_t>(12, 1)));
    EXPECT_EQ(opened.Wait(0), 0u) << "the reader is woken";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (saved.empty())
    unsetenv("VELK_GLOBAL_RUNTIME_DIR");
  else
    setenv("VELK_GLOBAL_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(CountLines(err, "memory event create fail name:" + event + "; no picture is announced"), 1u) << err;
  EXPECT_EQ(CountLines(err, "event " + event + " not available: named objects folder " + global +
                                " refused: not a folder"),
            1u)
      << err;
  EXPECT_EQ(CountLines(err, "memory event " + event + " made, pictures are announced"), 1u) << err;
}

// Any user may put a FIFO at the block's name, and an open of a FIFO for
// reading waits until someone opens it for writing. The writer opens the
// name without waiting, also where fs.protected_fifos refuses its first
// open (another user's FIFO in a sticky folder) and its second one reads:
// it says what it found, makes the block anew and publishes.
TEST_F(ShmTest, FifoAtTheBlocksNameHoldsNobody) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody) and to set fs.protected_fifos");
  const std::string fifo = "/dev/shm/" + shmName_;
  const int before = velk_test::ProtectedFifos::Read();
  velk_test::TempDir run("velk_shm");
  for (const int protectedFifos : {0, 1}) {
    SCOPED_TRACE("fs.protected_fifos " + std::to_string(protectedFifos));
    shm_unlink(("/" + shmName_).c_str());
    ASSERT_EQ(AsNobody(run / "stderr", [&] { return mkfifo(fifo.c_str(), 0666) == 0 ? 0 : 1; }), 0);
    std::unique_ptr<ShareMemVFrame> writer;
    std::string err;
    bool alone = false;
    {
      velk_test::ProtectedFifos setting;
      if (!setting.error().empty() || !setting.Set(protectedFifos))
        VELK_SKIP_OR_FAIL("fs.protected_fifos cannot be set here: " + setting.error());
      ::testing::internal::CaptureStderr();
      alone = velk_test::ReturnsWithoutTheFifo(
          fifo, [&] { writer = std::make_unique<ShareMemVFrame>(shmName_, eventName_); });
      err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(setting.Restore());
    }
    EXPECT_EQ(velk_test::ProtectedFifos::Read(), before) << "the system's setting is put back";
    EXPECT_TRUE(alone) << "the writer waited in the FIFO's open until the test opened its other end";
    EXPECT_EQ(CountLines(err, "memory " + shmName_ + ": block /" + shmName_ +
                                  " a FIFO, not a shared-memory block, owned by uid 65534, made anew"),
              1u)
        << err;
    ASSERT_TRUE(writer && writer->IsMapped());
    EXPECT_TRUE(writer->WriteTo(11, 4, 2, std::vector<uint8_t>(12, 4)));
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a block in the FIFO's place";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ReaderView reader(shmName_);
    ASSERT_NE(reader.view(), nullptr);
    EXPECT_EQ(VFrameShmLoadHeader(reader.view()).frameidx, 11u);
  }
}

TEST_F(ShmTest, ReaderNeverAcceptsATornPicture) {
  ShareMemVFrame writer(shmName_, eventName_);
  ReaderView reader(shmName_);
  ASSERT_NE(reader.view(), nullptr);
  static constexpr size_t kSize = 1 << 20;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    // Every picture is filled with one byte value, so a mixed copy shows.
    for (uint32_t i = 1; i <= 400; ++i) {
      writer.WriteWith(i, 1024, 683, kSize, [i](uint8_t* dst) {
        std::memset(dst, static_cast<int>(i & 0xff), kSize);
        return true;
      });
    }
    done = true;
  });
  std::vector<uint8_t> copy(kSize);
  int accepted = 0, rejected = 0;
  // One more pass after the producer is done: on a busy machine it may
  // finish before the reader looks at all, and the last picture is whole.
  for (bool last = false; !last;) {
    last = done;
    const uint32_t s = VFrameShmReadBegin(reader.view());
    const VFrameSlotHeader h = VFrameShmLoadHeader(reader.view());
    if (h.length != kSize) continue;
    std::memcpy(copy.data(), VFrameShmPicture(reader.view()), kSize);
    if (!VFrameShmReadValid(reader.view(), s)) {
      ++rejected;
      continue;
    }
    ++accepted;
    const uint8_t want = static_cast<uint8_t>(h.frameidx & 0xff);
    ASSERT_EQ(copy.front(), want);
    ASSERT_EQ(copy.back(), want);
    ASSERT_EQ(std::memcmp(copy.data(), copy.data() + 1, kSize - 1), 0) << "torn picture accepted";
  }
  producer.join();
  EXPECT_GT(accepted + rejected, 0);
}

}  // namespace

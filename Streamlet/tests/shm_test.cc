// The shared-memory frame writer against a reader that maps the block the
// way a display does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/include/VFrameShm.h"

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
  void TearDown() override { shm_unlink(("/" + shmName_).c_str()); }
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

// The camera picture is for the desktop user's own programs only: the block
// is owner-only whether the writer makes it or finds one left open to all.
TEST_F(ShmTest, BlockIsOwnerOnly) {
  struct Case {
    const char* what;
    int leftBehindMode;  // -1: no block before the writer starts
  };
  for (const Case& c : {Case{"new block", -1}, Case{"block left open to every user", 0666}}) {
    shm_unlink(("/" + shmName_).c_str());
    if (c.leftBehindMode >= 0) {
      const int fd = shm_open(("/" + shmName_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << c.what;
      ASSERT_EQ(fchmod(fd, static_cast<mode_t>(c.leftBehindMode)), 0);
      close(fd);
    }
    ShareMemVFrame writer(shmName_, eventName_);
    ASSERT_TRUE(writer.IsMapped()) << c.what;
    const int fd = shm_open(("/" + shmName_).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << c.what;
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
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
  while (!done) {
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

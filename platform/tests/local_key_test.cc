// The user's local key: made, read, replaced and removed in the private
// runtime folder, never through a link and never from a folder or file that
// is not ours alone; read only while its maker holds it.
#include "platform/local_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "VELKLog/tests/test_util.h"
#include "platform/tests/local_key_holder.h"

namespace {

namespace fs = std::filesystem;

class LocalKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    folder_ = dir_.path() + "/velk-objects";
  }
  void TearDown() override {
    for (int fd : held_) close(fd);
  }
  // MakeLocalKey, its held descriptor closed at the end of the test.
  bool Make(const std::string& name, platform::LocalKey* key, std::string* error, std::string* path = nullptr) {
    int held = -1;
    const bool made = platform::MakeLocalKey(name, key, &held, error, path);
    EXPECT_EQ(made, held >= 0);
    if (held >= 0) held_.push_back(held);
    return made;
  }
  static std::string Hex(const platform::LocalKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) out += {digits[b >> 4], digits[b & 15]};
    return out;
  }
  testutil::TempDir dir_;
  std::string folder_;
  std::vector<int> held_;
};

TEST_F(LocalKeyTest, MadeReadReplacedAndRemoved) {
  platform::LocalKey first, second, read;
  std::string error, path;
  ASSERT_TRUE(Make("relay.key", &first, &error, &path)) << error;
  EXPECT_EQ(path, folder_ + "/relay.key");
  struct stat st {};
  ASSERT_EQ(lstat((folder_ + "/relay.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(platform::kLocalKeySize));
  ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
  EXPECT_EQ(read, first);

  // A new key replaces the old one; no temporary file stays.
  ASSERT_TRUE(Make("relay.key", &second, &error)) << error;
  EXPECT_NE(second, first);
  ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
  EXPECT_EQ(read, second);
  EXPECT_EQ(testutil::List(folder_), std::vector<std::string>{"relay.key"});

  // Only the holder of the key in the file removes it.
  platform::RemoveLocalKey(path, first);
  EXPECT_TRUE(fs::exists(folder_ + "/relay.key"));
  platform::RemoveLocalKey(path, second);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/relay.key")));
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &read, &error));
  EXPECT_NE(error.find("relay.key cannot be read: No such file or directory"), std::string::npos) << error;
}

// A link at the key's name is replaced, never written through, and never
// read.
TEST_F(LocalKeyTest, ALinkAtTheNameIsReplacedNotFollowed) {
  platform::LocalKey key, read;
  std::string error;
  ASSERT_TRUE(Make("other.key", &key, &error)) << error;  // makes the folder
  const std::string target = dir_.path() + "/target";
  testutil::WriteFile(target, std::string(platform::kLocalKeySize, 'T'));
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), (folder_ + "/relay.key").c_str()), 0);
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &read, &error));
  EXPECT_NE(error.find("refused: a link"), std::string::npos) << error;

  ASSERT_TRUE(Make("relay.key", &key, &error)) << error;
  EXPECT_FALSE(fs::is_symlink(folder_ + "/relay.key"));
  EXPECT_EQ(testutil::ReadFile(target), std::string(platform::kLocalKeySize, 'T'));
  ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
  EXPECT_EQ(read, key);
}

// A folder that is not ours alone is refused as the named objects refuse
// it; nothing is made in it.
TEST_F(LocalKeyTest, AnOpenFolderIsRefused) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  platform::LocalKey key;
  std::string error;
  EXPECT_FALSE(Make("relay.key", &key, &error));
  EXPECT_NE(error.find("named objects folder " + folder_ + " refused: mode 0755"), std::string::npos) << error;
  EXPECT_TRUE(testutil::List(folder_).empty());
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &key, &error));
}

// A key file is read only while its maker holds it: once the maker is
// gone (SIGKILL, nothing of its own ran) or let go of it, the file is
// stale and refused, and a maker that ends normally removes it.
TEST_F(LocalKeyTest, ReadOnlyWhileItsMakerHoldsIt) {
  platform::LocalKey read;
  std::string error;
  {
    velk_test::LocalKeyHolder holder;
    ASSERT_TRUE(holder.Start(LOCAL_KEY_HOLDER_EXE, "relay.key")) << holder.key();
    ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
    EXPECT_EQ(Hex(read), holder.key());
    holder.Kill();
  }
  EXPECT_TRUE(fs::exists(folder_ + "/relay.key"));
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &read, &error));
  EXPECT_EQ(error, "key file " + folder_ + "/relay.key is stale: no process holds it");
  // The look took no lock that stays: a new maker replaces the file and is
  // read.
  {
    velk_test::LocalKeyHolder holder;
    ASSERT_TRUE(holder.Start(LOCAL_KEY_HOLDER_EXE, "relay.key")) << holder.key();
    ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
    EXPECT_EQ(Hex(read), holder.key());
    EXPECT_EQ(holder.End(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/relay.key")));

  // In this process: the file is stale as soon as the held descriptor is
  // closed.
  platform::LocalKey key;
  int held = -1;
  ASSERT_TRUE(platform::MakeLocalKey("relay.key", &key, &held, &error)) << error;
  ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
  close(held);
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &read, &error));
  EXPECT_NE(error.find("is stale: no process holds it"), std::string::npos) << error;
  // Its maker's removal goes by the key, held or not.
  platform::RemoveLocalKey(folder_ + "/relay.key", key);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/relay.key")));
}

// A maker that replaces its key over and over, letting go of each old one
// only after the new one has its name: a reader never finds a file that no
// one holds, nor one cut short.
TEST_F(LocalKeyTest, AReplacedKeyIsNeverSeenUnheld) {
  platform::LocalKey key;
  std::string error;
  int held = -1;
  ASSERT_TRUE(platform::MakeLocalKey("relay.key", &key, &held, &error)) << error;
  std::atomic<bool> done{false};
  std::string maker_error;
  std::thread maker([&] {
    for (int i = 0; i < 2000 && maker_error.empty(); ++i) {
      platform::LocalKey next;
      int next_held = -1;
      if (!platform::MakeLocalKey("relay.key", &next, &next_held, &maker_error)) break;
      close(held);
      held = next_held;
    }
    done = true;
  });
  int reads = 0;
  std::string first_failure;
  while (!done.load() || reads == 0) {
    platform::LocalKey read;
    std::string why;
    if (!platform::ReadLocalKey("relay.key", &read, &why) && first_failure.empty()) first_failure = why;
    ++reads;
  }
  maker.join();
  close(held);
  EXPECT_TRUE(maker_error.empty()) << maker_error;
  EXPECT_TRUE(first_failure.empty()) << first_failure << " (after " << reads << " reads)";
}

TEST(SameBytes, EveryPlaceCounts) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const struct {
    uint8_t b[4];
    bool same;
  } cases[] = {{{1, 2, 3, 4}, true}, {{0, 2, 3, 4}, false}, {{1, 2, 3, 5}, false}, {{1, 3, 3, 4}, false}};
  for (const auto& c : cases) EXPECT_EQ(platform::SameBytes(a, c.b, 4), c.same);
  EXPECT_TRUE(platform::SameBytes(a, cases[1].b, 0));
}

}  // namespace

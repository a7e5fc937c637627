// The user's local key: made, read, replaced and removed in the private
// runtime folder, never through a link and never from a folder or file that
// is not ours alone.
#include "platform/local_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "VELKLog/tests/test_util.h"

namespace {

namespace fs = std::filesystem;

class LocalKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    folder_ = dir_.path() + "/velk-objects";
  }
  testutil::TempDir dir_;
  std::string folder_;
};

TEST_F(LocalKeyTest, MadeReadReplacedAndRemoved) {
  platform::LocalKey first, second, read;
  std::string error, path;
  ASSERT_TRUE(platform::MakeLocalKey("relay.key", &first, &error, &path)) << error;
  EXPECT_EQ(path, folder_ + "/relay.key");
  struct stat st {};
  ASSERT_EQ(lstat((folder_ + "/relay.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(platform::kLocalKeySize));
  ASSERT_TRUE(platform::ReadLocalKey("relay.key", &read, &error)) << error;
  EXPECT_EQ(read, first);

  // A new key replaces the old one; no temporary file stays.
  ASSERT_TRUE(platform::MakeLocalKey("relay.key", &second, &error)) << error;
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
  ASSERT_TRUE(platform::MakeLocalKey("other.key", &key, &error)) << error;  // makes the folder
  const std::string target = dir_.path() + "/target";
  testutil::WriteFile(target, std::string(platform::kLocalKeySize, 'T'));
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), (folder_ + "/relay.key").c_str()), 0);
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &read, &error));
  EXPECT_NE(error.find("refused: a link"), std::string::npos) << error;

  ASSERT_TRUE(platform::MakeLocalKey("relay.key", &key, &error)) << error;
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
  EXPECT_FALSE(platform::MakeLocalKey("relay.key", &key, &error));
  EXPECT_NE(error.find("named objects folder " + folder_ + " refused: mode 0755"), std::string::npos) << error;
  EXPECT_TRUE(testutil::List(folder_).empty());
  EXPECT_FALSE(platform::ReadLocalKey("relay.key", &key, &error));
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

// The version note that velk_version_info() compiles in, read back.
#include "platform/version_note.h"

#include <gtest/gtest.h>

#include "VELKLog/tests/test_util.h"
#include "platform/paths.h"

namespace {

// The test reads its own executable, so the expected numbers and strings are the ones built into
// this binary. ReadVersionNote and ReadFixedVersion must report the same two version quads.
TEST(VersionNote, ReadsNumbersAndStringsBack) {
  const std::string self = platform::paths::ExecutablePath();
  std::string error;
  auto note = platform::ReadVersionNote(self, &error);
  ASSERT_TRUE(note) << error;
  // 65535 is the largest value a uint16_t field can hold, so this checks that the top of the range
  // comes back whole.
  EXPECT_EQ(platform::VersionToString(note->file_version), "9.8.7.65535");
  EXPECT_EQ(platform::VersionToString(note->product_version), "5.4.0.0");
  const std::map<std::string, std::string> expect = {
      {"CompanyName", "Velk"},
      {"ProductName", "Panelhost"},
      {"OriginalFilename", "velk_version_note_test"},
      {"ProductVersion", "5.4"},
      {"LegalCopyright", "Copyright (C) Velk"},
      {"FileDescription", "with | bar and \"quotes\""},
      {"FileVersion", "9.8.7.65535"},
      {"InternalName", "velk_version_note_test"},
  };
  EXPECT_EQ(note->strings, expect);
  std::array<uint16_t, 4> f{}, p{};
  ASSERT_TRUE(platform::ReadFixedVersion(self, &f, &p));
  EXPECT_EQ(f, (std::array<uint16_t, 4>{9, 8, 7, 65535}));
  EXPECT_EQ(p, (std::array<uint16_t, 4>{5, 4, 0, 0}));
}

// Each case expects an exact error text: an executable without the note, a file that is not ELF,
// and a path that does not exist. ReadFixedVersion is called with null outputs and must still
// return false.
TEST(VersionNote, FilesWithoutNote) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "text", "not a binary");
  const struct {
    std::string path, error;
  } cases[] = {
      {"/bin/sh", "no version note"},
      {dir / "text", "not an ELF file"},
      {dir / "missing", "cannot open file"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(platform::ReadVersionNote(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(platform::ReadFixedVersion(c.path, nullptr, nullptr));
  }
}

}  // namespace

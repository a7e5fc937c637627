// Raw dumps of received frames into the folders beside the executable.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/LibVDecoder/src/VStreamDecoderCore.h"
#include "Streamlet/tests/test_streams.h"

namespace fs = std::filesystem;

namespace {

// Sorted so that the checks below can index by name, as "h264_…" sorts before "netframe_…"; a
// folder that does not exist gives an empty list.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Read(const fs::path& p) {
  std::string s;
  streampeer::ReadFile(p.string(), s);
  return s;
}

TEST(RawDump, FoldersBesideTheExecutable) {
  // /proc/self/exe links to the running test binary, so its parent is the folder the dumps are
  // expected in.
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path plain = exeDir / "raw-avfile", withLength = exeDir / "raw-lenavfile";
  // Leftovers from an earlier run are removed, so the file counts below see only this run's dumps.
  fs::remove_all(plain);
  fs::remove_all(withLength);

  streamtest::StreamParams params;
  params.frames = 6;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 6u);
  // The process id keeps this block's name apart from that of a test binary running at the same
  // time.
  const std::string name = "velk_test_dump_" + std::to_string(getpid());
  ShareMemVFrame shm(name, name + "_ev");
  VStreamDecoderCore core(shm, [] { return 0; });
  // The stamp is the suffix of every dump file name checked below.
  core.SetStartStamp("stamp");

  // Neither folder: nothing is written.
  core.DecodeFrame(0, units[0].bytes);
  core.DecodeFrame(1, units[1].bytes);

  // Only "raw-lenavfile": every record carries its 4-byte length, both the
  // received frames and the published ones.
  fs::create_directory(withLength);
  core.DecodeFrame(2, units[2].bytes);
  core.DecodeFrame(3, units[3].bytes);
  auto files = Files(withLength);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "h264_320x240_stamp");
  EXPECT_EQ(files[1].filename(), "netframe_stamp");
  std::string expected;
  for (int i : {2, 3}) {
    const uint32_t n = static_cast<uint32_t>(units[i].bytes.size());
    // The length goes first, low byte first: n = 0x0102 gives the bytes 02 01 00 00.
    const char le[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 24)};
    expected += std::string(le, 4) + units[i].bytes;
  }
  // Both files hold the same records, because the frames were written unchanged.
  EXPECT_EQ(Read(files[0]), expected);
  EXPECT_EQ(Read(files[1]), expected);

  // Both folders: files go into "raw-avfile", still with lengths.
  fs::create_directory(plain);
  core.DecodeFrame(4, units[4].bytes);
  files = Files(plain);
  ASSERT_EQ(files.size(), 2u);
  const uint32_t n = static_cast<uint32_t>(units[4].bytes.size());
  // files[1] sorts as netframe_stamp and holds only frame 4: its 4-byte length plus n bytes.
  EXPECT_EQ(Read(files[1]).size(), 4 + n);

  // Only "raw-avfile": bare frames.
  fs::remove_all(withLength);
  fs::remove_all(plain);
  fs::create_directory(plain);
  core.DecodeFrame(5, units[5].bytes);
  EXPECT_EQ(Read(plain / "netframe_stamp"), units[5].bytes);

  fs::remove_all(plain);
  // The block's name is unlinked so that it does not outlive the test.
  shm_unlink(("/" + name).c_str());
}

}  // namespace

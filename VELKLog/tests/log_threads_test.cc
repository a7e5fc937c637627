// Several threads logging into one module's files while they rotate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "VELKLog/tests/test_util.h"

namespace {

// Nothing here is shared with other tests: the state, run, logs and backup folders all live in
// this test's own TempDir, which is removed at the end.
TEST(LogThreads, ConcurrentLinesStayWholeAcrossRotation) {
  testutil::TempDir dir;
  testutil::MakeDirs(dir / "state");
  mkdir((dir / "run").c_str(), 0700);
  const std::string logs = dir / "logs", backup = dir / "backup";
  // Four threads each log 5000 lines with an 80-letter tail, which is more than the 1 MB
  // max_log_size set below, so the run has to rotate.
  const int kThreads = 4, kLines = 5000;
  // Run from its own folder: the start-up moves logs from beside the program.
  const std::string probe = dir / "probe";
  ASSERT_EQ(system(("cp '" + std::string(PROBE_PATH) + "' '" + probe + "'").c_str()), 0);
  // The probe logs as TH into the logs folder and then runs its threads command; GLOG_encrypt=0
  // lets the files be matched as plain text here.
  auto r = testutil::Run({probe, "init", "TH", "dest", logs + "/TH", "flag", "max_log_size=1",
                          "flag", "log_backup_dir=" + backup, "threads", std::to_string(kThreads),
                          std::to_string(kLines)},
                         {{"VELK_ROOT", dir / "state"}, {"XDG_RUNTIME_DIR", dir / "run"},
                          {"GLOG_encrypt", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // regex_match must cover the whole line, so a line that is cut short, joined to another or mixed
  // with other text fails; group 1 keeps the thread and line number.
  const std::regex line(R"(\[I\] \[\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[ *\d+\] \[[^\]]+:\d+\](t\d+ \d+) p{80})");
  std::set<std::string> seen;
  size_t files = 0;
  for (const std::string& folder : {logs, backup}) {
    for (const auto& name : testutil::List(folder)) {
      ++files;
      auto lines = testutil::Lines(testutil::ReadFile(folder + "/" + name));
      ASSERT_GE(lines.size(), 3u);
      // Checking starts at the fourth line of each file.
      for (size_t i = 3; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        // Together with the count check at the end, each of the 20000 thread-and-number pairs
        // appears exactly once across both folders.
        EXPECT_TRUE(seen.insert(m[1]).second) << m[1];
      }
    }
  }
  EXPECT_GE(files, 2u);  // rotated at least once
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace

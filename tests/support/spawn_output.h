// Starting a program of the system for a test, its standard output and
// error together in one file that the test reads afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace velk_test {

// Starts `argv` in `working_dir` with its output in `out_path` (made anew,
// 0600); its pid, as SpawnProcess gives it.
inline pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::string& working_dir,
                             const std::string& out_path) {
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  velk::platform::SpawnOptions o;
  o.argv = argv;
  o.working_dir = working_dir;
  o.stdout_fd = out;
  o.stderr_fd = out;
  const pid_t pid = velk::platform::SpawnProcess(o);
  close(out);
  return pid;
}

}  // namespace velk_test

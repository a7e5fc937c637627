// Shared by the fuzz targets: quiet logging and a private scratch folder.
#pragma once

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "tests/support/test_support.h"

namespace velk_fuzz {

// Log lines are still formatted (that code runs too), but not written.
inline void QuietLogs() { FLAGS_minloglevel = google::GLOG_FATAL; }

// A folder of this process, removed when it ends normally; in memory
// (/dev/shm) when there is one, since file targets write every input.
inline const std::string& Scratch() {
  static velk_test::TempDir* dir = [] {
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    return new velk_test::TempDir("velk_fuzz");
  }();
  static struct Remover {
    ~Remover() { delete dir; }
  } remover;
  return dir->path();
}

// Stops the run with a message when an expectation on the parser's result
// does not hold (libFuzzer keeps the input as a crash).
#define FUZZ_EXPECT(cond)                                                    \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__,      \
                   __LINE__, #cond);                                         \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

}  // namespace velk_fuzz

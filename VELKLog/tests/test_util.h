// Helpers for tests that run real processes and read real files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class TempDir : public velk_test::TempDir {
 public:
  TempDir() : velk_test::TempDir("velklog") {}
};

using velk_test::ReadFile;
using velk_test::WriteFile;

// stat follows symbolic links, so a link whose target is missing counts as absent.
inline bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

inline void MakeDirs(const std::string& p) {
  // Creates each prefix that ends before a '/' and then the whole path, ignoring failures such as
  // a folder that already exists: "a/b/c" makes "a", "a/b" and "a/b/c"; starting at 1 skips a lone
  // leading '/'.
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0775);
}

// Sorted names of the entries of a folder (no "." and "..").
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Inverts the bits of every byte except '\n', so applying it twice returns the input.
inline std::string Unscramble(std::string s) {
  for (char& c : s)
    if (c != '\n') c = static_cast<char>(~static_cast<unsigned char>(c));
  return s;
}

// getline drops each '\n' and adds no empty entry after a final one: "a\n\nb\n" gives "a", "" and
// "b".
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct Result {
  int exit_code = -1;  // -1 when killed by a signal
  // Zero unless the child ended by a signal, in which case it holds that signal's number.
  int signal = 0;
  std::string out, err;
};

// A child process with its stdin, stdout and stderr on pipes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& cwd = "") {
    int in[2], out[2], err[2];
    // With close-on-exec, the original pipe ends close in the child at exec, while the copies dup2
    // places on 0, 1 and 2 stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Codes 126 and 127 mark a failed chdir and a failed execv; execv takes argv[0] as a path,
      // with no PATH search.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      // These variables are added to the inherited environment, replacing any with the same name.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    // A child that has not yet been waited for is killed, so it never outlives its Process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    CloseIn();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  pid_t pid() const { return pid_; }
  void CloseIn() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads stdout until `text` appeared (or the pipe closed); true when seen.
  bool WaitForOutput(const std::string& text) {
    while (result_.out.find(text) == std::string::npos) {
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      // The pipe closing, or a read error, gives false; whatever was already read stays in the
      // result.
      if (n <= 0) return false;
      result_.out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Collects the rest of the output and reaps the child.
  Result Wait() {
    for (;;) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // A closed stream holds -1, which poll ignores; the loop ends once both streams have reached
      // end of file.
      if (out_ < 0 && err_ < 0) break;
      if (poll(fds, 2, -1) < 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        int& fd = k == 0 ? out_ : err_;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          close(fd);
          fd = -1;
        } else {
          (k == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (!reaped_) {
      int status = 0;
      // waitpid is retried when a signal interrupts it.
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    }
    // The result includes stdout already taken by WaitForOutput; a second call returns the same
    // result.
    return result_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  Result result_;
};

inline Result Run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& cwd = "") {
  Process p(argv, env, cwd);
  // Stdin is closed first, so a child that reads it, such as the probe's hold command, sees end of
  // file at once.
  p.CloseIn();
  return p.Wait();
}

// Folder of the running test program.
inline std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A failed readlink leaves an empty string, and the result is then empty too.
  buf[n > 0 ? n : 0] = 0;
  std::string s = buf;
  return s.substr(0, s.rfind('/'));
}

}  // namespace testutil

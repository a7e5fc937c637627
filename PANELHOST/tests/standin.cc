// A stand-in for a program that Panelhost starts (the updater, a meeting
// application): appends its arguments as one JSON array line to
// "<its own path>.args", then waits until it is ended.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
  // Whoever started us may wait for its output pipes to close: let go of them.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string line = "[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ",";
    line += "\"";
    for (const char* p = argv[i]; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        line += '\\';
        line += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        line += esc;
      } else {
        line += static_cast<char>(c);
      }
    }
    line += "\"";
  }
  line += "]\n";
  const std::string record = std::string(self) + ".args";
  const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  close(fd);
  for (;;) pause();
}

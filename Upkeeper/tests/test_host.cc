// Stand-in for the host program in the updater's tests: records its process
// id in "<its own path>.pid" and waits until it is killed.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

int main() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return 1;
  {
    const std::string pidFile = std::string(path, static_cast<size_t>(n)) + ".pid";
    const std::string tmp = pidFile + ".tmp";
    std::ofstream(tmp) << getpid() << "\n";
    rename(tmp.c_str(), pidFile.c_str());
  }
  for (;;) pause();
}

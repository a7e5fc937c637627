// Makes the local key named by its argument and holds it, as a relay does:
// prints "held <key in hex>" and waits until its standard input closes,
// then removes the key and ends with 0. Tests end it with SIGKILL to leave
// a key file that no process holds.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/local_key.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <key name>\n", argv[0]);
    return 2;
  }
  platform::LocalKey key;
  int held = -1;
  std::string error, path;
  if (!platform::MakeLocalKey(argv[1], &key, &held, &error, &path)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("held ");
  for (uint8_t b : key) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  platform::RemoveLocalKey(path, key);
  close(held);
  return 0;
}

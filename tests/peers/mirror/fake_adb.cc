// A stand-in for "adb connect <address>:<port>": it connects nowhere and
// only prints what adb prints.
//
//   FAKE_ADB_RESULT  ok (default): "connected to <target>"
//                    already: adb's daemon start-up lines, then
//                             "ALREADY CONNECTED TO <target>"
//                    fail: "failed to connect to '<target>': Connection refused"
//   FAKE_ADB_LOG     when set, every call appends its arguments as one line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  if (const char* log = std::getenv("FAKE_ADB_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  if (argc < 3 || std::strcmp(argv[1], "connect") != 0) {
    std::fprintf(stderr, "fake adb: only \"connect <target>\" is known\n");
    return 1;
  }
  const char* target = argv[2];
  const char* result = std::getenv("FAKE_ADB_RESULT");
  const std::string mode = result ? result : "ok";
  if (mode == "fail") {
    std::printf("failed to connect to '%s': Connection refused\n", target);
    return 1;
  }
  if (mode == "already") {
    std::fprintf(stderr, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n");
    std::printf("ALREADY CONNECTED TO %s\n", target);
    return 0;
  }
  std::printf("connected to %s\n", target);
  return 0;
}

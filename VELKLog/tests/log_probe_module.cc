// Test shared library with its own copy of the log layer; the probe program
// loads it and hands it the commands up to the next ";".
#include "VELKLog/tests/probe_commands.h"

extern "C" __attribute__((visibility("default"))) int velk_probe_run(int argc, char** argv,
                                                                     int i) {
  return probe::Run(argc, argv, i);
}

// Test program: runs the probe commands given on its command line.
#include "VELKLog/tests/probe_commands.h"

int main(int argc, char** argv) {
  probe::Run(argc, argv, 1);
  probe::Out("done");
  return 0;
}

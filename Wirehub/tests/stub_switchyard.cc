// Stand-in Switchyard for the supervision test: waits until it is killed,
// and never outlives the process that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < 600; ++i) sleep(1);
  return 0;
}

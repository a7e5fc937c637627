// A stand-in for Panelhost and its updater, copied into a prefix under both
// names, for the run test's follow of a restarted Panelhost:
//   Panelhost (first start, no $VELK_ROOT/standin.restarted yet): notes
//     that file, starts "<folder>/Upkeeper update <its pid>", says so on
//     standard error in a line scrambled as log lines are, and exits with 3;
//   Upkeeper update <pid>: waits until its parent <pid> is gone, starts
//     "<folder>/Panelhost" and exits without waiting for it;
//   Panelhost (started again): waits for a signal.
// No core files: the test ends the second Panelhost with SIGSEGV.
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static char folder[PATH_MAX];

// Writes the line to standard error scrambled as the log lines are: every
// byte complemented, the line feed kept.
static void say_scrambled(const char* text) {
  char line[128];
  size_t n = strlen(text);
  if (n >= sizeof(line)) n = sizeof(line) - 1;
  for (size_t i = 0; i < n; ++i) line[i] = (char)~text[i];
  line[n] = '\n';
  if (write(STDERR_FILENO, line, n + 1) < 0) return;
}

static void start(const char* name, const char* arg1, const char* arg2) {
  char path[PATH_MAX + 16];
  snprintf(path, sizeof(path), "%s/%s", folder, name);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(path, path, arg1, arg2, (char*)NULL);
    _exit(127);
  }
}

int main(int argc, char** argv) {
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  char self[PATH_MAX] = {0};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0) return 1;
  char copy[PATH_MAX];
  strcpy(copy, self);
  strcpy(folder, dirname(copy));
  if (argc > 2 && strcmp(argv[1], "update") == 0) {
    const pid_t parent = (pid_t)atoi(argv[2]);
    while (getppid() == parent) usleep(50000);
    start("Panelhost", NULL, NULL);
    return 0;
  }
  const char* root = getenv("VELK_ROOT");
  if (!root) return 1;
  char marker[PATH_MAX + 32];
  snprintf(marker, sizeof(marker), "%s/standin.restarted", root);
  if (access(marker, F_OK) != 0) {
    FILE* f = fopen(marker, "w");
    if (!f) return 1;
    fclose(f);
    char pid[16];
    snprintf(pid, sizeof(pid), "%d", (int)getpid());
    start("Upkeeper", "update", pid);
    say_scrambled("stand-in: started the updater, exits with 3");
    return 3;
  }
  for (;;) pause();
}

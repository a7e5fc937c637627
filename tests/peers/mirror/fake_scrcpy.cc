// A stand-in for scrcpy: opens a small top-level X window of class
// "SDL_app" whose title holds the configured word, says which process owns
// it (_NET_WM_PID), and waits to be killed, or ends by itself on request.
//
//   FAKE_SCRCPY_TITLE      window title (default "Bar_QMT480")
//   FAKE_SCRCPY_LOG        when set, appends "<pid> <arguments>" at start
//   FAKE_SCRCPY_EXIT_FILE  when that file exists, the program ends (code 0)
// SIGTERM also ends it with code 0.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }

bool Exists(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, OnTerm);
  if (const char* log = std::getenv("FAKE_SCRCPY_LOG")) {
    std::string line = std::to_string(getpid());
    for (int i = 1; i < argc; ++i) line += " " + std::string(argv[i]);
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "fake scrcpy: no X display\n");
    return 1;
  }
  const char* titleSetting = std::getenv("FAKE_SCRCPY_TITLE");
  const std::string title = titleSetting ? titleSetting : "Bar_QMT480";
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 160, 120, 0, 0, 0x202020);
  XClassHint hint;
  hint.res_name = const_cast<char*>("scrcpy");
  hint.res_class = const_cast<char*>("SDL_app");
  XSetClassHint(d, w, &hint);
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  XSync(d, False);

  const char* exitFile = std::getenv("FAKE_SCRCPY_EXIT_FILE");
  while (!g_stop && !Exists(exitFile)) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 20);
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
  }
  XCloseDisplay(d);
  return 0;
}

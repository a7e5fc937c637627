/*
 * Implements the X11 window operations, each of which opens its own display connection through
 * XSession. For its lifetime a session holds a process-wide mutex and installs error handlers that
 * record that connection's errors in a thread-local code instead of ending the process. Operations
 * send requests and then call Ok, which syncs with the server and reports and clears any error
 * since the last check, so one failed request makes the operation return false or 0. FindWindows
 * walks the root's children and, for frames without WM_CLASS, their children. SetTopLevelAsChild
 * strips decorations, reparents and sizes the window, and puts the old hints back on failure.
 */
#include "Streamlet/LibAdb/src/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace {

constexpr size_t kMaxText = 255;  // longest title or class name looked at

// Xlib's error handlers are process-wide. While one of our operations runs,
// the errors of its own connection (a request that failed, the server
// gone) are recorded instead of ending the process; every other
// connection's errors go on to the handlers that were there before.
std::mutex g_xMutex;
// Only errors on the display that this thread's session opened are trapped. Because the mutex
// allows one session at a time, the saved previous handlers are always the ones in place before
// any session.
thread_local Display* t_trapDisplay = nullptr;
thread_local int t_lastError = 0;
XErrorHandler g_previousHandler = nullptr;
XIOErrorHandler g_previousIOHandler = nullptr;

int TrapErrors(Display* display, XErrorEvent* event) {
  if (display == t_trapDisplay) {
    t_lastError = event->error_code;
    return 0;
  }
  return g_previousHandler ? g_previousHandler(display, event) : 0;
}

// A lost server fails our connection's calls; Xlib's default would end the
// host process.
int TrapIOErrors(Display* display) {
  if (display == t_trapDisplay) {
    // -1 marks a lost connection and differs from every X error code, so Ok fails on it too.
    t_lastError = -1;
    return 0;
  }
  return g_previousIOHandler ? g_previousIOHandler(display) : 0;
}

// One connection to the display for the length of one operation.
class XSession {
 public:
  XSession() : lock_(g_xMutex) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    // With an exit handler that does nothing, Xlib returns after a fatal I/O error instead of
    // exiting once the I/O error handler has run.
    XSetIOErrorExitHandler(display_, [](Display*, void*) {}, nullptr);
    t_trapDisplay = display_;
    t_lastError = 0;
    g_previousHandler = XSetErrorHandler(TrapErrors);
    g_previousIOHandler = XSetIOErrorHandler(TrapIOErrors);
  }
  ~XSession() {
    if (!display_) return;
    // Syncs first so that errors of requests still queued are recorded while the trap is
    // installed, not passed to the previous handler after it.
    XSync(display_, False);
    XCloseDisplay(display_);
    // The handlers are restored after the display is closed; the lock is released only after this
    // body, when lock_ is destroyed.
    XSetIOErrorHandler(g_previousIOHandler);
    XSetErrorHandler(g_previousHandler);
    t_trapDisplay = nullptr;
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  // Waits until the server has handled every request so far; true when
  // none of them failed since the last check.
  bool Ok() {
    XSync(display_, False);
    const bool ok = t_lastError == 0;
    t_lastError = 0;
    return ok;
  }

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_ = nullptr;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ContainsAny(const std::string& text, const std::vector<std::string>& words) {
  // An empty word matches any text, since finding an empty string always succeeds.
  const std::string lowered = Lower(text);
  for (const auto& word : words)
    if (lowered.find(Lower(word)) != std::string::npos) return true;
  return false;
}

// An 8-bit text property, at most kMaxText bytes; empty when absent.
std::string TextProperty(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for (kMaxText + 3) / 4 longs, 64 for 255, so at most 256 bytes come back; the copy below
  // cuts them to 255.
  if (XGetWindowProperty(d, w, property, 0, (kMaxText + 3) / 4, False, type, &actualType, &format,
                         &count, &after, &data) != Success)
    return {};
  std::string text;
  // Only 8-bit data is taken; any other format gives an empty string.
  if (data && format == 8) text.assign(reinterpret_cast<const char*>(data), std::min(count, kMaxText));
  if (data) XFree(data);
  return text;
}

std::string WindowTitle(Display* d, Window w) {
  std::string title = TextProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                                   XInternAtom(d, "UTF8_STRING", False));
  // Falls back to WM_NAME of any type when _NET_WM_NAME is missing or empty.
  if (title.empty()) title = TextProperty(d, w, XA_WM_NAME, AnyPropertyType);
  return title;
}

// Both parts of WM_CLASS (instance and class name); false when it has none.
bool WindowClass(Display* d, Window w, std::string* instanceAndClass) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(d, w, &hint)) return false;
  std::string name = hint.res_name ? hint.res_name : "";
  std::string cls = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  *instanceAndClass = name.substr(0, kMaxText) + '\n' + cls.substr(0, kMaxText);
  return true;
}

std::vector<Window> Children(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  // A failed query gives an empty list.
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return out;
  out.assign(children, children + count);
  if (children) XFree(children);
  return out;
}

// The Motif window-manager hints: flags, functions, decorations, input
// mode, status.
constexpr long kMwmHintsDecorations = 1L << 1;
// Five items of format 32, which Xlib passes as longs, so the hint arrays are long.
constexpr int kMwmHintsLongs = 5;

}  // namespace

bool X11EmbeddingAvailable(std::string* reason) {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A session type of wayland in any case, or a non-empty WAYLAND_DISPLAY, counts as Wayland even
  // when an X display could be opened.
  if ((session && strcasecmp(session, "wayland") == 0) || (wayland && *wayland)) {
    *reason = "Wayland session: a window of another program cannot be embedded";
    return false;
  }
  XSession x;
  if (!x) {
    const char* name = std::getenv("DISPLAY");
    *reason = std::string("no X display (DISPLAY=") + (name ? name : "") + ")";
    return false;
  }
  return true;
}

std::vector<HWND> FindWindows(const std::vector<std::string>& classWords,
                              const std::vector<std::string>& titleWords) {
  std::vector<HWND> found;
  XSession x;
  if (!x) return found;
  Display* d = x.get();
  for (Window top : Children(d, DefaultRootWindow(d))) {
    std::string cls;
    // Under a window manager the program's window sits inside a frame.
    std::vector<Window> candidates;
    // A window with WM_CLASS is taken as the client itself. One without is treated as a frame, and
    // only its direct children are looked at.
    if (WindowClass(d, top, &cls)) {
      candidates.push_back(top);
    } else {
      candidates = Children(d, top);
    }
    for (Window w : candidates) {
      if (!WindowClass(d, w, &cls)) continue;
      // Both lists must match; an empty word list matches nothing.
      if (ContainsAny(cls, classWords) && ContainsAny(WindowTitle(d, w), titleWords))
        found.push_back(HwndOfX11Window(w));
    }
  }
  x.Ok();  // windows that went away while we looked are simply not taken
  return found;
}

uint32_t X11WindowProcessId(HWND hwnd) {
  if (!hwnd) return 0;
  XSession x;
  if (!x) return 0;
  Display* d = x.get();
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  uint32_t pid = 0;
  if (XGetWindowProperty(d, X11WindowId(hwnd), XInternAtom(d, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &actualType, &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    pid = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  // Any error during the read, such as a window that has gone, gives 0.
  return x.Ok() ? pid : 0;
}

bool X11IsWindow(HWND hwnd) {
  if (!hwnd) return false;
  XSession x;
  if (!x) return false;
  XWindowAttributes attributes;
  // Ok syncs after the query, so an error on the window makes the result false.
  return XGetWindowAttributes(x.get(), X11WindowId(hwnd), &attributes) != 0 && x.Ok();
}

bool SetTopLevelAsChild(HWND child, HWND parent) {
  if (!child || !parent) return false;
  XSession x;
  if (!x) return false;
  Display* d = x.get();
  const Window c = X11WindowId(child);
  const Window p = X11WindowId(parent);
  XWindowAttributes attributes;
  // A missing child fails here, before any property is changed.
  if (!XGetWindowAttributes(d, c, &attributes) || !x.Ok()) return false;

  // Keep the old decoration hints, then ask for none.
  const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  std::vector<long> oldHints;
  {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Only hints of format 32 and type _MOTIF_WM_HINTS are kept. Any other leaves oldHints empty,
    // which later means deleting the property rather than restoring it.
    if (XGetWindowProperty(d, c, motif, 0, kMwmHintsLongs, False, motif, &actualType, &format,
                           &count, &after, &data) == Success &&
        data && format == 32)
      oldHints.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
  }
  // Only the decorations flag is set and decorations are 0, asking the window manager for no
  // frame.
  long hints[kMwmHintsLongs] = {kMwmHintsDecorations, 0, 0, 0, 0};
  XChangeProperty(d, c, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints),
                  kMwmHintsLongs);
  if (!x.Ok()) return false;

  XReparentWindow(d, c, p, 0, 0);
  XWindowAttributes parentAttributes;
  // The first Ok catches a failed reparent. The parent's size is then read for placing the child,
  // and a failure of either restores the hints.
  if (!x.Ok() || !XGetWindowAttributes(d, p, &parentAttributes) || !x.Ok()) {
    if (oldHints.empty()) {
      XDeleteProperty(d, c, motif);
    } else {
      XChangeProperty(d, c, motif, motif, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(oldHints.data()), static_cast<int>(oldHints.size()));
    }
    x.Ok();
    return false;
  }
  // At least 1x1, because X rejects a zero width or height.
  XMoveResizeWindow(d, c, 0, 0, static_cast<unsigned>(std::max(parentAttributes.width, 1)),
                    static_cast<unsigned>(std::max(parentAttributes.height, 1)));
  // Mapped and synced before the unmap so the server handles both in order; the child is left
  // hidden, and the results of these checks do not change the returned true.
  XMapWindow(d, c);
  x.Ok();
  XUnmapWindow(d, c);
  x.Ok();
  return true;
}

bool X11ShowWindow(HWND hwnd, bool visible) {
  if (!hwnd) return false;
  XSession x;
  if (!x) return false;
  Display* d = x.get();
  XWindowAttributes attributes;
  // Checking the window first lets a missing window return false before any map request is sent.
  if (!XGetWindowAttributes(d, X11WindowId(hwnd), &attributes) || !x.Ok()) return false;
  if (visible) {
    XMapWindow(d, X11WindowId(hwnd));
  } else {
    XUnmapWindow(d, X11WindowId(hwnd));
  }
  return x.Ok();
}

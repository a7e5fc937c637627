// Top-level windows of other programs on X11: find them by class and title,
// take one into a window of ours as a hidden child, show and hide it.
//
// A window handle (HWND) is an X window id. Each operation opens its own
// connection to the display named by $DISPLAY, so any thread may call them;
// X errors (a window that has gone in the meantime) are caught and make the
// operation fail instead of ending the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

// The X window id of a handle and back.
inline unsigned long X11WindowId(HWND hwnd) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd));
}
inline HWND HwndOfX11Window(unsigned long id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

// Whether another program's window can be embedded here: false with the
// reason under Wayland (no window of one client may enter another's) and
// when no X display can be opened.
bool X11EmbeddingAvailable(std::string* reason);

// The top-level windows (children of the root window, or the client window
// inside a window manager's frame) whose title (_NET_WM_NAME, else WM_NAME)
// contains one of `titleWords` and whose WM_CLASS (instance or class part)
// contains one of `classWords`, both without regard to case; in stacking
// order, bottom first.
std::vector<HWND> FindWindows(const std::vector<std::string>& classWords,
                              const std::vector<std::string>& titleWords);

// The process that owns the window (_NET_WM_PID), 0 when it does not say.
uint32_t X11WindowProcessId(HWND hwnd);

// True when the handle names an existing window.
bool X11IsWindow(HWND hwnd);

// Makes `child` a child of `parent` without decorations, placed at (0, 0)
// with the parent's size, shown once and hidden again. False when either is
// missing or the re-parenting fails (the child's decoration hints are then
// put back).
bool SetTopLevelAsChild(HWND child, HWND parent);

// Maps (visible) or unmaps the window; false when it is not there.
bool X11ShowWindow(HWND hwnd, bool visible);

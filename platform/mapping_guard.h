// Shared mappings of files that other users may cut short.
//
// A file in the folder every user shares can be truncated by any user after
// this process mapped it; touching the part beyond the new end raises
// SIGBUS. A watched mapping survives that: the SIGBUS handler maps zero
// pages over the whole mapping (MAP_FIXED, anonymous, private), marks it
// broken and lets the faulting access run again on the zero pages. The
// owner of the mapping asks Broken() before and after each use and fails
// that use cleanly (display servers treat their clients' shared pools the
// same way).
//
// The handler (SA_SIGINFO, on the alternate stack when the thread has one)
// is installed by the first Watch and put back on top by a later Watch when
// another handler was installed over it since (a crash report handler
// installed later would otherwise see the fault first and end the process;
// up to 8 times, then it stays where it is). Until that next Watch, a cut
// in a mapping watched earlier reaches such a handler first.
// A SIGBUS outside every watched mapping goes on to the handler that was in
// place before ours: a function is called; the default action (and "ignore"
// for a fault, as the kernel does) is put back and the fault recurs, so a
// real fault still ends the process with SIGBUS and its crash report. The
// table of watched mappings is a fixed array of atomics, read by the
// handler without locks. Each copy of this code (one per shared library)
// watches its own mappings and chains to the others' handlers. The library
// holding the handler stays loaded for the life of the process.
#pragma once

#include <cstddef>

namespace platform::mapping_guard {

// Starts watching [address, address + length) (address as mmap returned
// it). Returns a slot for Broken/Unwatch, or -1 when no slot is left (128
// mappings) or the handler could not be installed: then the mapping must
// not be used.
int Watch(void* address, size_t length);

// True once a SIGBUS inside the mapping of `slot` replaced it with zero
// pages.
bool Broken(int slot);

// Stops watching; call before unmapping. -1 is ignored.
void Unwatch(int slot);

// Takes every page of the first `length` bytes of the shared-memory file
// `fd` now (posix_fallocate, again when a signal cut it short): /dev/shm
// takes a page only when it is first touched, any user can fill it, and a
// touch that finds no room ends the process with SIGBUS, where running out
// here is an error code. 0, or the errno value (ENOSPC without room).
int Reserve(int fd, size_t length);

}  // namespace platform::mapping_guard

// Ferrylink.so loaded the way Switchyard loads it, and helpers of the tests
// that use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrylink_test {

struct BridgeLibrary {
  using InitFn = int32_t (*)();
  using SendFn = int32_t (*)(int32_t, const void*, int32_t);

  // Loads the library and binds its three functions; false with a reason
  // in `error` when any is missing.
  bool Load();

  void* handle = nullptr;
  InitFn Init = nullptr;
  InitFn UnInit = nullptr;
  SendFn SendMsg = nullptr;
  std::string error;
};

// True the first time it is called in a process. The library's state is
// process-wide, so each test case that loads it needs a process of its own
// (ctest runs every case separately); later cases of a run of the whole
// executable skip.
bool FirstBridgeUseInProcess();
inline constexpr const char* kNeedsOwnProcess =
    "Ferrylink's state is process-wide: run this case alone (ctest does)";

// Names of the defined global symbols in the dynamic symbol table of an ELF
// shared object (what it exports).
std::vector<std::string> ExportedSymbols(const std::string& path);

// Runs `action` with standard output going to a file and returns what was
// written.
template <typename F>
std::string CaptureStdout(F action);
std::string CaptureStdoutImpl(void (*run)(void*), void* context);

template <typename F>
std::string CaptureStdout(F action) {
  return CaptureStdoutImpl([](void* c) { (*static_cast<F*>(c))(); }, &action);
}

// The MAC that the library should find: that of the first adapter whose
// description contains "UsbNcm", or zeros; 12 hex digits.
std::string ExpectedBridgeMac();

// Every line of the bridge's current log file(s) under <root>/ProgramData/PANELHOST.
std::string ReadBridgeLog(const std::string& root);

}  // namespace ferrylink_test

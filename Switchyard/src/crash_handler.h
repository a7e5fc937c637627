// Switchyard's crash report: installed first thing in main. Fatal signals
// and the runtime's fatal conditions (std::terminate, a failed allocation,
// a pure virtual call) write a text report named
// <prefix><version>-YYYYMMDD-HHMMSS-<pid>-<tid>.dmp.log.
#pragma once

#include <functional>
#include <string>

namespace switchyard {

// The report's prefix; empty provider: the executable's file name (relative
// to the current folder).
using DumpPrefixProvider = std::function<std::string()>;

// "a.b.c.d": the product version of the running executable, "0.0.0.0" when
// it carries none.
std::string GetVersion();

// The file name template handed to the platform's crash report.
std::string DumpFileTemplate(const DumpPrefixProvider& provider);

// Installs the report; true when the handlers are in place.
bool InstallCrashHandler(const DumpPrefixProvider& provider);

}  // namespace switchyard

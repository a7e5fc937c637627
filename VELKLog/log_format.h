// Text of log lines and file headers, and the reversible scrambling.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace VELK::sLog::format {

// "Foo::bar" from the compiler's pretty function string
// ("void Foo::bar(int) const"). Text it cannot read is returned unchanged.
std::string FunctionName(std::string_view pretty);

// Appends "[L] [MM-DD hh:mm:ss.uuuuuu] [TTTTT] [function:line]".
void AppendPrefix(std::string* out, int severity, const std::tm& local,
                  long usec, long thread_id, std::string_view function,
                  int line);

// "_YYYY-MM-DD_hh-mm-ss-mmm"
std::string FileTimestamp(const std::tm& local, int millis);

// The three header lines, each ending in "\n". `bias_minutes`: UTC = local
// time + bias; `boot` the local boot time.
std::string Header(const std::tm& created, long bias_minutes,
                   std::string_view host, long pid, const std::tm& boot);

// Scrambles a finished line in place when its first byte is 0x01-0x7F and not
// a line feed: every byte except 0x0A is complemented. Processing stops at the
// first zero byte: the text is cut there and still ends with "\n".
void Scramble(std::string* line);

// Complements every byte except 0x0A (reading a scrambled log).
void Unscramble(std::string* text);

// Boolean environment value: unset -> fallback; empty or starting with one of
// tTyY1 -> true; anything else false.
bool EnvBool(const char* name, bool fallback);

}  // namespace VELK::sLog::format

/*
 * Builds the argument vector. The constructor copies the command line into an owned buffer, or a
 * line rebuilt from /proc/self/cmdline when none is given. ParseCommandLine then splits that
 * buffer in place by writing zeros over separators and pushes a pointer to each argument's start.
 * The pointers are valid only while buffer_ stays unchanged.
 */
#include "ROVAREV/src/helper/cmd_line_args.h"

#include <cwchar>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <new>

#include "ROVAREV/src/helper/string_convert.h"

namespace nbase {

namespace {

bool HasWhiteSpace(const std::wstring& s) {
  for (wchar_t c : s)
    if (std::iswspace(static_cast<wint_t>(c))) return true;
  return false;
}

}  // namespace

std::wstring CmdLineArgs::ProcessCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring line;
  size_t start = 0;
  // Each argument in /proc/self/cmdline ends with a zero byte; those with blanks, and empty ones,
  // are quoted, e.g. {"a","b c"} gives `a "b c"`.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const std::wstring arg = VELK::sHelper::AnsiToWide(raw.substr(start, end - start));
    if (!line.empty()) line.push_back(L' ');
    if (arg.empty() || HasWhiteSpace(arg))
      line += L"\"" + arg + L"\"";
    else
      line += arg;
    start = end + 1;
  }
  return line;
}

CmdLineArgs::CmdLineArgs(const wchar_t* command_line) {
  std::wstring own;
  if (!command_line) {
    own = ProcessCommandLine();
    command_line = own.c_str();
  }
  length_ = std::wcslen(command_line);
  if (length_ == 0) return;
  // Room for the text and its terminating zero, in characters.
  buffer_.reset(new (std::nothrow) wchar_t[length_ + 1]);
  // A failed allocation leaves an empty argument list instead of throwing.
  if (!buffer_) {
    length_ = 0;
    return;
  }
  std::wmemcpy(buffer_.get(), command_line, length_ + 1);
  ParseCommandLine();
}

CmdLineArgs::~CmdLineArgs() = default;

void CmdLineArgs::ParseCommandLine() {
  wchar_t* p = buffer_.get();
  wchar_t* const end = p + length_;
  const auto is_space = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
  while (p < end) {
    while (p < end && is_space(*p)) ++p;
    if (p >= end) break;
    wchar_t* arg;
    if (*p == L'"') {
      arg = ++p;
      // Runs to a quotation mark followed by white space or the end.
      while (p < end && !(*p == L'"' && (p + 1 == end || is_space(p[1])))) ++p;
    } else {
      arg = p;
      while (p < end && !is_space(*p)) ++p;
    }
    const bool at_end = p >= end;
    // The separator or closing quote becomes a zero that ends the argument; at the end the copied
    // terminator serves.
    if (!at_end) *p = L'\0';
    // For `""`, arg points at the closing quote, which is now zero, so the empty argument is
    // skipped.
    if (*arg != L'\0' && arg != p) push_back(arg);
    if (at_end) break;
    ++p;
  }
}

}  // namespace nbase

// CmdLineArgs: splits a command line into arguments.
//
// Arguments are separated by white space. An argument that starts with a
// double quotation mark runs to the next quotation mark followed by white
// space or the end of the text; quotation marks elsewhere belong to the
// argument. There are no escape characters; empty arguments ("") are
// dropped. The elements point into a private copy owned by the object and
// stay valid while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nbase {

class CmdLineArgs : public std::vector<wchar_t*> {
 public:
  // Null: the process's own command line (its arguments joined, those with
  // white space quoted).
  explicit CmdLineArgs(const wchar_t* command_line = nullptr);
  virtual ~CmdLineArgs();
  CmdLineArgs(const CmdLineArgs&) = delete;
  CmdLineArgs& operator=(const CmdLineArgs&) = delete;

  // The process's own command line in the form the constructor takes.
  static std::wstring ProcessCommandLine();

 private:
  void ParseCommandLine();
  std::unique_ptr<wchar_t[]> buffer_;
  size_t length_ = 0;
};

}  // namespace nbase

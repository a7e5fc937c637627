// write_adapter_scripts <configure path> <reset path>: writes the adapter
// scripts that the install carries, from the texts Switchyard itself writes
// at run time, with mode 0755.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Switchyard/src/ncm_script.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "write_adapter_scripts: cannot write %s\n", path.c_str());
      return false;
    }
  }
  if (chmod(path.c_str(), 0755) != 0) {
    std::fprintf(stderr, "write_adapter_scripts: chmod %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_adapter_scripts <configure path> <reset path>\n");
    return 2;
  }
  using switchyard::ScriptKind;
  using switchyard::ScriptText;
  return Write(argv[1], ScriptText(ScriptKind::kConfigure)) && Write(argv[2], ScriptText(ScriptKind::kReset)) ? 0 : 1;
}

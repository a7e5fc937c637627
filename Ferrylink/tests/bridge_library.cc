/*
 * Supports the bridge tests by loading the shared object and binding its three exports. It also
 * reads the exported names from an ELF file's dynamic symbol table and redirects standard output
 * to a temporary file while a callback runs. Further helpers work out the expected MAC and gather
 * the bridge's log text under a test root. The only state they keep is the process-wide flag of
 * FirstBridgeUseInProcess.
 */
#include "Ferrylink/tests/bridge_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Ferrylink/tests/test_support.h"
#include "platform/net_adapters.h"

namespace ferrylink_test {

bool BridgeLibrary::Load() {
  // RTLD_NOW resolves every symbol now, so a missing dependency fails Load rather than a later
  // call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
  handle = dlopen(FERRYLINK_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = dlerror();
    return false;
  }
  Init = reinterpret_cast<InitFn>(dlsym(handle, "Bridge_Init"));
  UnInit = reinterpret_cast<InitFn>(dlsym(handle, "Bridge_UnInit"));
  SendMsg = reinterpret_cast<SendFn>(dlsym(handle, "Bridge_SendMsg"));
  if (!Init || !UnInit || !SendMsg) {
    error = "an export is missing";
    return false;
  }
  return true;
}

bool FirstBridgeUseInProcess() {
  static bool used = false;
  const bool first = !used;
  used = true;
  return first;
}

std::vector<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (data.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(data.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; ++s) {
      const int bind = ELF64_ST_BIND(syms[s].st_info);
      // Undefined entries are imports, and local ones are not visible, so only defined global or
      // weak symbols count as exports.
      if (syms[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.push_back(data.data() + strtab.sh_offset + syms[s].st_name);
    }
  }
  return names;
}

std::string CaptureStdoutImpl(void (*run)(void*), void* context) {
  std::string path = velk_test::TempRoot() + "/ferrylink-stdout-XXXXXX";
  const int file = mkstemp(path.data());
  // Flushing before the redirect keeps earlier buffered text out of the file, and flushing after
  // run puts run's text into it before stdout is restored.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  run(context);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  return text;
}

std::string ExpectedBridgeMac() {
  std::vector<velk::platform::NetAdapter> adapters;
  velk::platform::ListNetAdapters(&adapters);
  const velk::platform::NetAdapter* a = velk::platform::FindNetAdapterByDescription(adapters, "UsbNcm");
  // Six zero bytes by default, and at most six are copied, so the result is 12 hex digits even
  // without an adapter.
  std::vector<uint8_t> mac(6, 0);
  if (a) {
    for (size_t i = 0; i < 6 && i < a->hardware_address.size(); ++i) mac[i] = a->hardware_address[i];
  }
  return Hex(mac);
}

std::string ReadBridgeLog(const std::string& root) {
  namespace fs = std::filesystem;
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(root) / "ProgramData" / "PANELHOST", ec)) {
    // rfind at position 0 is a prefix test; a missing folder sets ec and yields no entries, so the
    // text stays empty.
    if (e.path().filename().string().rfind("bridge", 0) != 0) continue;
    std::ifstream in(e.path());
    text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return text;
}

}  // namespace ferrylink_test

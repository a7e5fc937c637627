// An update package: the archive is unpacked entry by entry as the
// updater does, into a folder of its own; nothing may land outside it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Upkeeper/LibUpgrade/src/ZipReader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using VELK::sUpgrade::ZipEntry;
  using VELK::sUpgrade::ZipReader;
  namespace fs = std::filesystem;
  const std::string base = velk_fuzz::Scratch();
  const std::string package = base + "/package.zip";
  const std::string target = base + "/unpacked/1.1.3";
  velk_test::WriteFile(package, std::string(reinterpret_cast<const char*>(data), size));
  {
    auto reader = ZipReader::Open(package);
    if (reader) {
      reader->SetMaxTotalBytes(1 << 20);
      FUZZ_EXPECT(reader->SetTargetDir(target));
      ZipEntry count;
      if (reader->GetEntry(-1, &count) == ZipReader::kOk) {
        for (int i = 0; i < count.index && i < 64; ++i) {
          ZipEntry entry;
          if (reader->GetEntry(i, &entry) != ZipReader::kOk) break;
          FUZZ_EXPECT(entry.name.empty() || (entry.name[0] != '/' && ZipReader::CleanEntryName(entry.name) == entry.name));
          reader->ExtractEntry(i, entry.name);
        }
      }
      reader->Close();
    }
  }
  // Only the package and the unpacking folder may exist.
  for (const auto& e : fs::directory_iterator(base)) {
    const std::string name = e.path().filename();
    FUZZ_EXPECT(name == "package.zip" || name == "unpacked");
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base + "/unpacked", ec)) FUZZ_EXPECT(e.path().filename() == "1.1.3");
  fs::remove_all(base + "/unpacked", ec);
  return 0;
}

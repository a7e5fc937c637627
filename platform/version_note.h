// Version resources of our binaries.
//
// CMake's velk_version_info() (cmake/VelkVersion.cmake) compiles the version
// numbers and string fields into an ELF note (owner "VELK", type 1, section
// ".note.velk.version"). This reads it back from a file's path.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

struct VersionNote {
  std::array<uint16_t, 4> file_version{};     // a.b.c.d
  std::array<uint16_t, 4> product_version{};  // a.b.c.d
  // CompanyName, ProductName, OriginalFilename, ProductVersion,
  // LegalCopyright, FileDescription, FileVersion, InternalName, ...
  std::map<std::string, std::string> strings;
};

// Reads the note of the ELF file at `path`; nullopt when the file cannot be
// read, is not ELF or carries no note. `error` (optional) gets the reason.
std::optional<VersionNote> ReadVersionNote(const std::string& path,
                                           std::string* error = nullptr);

// The fixed file and product version numbers of a file; false when it
// carries none.
bool ReadFixedVersion(const std::string& path,
                      std::array<uint16_t, 4>* file_version,
                      std::array<uint16_t, 4>* product_version);

// "a.b.c.d"
std::string VersionToString(const std::array<uint16_t, 4>& v);

}  // namespace platform

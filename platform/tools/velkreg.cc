// velkreg: read and write the registry store from the command line.
//
//   velkreg get    KEY NAME             print the value's data
//   velkreg set    KEY NAME TYPE DATA   TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD,
//                                       REG_QWORD (decimal or 0x...),
//                                       REG_BINARY (hex digits)
//   velkreg delete KEY NAME
//   velkreg list   KEY                  one line per value: NAME TYPE DATA,
//                                       then one line per sub-key: its full path and a final backslash.
//
// KEY begins with its hive: HKEY_CURRENT_USER (HKCU), HKEY_LOCAL_MACHINE
// (HKLM), HKEY_USERS (HKU) or HKEY_CLASSES_ROOT (HKCR), e.g.
// "HKCU\SYSTEM\CurrentControlSet\Control\Panelhost". NAME "" is the key's
// default value. Exit code 0 on success, 1 on a failed operation, 2 on a
// usage error.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"

using namespace velk::platform;

namespace {

// Exit code 2 marks a usage error. The long hive names are accepted as well.
int Usage() {
  std::fprintf(stderr,
               "usage: velkreg get KEY NAME\n"
               "       velkreg set KEY NAME TYPE DATA\n"
               "       velkreg delete KEY NAME\n"
               "       velkreg list KEY\n"
               "KEY: HKCU\\..., HKLM\\..., HKU\\..., HKCR\\...\n"
               "TYPE: REG_SZ REG_EXPAND_SZ REG_DWORD REG_QWORD REG_BINARY\n");
  return 2;
}

bool SplitHive(const std::string& full, RegHive* hive, std::string* key) {
  static const struct {
    const char* name;
    RegHive hive;
  } kHives[] = {{"HKEY_CURRENT_USER", RegHive::kCurrentUser},
                {"HKCU", RegHive::kCurrentUser},
                {"HKEY_LOCAL_MACHINE", RegHive::kLocalMachine},
                {"HKLM", RegHive::kLocalMachine},
                {"HKEY_USERS", RegHive::kUsers},
                {"HKU", RegHive::kUsers},
                {"HKEY_CLASSES_ROOT", RegHive::kClassesRoot},
                {"HKCR", RegHive::kClassesRoot}};
  // The hive is the text before the first backslash, matched without regard to case.
  // "hkcu\Software" gives kCurrentUser and key "Software", "HKCU" alone gives an empty key, and an
  // unknown hive returns false.
  size_t sep = full.find('\\');
  std::string head = full.substr(0, sep);
  for (const auto& h : kHives) {
    if (strcasecmp(head.c_str(), h.name) == 0) {
      *hive = h.hive;
      *key = sep == std::string::npos ? std::string() : full.substr(sep + 1);
      return true;
    }
  }
  return false;
}

// An unknown type number prints as REG_UNKNOWN instead of failing the listing.
const char* TypeName(uint32_t type) {
  switch (type) {
    case kRegNone: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegQword: return "REG_QWORD";
  }
  return "REG_UNKNOWN";
}

std::string DataText(const RegValue& v) {
  char buf[32];
  // The bytes are read as little-endian, from the last byte down. For example, 2a 00 00 00 gives
  // 42. A size that does not match the type falls through to hex.
  if (v.type == kRegDword && v.data.size() == 4) {
    uint32_t x = 0;
    for (int i = 3; i >= 0; --i) x = (x << 8) | v.data[i];
    std::snprintf(buf, sizeof buf, "%u", x);
    return buf;
  }
  if (v.type == kRegQword && v.data.size() == 8) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | v.data[i];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(x));
    return buf;
  }
  if (v.type == kRegSz || v.type == kRegExpandSz) return RegistryDataAsString(v.data);
  // Every other type, including REG_MULTI_SZ and REG_NONE, prints as lowercase hex with two digits
  // per byte.
  std::string hex;
  for (uint8_t b : v.data) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, "0x" hex and leading-zero octal; for example, "010" gives 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The leading '-' is checked separately because strtoull accepts "-1" and wraps it to the
  // maximum. Trailing characters, ERANGE and values above `max` are rejected.
  if (errno || !end || *end || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// `what` is the value name, or the key for list.
int Fail(RegStatus st, const std::string& what) {
  std::fprintf(stderr, "velkreg: %s: %s\n", what.c_str(), RegStatusText(st));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  RegHive hive;
  std::string key;
  // The key is parsed before the command is checked, so an unknown hive is a usage error for every
  // command.
  if (!SplitHive(argv[2], &hive, &key)) return Usage();

  if (cmd == "get" && argc == 4) {
    RegValue v;
    RegStatus st = RegistryReadValue(hive, key, argv[3], &v);
    if (st != RegStatus::kOk) return Fail(st, argv[3]);
    std::printf("%s\n", DataText(v).c_str());
    return 0;
  }
  if (cmd == "set" && argc == 6) {
    const std::string type = argv[4], data = argv[5];
    std::vector<uint8_t> bytes;
    uint32_t t;
    uint64_t n = 0;
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
      t = type == "REG_SZ" ? kRegSz : kRegExpandSz;
      // The characters are copied as given; no terminating NUL is added here.
      bytes.assign(data.begin(), data.end());
    } else if (type == "REG_DWORD" || type == "REG_QWORD") {
      bool dword = type == "REG_DWORD";
      if (!ParseNumber(data, dword ? 0xFFFFFFFFull : ~0ull, &n)) return Usage();
      t = dword ? kRegDword : kRegQword;
      // Stored low byte first; for example, REG_DWORD 0x0102 becomes 02 01 00 00.
      for (int i = 0; i < (dword ? 4 : 8); ++i) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    } else if (type == "REG_BINARY") {
      t = kRegBinary;
      // Each pair of digits gets a "0x" prefix, so "ff" parses to 255. An odd length is refused,
      // and empty data writes zero bytes.
      if (data.size() % 2) return Usage();
      for (size_t i = 0; i < data.size(); i += 2) {
        uint64_t b;
        if (!ParseNumber("0x" + data.substr(i, 2), 0xFF, &b)) return Usage();
        bytes.push_back(static_cast<uint8_t>(b));
      }
    } else {
      return Usage();
    }
    RegStatus st = RegistryWriteValue(hive, key, argv[3], t, bytes.data(), bytes.size());
    return st == RegStatus::kOk ? 0 : Fail(st, argv[3]);
  }
  if (cmd == "delete" && argc == 4) {
    RegStatus st = RegistryDeleteValue(hive, key, argv[3]);
    return st == RegStatus::kOk ? 0 : Fail(st, argv[3]);
  }
  if (cmd == "list" && argc == 3) {
    std::vector<RegValue> values;
    RegStatus st = RegistryListValues(hive, key, &values);
    if (st != RegStatus::kOk) return Fail(st, argv[2]);
    for (const auto& v : values)
      std::printf("%s\t%s\t%s\n", v.name.c_str(), TypeName(v.type), DataText(v).c_str());
    std::vector<std::string> subkeys;
    // The status of the sub-key listing is ignored; the values are already printed and the exit
    // code stays 0.
    RegistryListSubKeys(hive, key, &subkeys);
    // The key is printed as typed, so a short hive name stays short.
    for (const auto& s : subkeys) std::printf("%s\\%s\\\n", argv[2], s.c_str());
    return 0;
  }
  return Usage();
}

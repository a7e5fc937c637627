/*
 * Reads sysfs and device-node locations, and environment variables can move both roots so a
 * simulated tree can stand in for them. ListHidrawNodes enumerates class/hidraw and resolves each
 * link to its hid device folder, then reads that folder's uevent for ids, name and serial. It then
 * climbs to the USB interface folder for the interface number, and one level higher for bcdDevice.
 * Every reader reports failure as empty, -1 or false rather than throwing, and FindHidrawNode
 * rescans the whole tree on each call.
 */
#include "Wirehub/src/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace wirehub {

namespace {
// An unset variable and an empty one both give the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
// "/a/b/c" gives "/a/b", while "/a" or a name without any slash gives "/".
std::string Parent(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos || pos == 0 ? std::string("/") : p.substr(0, pos);
}
std::string Base(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}
}  // namespace

std::string SysfsRoot() { return EnvOr("VELK_SYSFS_ROOT", "/sys"); }
std::string DevRoot() { return EnvOr("VELK_DEV_ROOT", "/dev"); }

namespace {
// Sysfs attributes and report descriptors are small; anything larger is no
// attribute we read.
constexpr size_t kMaxFileBytes = 1 << 20;
}  // namespace

bool ReadBytes(const std::string& path, std::vector<unsigned char>* out) {
  out->clear();
  // Plain reads: an attribute may open and then fail to read (EIO, EISDIR,
  // ENODEV when its device leaves), and that is an error result, never an
  // exception.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // Reads in 4096-byte chunks until read returns 0 (end of file).
  unsigned char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error fails the whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // The limit is checked before appending, so a file over 1 MiB fails instead of being cut
    // short.
    if (out->size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ok = false;
      break;
    }
    out->insert(out->end(), buf, buf + n);
  }
  close(fd);
  // On failure `out` is left empty rather than holding a partial file.
  if (!ok) out->clear();
  return ok;
}

std::string ReadAttr(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (!ReadBytes(path, &bytes)) return {};
  std::string s(bytes.begin(), bytes.end());
  // Strips the trailing newline, space, CR and NUL that attributes end with, so "1a86\n" becomes
  // "1a86".
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\0'))
    s.pop_back();
  return s;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir gives no defined order, so the names are sorted lexically: hidraw0, hidraw1, hidraw10,
  // hidraw2.
  std::sort(names.begin(), names.end());
  return names;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return {};
  return buf;
}

long HexAttr(const std::string& path) {
  std::string s = ReadAttr(path);
  if (s.empty()) return -1;
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 16);
  // The whole text must parse: "1a86" gives 6790 and "12 ab" gives -1. strtol with base 16 also
  // accepts a "0x" prefix.
  return (end && *end == '\0') ? v : -1;
}

std::vector<HidrawNode> ListHidrawNodes() {
  std::vector<HidrawNode> nodes;
  const std::string cls = SysfsRoot() + "/class/hidraw";
  for (const auto& name : ListDir(cls)) {
    // .../<hid device>/hidraw/hidrawN
    std::string real = RealPath(cls + "/" + name);
    if (real.empty()) continue;
    HidrawNode n;
    n.name = name;
    n.node = DevRoot() + "/" + name;
    // The resolved path ends in <hid device>/hidraw/hidrawN, so going up two levels reaches the
    // hid device folder.
    n.hid_dir = Parent(Parent(real));
    // HID_ID=0003:00001A86:0000FE07
    std::istringstream ue(ReadAttr(n.hid_dir + "/uevent"));
    std::string line;
    bool have_id = false;
    while (std::getline(ue, line)) {
      if (line.rfind("HID_ID=", 0) == 0) {
        unsigned bus = 0, vid = 0, pid = 0;
        // All three fields are hex. "0003:00001A86:0000FE07" gives vendor 0x1A86 and product
        // 0xFE07; the bus value is parsed but not kept.
        if (sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vid, &pid) == 3) {
          n.vendor_id = static_cast<unsigned short>(vid);
          n.product_id = static_cast<unsigned short>(pid);
          have_id = true;
        }
      } else if (line.rfind("HID_NAME=", 0) == 0) {
        n.product_name = line.substr(9);
      } else if (line.rfind("HID_UNIQ=", 0) == 0) {
        n.serial = line.substr(9);
      }
    }
    // A node whose uevent has no parseable HID_ID is left out of the list entirely.
    if (!have_id) continue;
    // For a USB device the hid folder's parent is the interface folder. When that folder has no
    // bInterfaceNumber, interface_number stays -1, usb_interface stays empty and release stays 0.
    std::string intf = Parent(n.hid_dir);
    long num = HexAttr(intf + "/bInterfaceNumber");
    if (num >= 0) {
      n.interface_number = static_cast<int>(num);
      n.usb_interface = Base(intf);
      // bcdDevice lives on the USB device folder, which is the interface folder's parent.
      long rel = HexAttr(Parent(intf) + "/bcdDevice");
      if (rel >= 0) n.release = static_cast<unsigned short>(rel);
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

bool FindHidrawNode(const std::string& path, HidrawNode* out) {
  // The match is an exact string compare with DevRoot()/hidrawN, so a different spelling of the
  // same node, or a link to it, is not found.
  for (auto& n : ListHidrawNodes()) {
    if (n.node == path) {
      *out = std::move(n);
      return true;
    }
  }
  return false;
}

}  // namespace wirehub

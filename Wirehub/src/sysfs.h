// Locations of sysfs and the device nodes (overridable for the simulated
// device) and small readers for sysfs attribute files.
#pragma once

#include <string>
#include <vector>

namespace wirehub {

std::string SysfsRoot();  // $VELK_SYSFS_ROOT or /sys
std::string DevRoot();    // $VELK_DEV_ROOT or /dev

// The trimmed text of a sysfs attribute, empty when unreadable.
std::string ReadAttr(const std::string& path);
// The raw bytes of a file; false (and nothing) when it cannot be opened or
// read. Never throws.
bool ReadBytes(const std::string& path, std::vector<unsigned char>* out);
// Names in a folder (no "." or ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);
// Resolves symbolic links; empty on failure.
std::string RealPath(const std::string& path);
// Parses a hexadecimal attribute ("1a86"), -1 when empty or malformed.
long HexAttr(const std::string& path);

// USB identity of a hidraw node's device, read from sysfs.
struct HidrawNode {
  std::string name;          // hidrawN
  std::string node;          // DevRoot()/hidrawN
  std::string hid_dir;       // sysfs folder of the hid device
  std::string usb_interface; // name of the USB interface folder (e.g. 1-2:1.4), may be empty
  int interface_number = -1;
  unsigned short vendor_id = 0;
  unsigned short product_id = 0;
  unsigned short release = 0;
  std::string product_name;
  std::string serial;
};

std::vector<HidrawNode> ListHidrawNodes();
// The node whose device node path equals path; false when none.
bool FindHidrawNode(const std::string& path, HidrawNode* out);

}  // namespace wirehub

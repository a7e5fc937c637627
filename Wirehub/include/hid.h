// The HID functions that Wirehub carries and exports, with hidapi's names and
// signatures, implemented on the kernel's hidraw interface.
#pragma once

#include <stddef.h>
#include <wchar.h>

#define HID_API_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct hid_device_;
typedef struct hid_device_ hid_device;

// One entry per top-level collection of every hidraw node.
struct hid_device_info {
  char* path;                    // device node, e.g. /dev/hidraw3
  unsigned short vendor_id;
  unsigned short product_id;
  wchar_t* serial_number;
  unsigned short release_number;
  wchar_t* manufacturer_string;
  wchar_t* product_string;
  unsigned short usage_page;     // of the top-level collection
  unsigned short usage;
  int interface_number;          // USB interface, -1 when unknown
  struct hid_device_info* next;
};

HID_API_EXPORT int hid_init(void);
HID_API_EXPORT int hid_exit(void);
// vendor_id/product_id 0 match any device.
HID_API_EXPORT struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id);
HID_API_EXPORT void hid_free_enumeration(struct hid_device_info* devs);
HID_API_EXPORT hid_device* hid_open_path(const char* path);
HID_API_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number);
// data[0] is the report number (0 for unnumbered reports). A buffer shorter
// than the device's output report is written zero-padded to that length.
// Returns the bytes written or -1; hid_error names the failing step.
HID_API_EXPORT int hid_write_timeout(hid_device* dev, const unsigned char* data, size_t length, int milliseconds);
HID_API_EXPORT int hid_write(hid_device* dev, const unsigned char* data, size_t length);  // 500 ms
// Returns the bytes read, 0 on time-out, -1 on error. milliseconds < 0 blocks.
HID_API_EXPORT int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds);
HID_API_EXPORT int hid_read(hid_device* dev, unsigned char* data, size_t length);
HID_API_EXPORT int hid_set_nonblocking(hid_device* dev, int nonblock);
HID_API_EXPORT void hid_close(hid_device* dev);
// The last error of the device (or of the library when dev is NULL), or NULL.
HID_API_EXPORT const wchar_t* hid_error(hid_device* dev);

#ifdef __cplusplus
}
#endif

// hidapi's functions on the kernel's hidraw interface. A device node that is
// a SOCK_SEQPACKET Unix socket (the simulated device) is connected to instead
// of opened; every packet is one report, as on hidraw.
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub/include/hid.h"
#include "Wirehub/src/report_descriptor.h"
#include "Wirehub/src/sysfs.h"
#include "platform/crash_report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixed per-device error texts, set by failed writes and reads and read back through hid_error.
constexpr const wchar_t kErrWrite[] = L"WriteFile";
constexpr const wchar_t kErrWriteTimeout[] = L"WriteFile/WaitForSingleObject Timeout";
constexpr const wchar_t kErrRead[] = L"ReadFile";

// A process-wide error for calls that have no device yet (enumerate, open), guarded by its own
// mutex.
std::mutex g_global_error_mutex;
std::wstring g_global_error;

void SetGlobalError(const std::wstring& text) {
  std::lock_guard<std::mutex> lk(g_global_error_mutex);
  g_global_error = text;
}

wchar_t* WideDup(const std::string& s) {
  // Each byte is widened to one wchar_t, so "ab" becomes L"ab" and multi-byte UTF-8 sequences are
  // not decoded. The result is freed with free() and is null if calloc fails.
  std::wstring w(s.begin(), s.end());
  wchar_t* out = static_cast<wchar_t*>(calloc(w.size() + 1, sizeof(wchar_t)));
  if (out) wmemcpy(out, w.c_str(), w.size());
  return out;
}

// The HID layer runs on the channel's threads: no exception may leave it
// (a failed allocation, a thread that cannot start). `fail` is returned
// instead, with the error text set.
template <typename T, typename F>
T NoThrow(T fail, F&& body) {
  // Any exception, whatever its type, is turned into the fail value, so none reaches the C
  // callers.
  try {
    return body();
  } catch (...) {
    SetGlobalError(L"HID layer error");
    return fail;
  }
}

}  // namespace

// The concrete type behind hid_device, owning the descriptor, the parsed report layout, and the
// writer thread with its hand-off state.
struct hid_device_ {
  int fd = -1;
  bool is_socket = false;
  bool nonblocking = false;
  wirehub::ReportLayout layout;

  std::mutex error_mutex;
  std::wstring error;
  // hid_error returns a pointer into this copy, which stays valid until the next hid_error call on
  // the same device.
  std::wstring error_copy;  // what hid_error hands out

  // The writer owns the buffer of a pending write, so a caller that gave up
  // waiting may free its own buffer at once.
  std::mutex write_mutex;
  std::condition_variable write_cv;
  std::thread writer;
  bool writer_started = false;
  bool closing = false;
  bool busy = false;  // a write is queued or in progress
  std::vector<unsigned char> pending;
  // Sequence numbers: each write takes the next submitted value and is done once completed reaches
  // it.
  unsigned long long submitted = 0;
  unsigned long long completed = 0;
  int last_result = 0;

  void SetError(const std::wstring& text) {
    std::lock_guard<std::mutex> lk(error_mutex);
    error = text;
  }

  void WriterLoop() {
    std::unique_lock<std::mutex> lk(write_mutex);
    for (;;) {
      // Wakes for a queued write or for closing; a write that is still queued when closing is set
      // is carried out before the loop exits.
      write_cv.wait(lk, [&] { return closing || (busy && completed < submitted); });
      if (closing && !(busy && completed < submitted)) return;
      std::vector<unsigned char> buf;
      // Swapping the buffer out gives the writer ownership, and the syscall runs unlocked so
      // waiting callers can time out meanwhile.
      buf.swap(pending);
      unsigned long long seq = submitted;
      lk.unlock();
      ssize_t n;
      do {
        // MSG_NOSIGNAL makes a closed peer return an error rather than raise SIGPIPE; EINTR is
        // retried.
        n = is_socket ? send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) : write(fd, buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      lk.lock();
      // The result goes to the caller with this sequence number; a caller that already timed out
      // never reads it, and the next write overwrites it.
      last_result = n < 0 ? -1 : static_cast<int>(n);
      completed = seq;
      busy = false;
      write_cv.notify_all();
    }
  }
};

extern "C" {

int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }

namespace {

hid_device_info* Enumerate(unsigned short vendor_id, unsigned short product_id) {
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (const auto& node : wirehub::ListHidrawNodes()) {
    // A vendor or product id of 0 matches any device.
    if (vendor_id && node.vendor_id != vendor_id) continue;
    if (product_id && node.product_id != product_id) continue;
    std::vector<unsigned char> desc;
    wirehub::ReportLayout layout;
    if (wirehub::ReadBytes(node.hid_dir + "/report_descriptor", &desc)) wirehub::ParseReportDescriptor(desc, &layout);
    // A node with no readable descriptor or no collections still yields one entry, whose usage
    // page and usage come from a value-initialised collection.
    if (layout.collections.empty()) layout.collections.push_back({});
    // Every top-level collection gets its own entry with the same path: a node with two
    // collections yields two entries.
    for (const auto& c : layout.collections) {
      auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
      // A failed allocation stops the entries for this node, but the list built so far is kept.
      if (!info) break;
      info->path = strdup(node.node.c_str());
      info->vendor_id = node.vendor_id;
      info->product_id = node.product_id;
      info->serial_number = WideDup(node.serial);
      info->release_number = node.release;
      // The manufacturer is an empty wide string rather than null, so callers can read it without
      // a check.
      info->manufacturer_string = WideDup("");
      info->product_string = WideDup(node.product_name);
      info->usage_page = c.usage_page;
      info->usage = c.usage;
      info->interface_number = node.interface_number;
      *tail = info;
      tail = &info->next;
    }
  }
  if (!head) SetGlobalError(L"No HID devices with requested VID/PID found in the system.");
  return head;
}

}  // namespace

struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  return NoThrow<hid_device_info*>(nullptr, [&] { return Enumerate(vendor_id, product_id); });
}

// Frees every string Enumerate allocated, along with each entry; a null list does nothing.
void hid_free_enumeration(struct hid_device_info* devs) {
  while (devs) {
    hid_device_info* next = devs->next;
    free(devs->path);
    free(devs->serial_number);
    free(devs->manufacturer_string);
    free(devs->product_string);
    free(devs);
    devs = next;
  }
}

namespace {

hid_device* OpenPath(const char* path) {
  if (!path) return nullptr;
  struct stat st;
  if (stat(path, &st) != 0) {
    SetGlobalError(L"Failed to open a device with path");
    return nullptr;
  }
  auto* dev = new hid_device_();
  // A socket node is connected to rather than opened; the length check leaves room for the
  // terminating NUL in sun_path.
  if (S_ISSOCK(st.st_mode)) {
    dev->is_socket = true;
    dev->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (dev->fd >= 0 && strlen(path) < sizeof(addr.sun_path)) {
      strcpy(addr.sun_path, path);
      if (connect(dev->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(dev->fd);
        dev->fd = -1;
      }
    }
    // the report layout comes from sysfs
    wirehub::HidrawNode node;
    std::vector<unsigned char> desc;
    // The descriptor is read from sysfs only when the connect succeeded; without it the layout
    // stays empty and the device still opens.
    if (dev->fd >= 0 && wirehub::FindHidrawNode(path, &node) &&
        wirehub::ReadBytes(node.hid_dir + "/report_descriptor", &desc))
      wirehub::ParseReportDescriptor(desc, &dev->layout);
  } else {
    dev->fd = open(path, O_RDWR | O_CLOEXEC);
    if (dev->fd >= 0) {
      int size = 0;
      // A failed descriptor ioctl leaves the layout empty but does not fail the open.
      if (ioctl(dev->fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0) {
        hidraw_report_descriptor rd{};
        rd.size = static_cast<__u32>(size);
        if (ioctl(dev->fd, HIDIOCGRDESC, &rd) == 0)
          wirehub::ParseReportDescriptor(std::vector<unsigned char>(rd.value, rd.value + rd.size), &dev->layout);
      }
    }
  }
  // Both branches end here, so a failed socket connect and a failed open are reported alike.
  if (dev->fd < 0) {
    SetGlobalError(L"Failed to open a device with path");
    delete dev;
    return nullptr;
  }
  return dev;
}

}  // namespace

hid_device* hid_open_path(const char* path) {
  return NoThrow<hid_device*>(nullptr, [&] { return OpenPath(path); });
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
  hid_device_info* devs = hid_enumerate(vendor_id, product_id);
  hid_device* dev = nullptr;
  for (hid_device_info* d = devs; d; d = d->next) {
    if (serial_number && (!d->serial_number || wcscmp(serial_number, d->serial_number) != 0)) continue;
    // Only the first matching entry is tried: if it fails to open, null is returned without trying
    // the others.
    dev = hid_open_path(d->path);
    break;
  }
  hid_free_enumeration(devs);
  return dev;
}

namespace {

int WriteTimeout(hid_device* dev, const unsigned char* data, size_t length, int milliseconds) {
  if (!dev || !data || length == 0 || length > static_cast<size_t>(wirehub::kMaxReportBytes)) {
    if (dev) dev->SetError(kErrWrite);
    return -1;
  }
  // Data shorter than the output report for report id data[0] is zero-padded, for example 10 bytes
  // with a 64-byte report get 54 zeros; longer data is sent as it is.
  size_t report_len = static_cast<size_t>(wirehub::OutputReportLength(dev->layout, data[0]));
  std::vector<unsigned char> buf(data, data + length);
  if (length < report_len) buf.resize(report_len, 0);

  // A negative time-out counts as 0, so each wait below only checks its condition once.
  auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  std::unique_lock<std::mutex> lk(dev->write_mutex);
  // The writer thread is started on the first write and runs until hid_close.
  if (!dev->writer_started) {
    dev->writer = std::thread([dev] {
      platform::crash::EnsureAltStack();
      dev->WriterLoop();
    });
    dev->writer_started = true;
  }
  // An earlier write that timed out may still be pending: wait for it within
  // this call's own time.
  if (!dev->write_cv.wait_until(lk, deadline, [&] { return !dev->busy || dev->closing; })) {
    lk.unlock();
    dev->SetError(kErrWriteTimeout);
    return -1;
  }
  if (dev->closing) {
    lk.unlock();
    dev->SetError(kErrWrite);
    return -1;
  }
  // After the swap the writer owns the bytes and the caller's buffer is no longer referenced.
  dev->pending.swap(buf);
  dev->busy = true;
  unsigned long long mine = ++dev->submitted;
  dev->write_cv.notify_all();
  // On a time-out the write still goes ahead in the background, so -1 can be returned for bytes
  // that do reach the device.
  if (!dev->write_cv.wait_until(lk, deadline, [&] { return dev->completed >= mine; })) {
    lk.unlock();
    dev->SetError(kErrWriteTimeout);
    return -1;
  }
  int result = dev->last_result;
  lk.unlock();
  if (result < 0) {
    dev->SetError(kErrWrite);
    return -1;
  }
  return result;
}

}  // namespace

int hid_write_timeout(hid_device* dev, const unsigned char* data, size_t length, int milliseconds) {
  // Wrapped so that, for example, a writer thread that cannot start returns -1 rather than
  // throwing.
  return NoThrow(-1, [&] { return WriteTimeout(dev, data, length, milliseconds); });
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  // hid_write always waits up to 500 ms.
  return hid_write_timeout(dev, data, length, 500);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (!dev || !data) return -1;
  pollfd p{dev->fd, POLLIN, 0};
  int r;
  do {
    // Following poll, -1 blocks until data arrives and 0 returns at once; a retry after EINTR
    // restarts the full time-out.
    r = poll(&p, 1, milliseconds);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    dev->SetError(kErrRead);
    return -1;
  }
  if (r == 0) return 0;
  if (!(p.revents & POLLIN)) {  // hung up or error: the device is gone
    dev->SetError(kErrRead);
    return -1;
  }
  ssize_t n;
  do {
    n = dev->is_socket ? recv(dev->fd, data, length, MSG_DONTWAIT) : read(dev->fd, data, length);
  } while (n < 0 && errno == EINTR);
  // A socket with nothing to read after all reports 0, the same as a time-out.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) {  // 0 from a socket: the peer closed
    dev->SetError(kErrRead);
    return -1;
  }
  return static_cast<int>(n);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  // Only hid_read consults this flag; hid_read_timeout uses its own argument.
  dev->nonblocking = nonblock != 0;
  return 0;
}

void hid_close(hid_device* dev) {
  if (!dev) return;
  {
    std::lock_guard<std::mutex> lk(dev->write_mutex);
    // Setting closing lets the writer finish any queued write and then exit; a write that waits
    // later fails at once.
    dev->closing = true;
    dev->write_cv.notify_all();
  }
  // a writer blocked on a stalled peer is woken by the shutdown
  if (dev->is_socket) shutdown(dev->fd, SHUT_RDWR);
  if (dev->writer.joinable()) dev->writer.join();
  // The descriptor is closed only after the writer has been joined, so the writer never uses a
  // closed fd; no other thread may touch dev after this.
  close(dev->fd);
  delete dev;
}

const wchar_t* hid_error(hid_device* dev) {
  // With no device the global text is copied into a thread-local string, so each thread's pointer
  // stays valid until its next call; an empty text returns null.
  if (!dev) {
    std::lock_guard<std::mutex> lk(g_global_error_mutex);
    static thread_local std::wstring copy;
    copy = g_global_error;
    return copy.empty() ? nullptr : copy.c_str();
  }
  std::lock_guard<std::mutex> lk(dev->error_mutex);
  dev->error_copy = dev->error;
  return dev->error_copy.empty() ? nullptr : dev->error_copy.c_str();
}

}  // extern "C"

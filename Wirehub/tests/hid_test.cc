// The exported HID functions on the hidraw layer, against the simulated
// device over the socket seam: enumeration from sysfs, padding of short
// reports, the timed write against a stalled device, reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hid.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

const std::string kRoot = wirehub_test::SetUpEnvironment();

using Clock = std::chrono::steady_clock;

long long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string ErrorText(hid_device* dev) {
  const wchar_t* e = hid_error(dev);
  if (!e) return {};
  std::wstring w(e);
  return std::string(w.begin(), w.end());
}

std::string CommandPath(devsim::Device& dev) {
  hid_device_info* list = hid_enumerate(0x351E, 0x026F);
  std::string path = list ? list->path : "";
  hid_free_enumeration(list);
  EXPECT_EQ(path, dev.node_path());
  return path;
}

TEST(HidEnumerate, CollectionsInterfacesAndFilters) {
  devsim::Options bridge_opt;
  bridge_opt.kind = devsim::Kind::kCh567;
  devsim::Device bridge(bridge_opt);
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(wirehub_test::Plug(bar));

  struct Seen {
    std::string path;
    int interface_number;
    unsigned short usage_page;
  };
  auto list = [](unsigned short vid, unsigned short pid) {
    std::vector<Seen> out;
    hid_device_info* devs = hid_enumerate(vid, pid);
    for (hid_device_info* d = devs; d; d = d->next) {
      out.push_back({d->path, d->interface_number, d->usage_page});
      if (vid) {
        EXPECT_EQ(d->vendor_id, vid);
        EXPECT_EQ(d->product_id, pid);
      }
    }
    hid_free_enumeration(devs);
    return out;
  };
  // the bridge: a keyboard on interface 0 and the vendor collection on interface 4
  auto b = list(0x1A86, 0xFE07);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].path, bridge.node_path());
  EXPECT_EQ(b[0].interface_number, 4);
  EXPECT_EQ(b[0].usage_page, 0xFF00);
  EXPECT_EQ(b[1].interface_number, 0);
  EXPECT_EQ(b[1].usage_page, 0x01);
  // the camera bar: three top-level collections on one node
  auto c = list(0x351E, 0x026F);
  ASSERT_EQ(c.size(), 3u);
  for (auto& s : c) EXPECT_EQ(s.path, bar.node_path());
  EXPECT_EQ(c[0].usage_page, 0x0C);
  EXPECT_EQ(c[1].usage_page, 0x01);
  EXPECT_EQ(c[2].usage_page, 0xFF00);
  EXPECT_EQ(list(0, 0).size(), 5u);
  EXPECT_TRUE(list(0x351E, 0x0268).empty());
  bar.Unplug();
  EXPECT_TRUE(list(0x351E, 0x026F).empty());
  EXPECT_EQ(hid_open_path(bar.node_path().c_str()), nullptr);
}

// The sysfs folder of a plugged device's hid device.
std::filesystem::path HidDir(devsim::Device& dev) {
  const std::string node = dev.node_path();
  const std::string name = node.substr(node.rfind('/') + 1);
  std::filesystem::path link = std::string(getenv("VELK_SYSFS_ROOT")) + "/class/hidraw/" + name;
  return std::filesystem::canonical(link).parent_path().parent_path();
}

// Attributes that open but fail to read (here EISDIR; EIO and ENODEV behave
// the same) are errors of the read, never exceptions out of the HID layer.
TEST(HidEnumerate, UnreadableAttributesAreErrorsNotExceptions) {
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  const std::filesystem::path hid = HidDir(bar);
  std::filesystem::remove(hid / "report_descriptor");
  std::filesystem::create_directory(hid / "report_descriptor");

  hid_device_info* list = nullptr;
  EXPECT_NO_THROW(list = hid_enumerate(0x351E, 0x026F));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->path, bar.node_path());
  EXPECT_EQ(list->next, nullptr) << "no descriptor: one collection";
  hid_free_enumeration(list);
  hid_device* dev = nullptr;
  EXPECT_NO_THROW(dev = hid_open_path(bar.node_path().c_str()));
  ASSERT_NE(dev, nullptr);
  hid_close(dev);

  // without a readable identity the node is no device of that id
  std::filesystem::remove(hid / "uevent");
  std::filesystem::create_directory(hid / "uevent");
  EXPECT_NO_THROW(list = hid_enumerate(0x351E, 0x026F));
  EXPECT_EQ(list, nullptr);
  hid_free_enumeration(list);
}

TEST(HidWrite, ShortReportIsPaddedToTheOutputReportLength) {
  for (int output_bytes : {38, 64}) {
    devsim::Options opt;
    opt.output_bytes = output_bytes;
    devsim::Device bar(opt);
    ASSERT_TRUE(wirehub_test::Plug(bar));
    hid_device* dev = hid_open_path(CommandPath(bar).c_str());
    ASSERT_NE(dev, nullptr);
    unsigned char report[39] = {3, 0x11, 5};
    EXPECT_EQ(hid_write_timeout(dev, report, sizeof report, 1000), output_bytes + 1);
    ASSERT_TRUE(bar.WaitReceived(1, 5000));
    devsim::Report got = bar.Received()[0];
    ASSERT_EQ(got.size(), static_cast<size_t>(output_bytes + 1));
    EXPECT_EQ(memcmp(got.data(), report, sizeof report), 0);
    for (size_t i = sizeof report; i < got.size(); ++i) EXPECT_EQ(got[i], 0) << i;
    // the acknowledgement comes back as an input report of id 3
    unsigned char in[64] = {0};
    EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 5000), 39);
    EXPECT_EQ(in[0], 3);
    EXPECT_EQ(in[1], 0x11);
    EXPECT_EQ(in[2], 5);
    // nothing more: a read times out with 0
    EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 50), 0);
    hid_close(dev);
  }
}

// Writes until the stalled device's queue is full; returns the failing
// write's duration.
long long WriteUntilRefused(hid_device* dev, int timeout_ms, bool use_default) {
  unsigned char report[39] = {3, 0x19};
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    int r = use_default ? hid_write(dev, report, sizeof report) : hid_write_timeout(dev, report, sizeof report, timeout_ms);
    if (r < 0) return ElapsedMs(start);
  }
  return -1;
}

TEST(HidWrite, TimedWriteAgainstStalledDevice) {
  struct Case {
    bool use_default;  // hid_write: 500 ms
    int timeout_ms;
  };
  for (const Case& c : {Case{true, 500}, Case{false, 1000}}) {
    SCOPED_TRACE(c.timeout_ms);
    devsim::Device bar(devsim::Options{});
    ASSERT_TRUE(wirehub_test::Plug(bar));
    hid_device* dev = hid_open_path(CommandPath(bar).c_str());
    ASSERT_NE(dev, nullptr);
    bar.SetFault(devsim::Fault::kStall);
    long long took = WriteUntilRefused(dev, c.timeout_ms, c.use_default);
    ASSERT_GE(took, 0) << "a stalled device never refused";
    EXPECT_GE(took, c.timeout_ms - 20);
    EXPECT_LT(took, c.timeout_ms + 10000);
    EXPECT_EQ(ErrorText(dev), "WriteFile/WaitForSingleObject Timeout");
    // a further write waits for the pending one and is refused as well
    unsigned char report[39] = {3, 0x18};
    EXPECT_EQ(hid_write_timeout(dev, report, sizeof report, 100), -1);
    EXPECT_EQ(ErrorText(dev), "WriteFile/WaitForSingleObject Timeout");
    // once the device takes reports again, the pending write completes and
    // the next one goes through
    bar.SetFault(devsim::Fault::kNone);
    EXPECT_TRUE(wirehub_test::WaitUntil([&] { return hid_write_timeout(dev, report, sizeof report, 1000) == 39; }));
    hid_close(dev);
  }
}

TEST(HidWrite, CloseWhileWritePendingAndWriteAfterUnplug) {
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  hid_device* dev = hid_open_path(CommandPath(bar).c_str());
  ASSERT_NE(dev, nullptr);
  bar.SetFault(devsim::Fault::kStall);
  ASSERT_GE(WriteUntilRefused(dev, 100, false), 0);
  hid_close(dev);  // the writer still holds its own copy; close wakes and joins it

  ASSERT_TRUE(wirehub_test::Plug(bar));
  bar.SetFault(devsim::Fault::kNone);
  dev = hid_open_path(bar.node_path().c_str());
  ASSERT_NE(dev, nullptr);
  bar.Unplug();
  unsigned char report[39] = {3, 0x18};
  auto start = Clock::now();
  int r = -1;
  for (int i = 0; i < 3; ++i) r = hid_write_timeout(dev, report, sizeof report, 1000);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(ErrorText(dev), "WriteFile");
  EXPECT_LT(ElapsedMs(start), 3000 + 10000);
  unsigned char in[64];
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 1000), -1);
  hid_close(dev);
}

}  // namespace

// The JSON records, the report-descriptor reader, the command report and
// the uevent names: the pieces the channel is built from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AndroidDeviceMgr/AndroidDevMgr.h"
#include "Wirehub/common/messages.h"
#include "Wirehub/src/ch567_change_detect.h"
#include "Wirehub/src/hid_process.h"
#include "Wirehub/src/report_descriptor.h"
#include "platform/device_watch.h"

namespace {

// The expected texts show how records are written: no spaces, keys in alphabetical order rather
// than field order, and fields the test never sets still written with their default, as
// presetstatus 0 shows.
TEST(Records, LibraryTextsAreCompactWithSortedKeys) {
  MsgChannelInit init;
  init.cmd = 0;
  init.isReady = 1;
  EXPECT_EQ(init.ToJson(), R"({"cmd":0,"isReady":1})");
  MsgAutoFramingCtrl af;
  af.cmd = 13;
  af.type = 1;
  af.status = 1;
  EXPECT_EQ(af.ToJson(), R"({"autoframestatus":1,"cmd":13,"type":1})");
  MsgSmartFramingCtrl sf;
  sf.cmd = 15;
  sf.type = 1;
  sf.status = 0;
  EXPECT_EQ(sf.ToJson(), R"({"cmd":15,"smartframestatus":0,"type":1})");
  MsgCameraStatus cam;
  cam.cmd = 21;
  cam.cameraStatus = 1;
  EXPECT_EQ(cam.ToJson(), R"({"camerastatus":1,"cmd":21})");
  MsgPresetCtrl preset;
  preset.type = 1;
  preset.index = 2;
  EXPECT_EQ(preset.ToJson(), R"({"presetindex":2,"presetstatus":0,"type":1})");
}

// Each case starts from a record whose status is 7, so a status of 7 afterwards shows the field
// was left alone. parsed and complete are checked separately: text that is valid JSON but lacks a
// key, has a string value or is an array still parses, while complete stays false.
TEST(Records, ReadingHostTexts) {
  struct Case {
    const char* text;
    bool parsed;     // FromJson's result
    bool complete;   // every key present with the right type
    int status;      // autoframestatus after reading (7 = untouched)
  };
  // 1e10 and 4294967297 lie above the 32-bit range and -2147483649 one below it, so each leaves
  // status at 7. -2147483648 is the lowest int and is read; it is spelled -2147483647 - 1 because
  // the literal 2147483648 does not fit an int. 2.9 is read as 2, so fractions are cut toward
  // zero. The extra "seq" key in the first case does not make it incomplete.
  const Case cases[] = {
      {R"({"autoframestatus":1,"cmd":13,"seq":7,"type":2})", true, true, 1},
      {R"({"cmd":13,"type":2})", true, false, 7},
      {R"({"autoframestatus":"on","cmd":13,"type":2})", true, false, 7},
      {"not json", false, false, 7},
      {R"([1,2])", true, false, 7},
      // numbers a 32-bit field cannot hold are not read
      {R"({"autoframestatus":1e10,"cmd":13,"type":2})", true, false, 7},
      {R"({"autoframestatus":4294967297,"cmd":13,"type":2})", true, false, 7},
      {R"({"autoframestatus":-2147483649,"cmd":13,"type":2})", true, false, 7},
      {R"({"autoframestatus":-2147483648,"cmd":13,"type":2})", true, true, -2147483647 - 1},
      {R"({"autoframestatus":2.9,"cmd":13,"type":2})", true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MsgAutoFramingCtrl rec;
    rec.status = 7;
    EXPECT_EQ(rec.FromJson(c.text), c.parsed);
    EXPECT_EQ(rec.complete, c.complete);
    EXPECT_EQ(rec.status, c.status);
    // On failure LastError carries the record's type name, so the message tells which record could
    // not be read.
    if (!c.parsed) {
      EXPECT_NE(rec.LastError().find("MsgAutoFramingCtrl"), std::string::npos);
    }
  }
  // A fresh record checks that a complete text fills cmd and type as well, not only the status the
  // cases look at.
  MsgAutoFramingCtrl rec;
  ASSERT_TRUE(rec.FromJson(R"({"autoframestatus":1,"cmd":13,"seq":7,"type":2})"));
  EXPECT_EQ(rec.cmd, 13);
  EXPECT_EQ(rec.type, 2);
}

// pc_cfg has ch567_change_event in the text, yet its expected value below is empty, while k4_cfg
// and mic_check_period are read in full, so a gap in one section does not spread to the others.
TEST(Records, ConfigurationSectionsReadIndependently) {
  ChannelCfgJson cfg;
  ASSERT_TRUE(cfg.FromJson(R"({"device_type":"pc",
      "pc_cfg":{"ch567_pid":65031,"ch567_change_event":"X"},
      "k4_cfg":{"ch567_pid":1,"ch567_vid":2,"ch567_change_event":"HID#VID","mic_change_event":"M"},
      "mic_check_period":30})"));
  EXPECT_EQ(cfg.device_type, "pc");
  EXPECT_EQ(cfg.pc_cfg.ch567_pid, 65031);
  EXPECT_EQ(cfg.pc_cfg.ch567_vid, 0);  // missing: the later keys of the section stay empty
  EXPECT_EQ(cfg.pc_cfg.ch567_change_event, "");
  EXPECT_EQ(cfg.k4_cfg.ch567_vid, 2);
  EXPECT_EQ(cfg.k4_cfg.mic_change_event, "M");
  EXPECT_EQ(cfg.mic_check_period, 30);
}

// output_bytes is cast to a single byte, so only 0 to 255 come through unchanged. The assertions
// below expect three collections and report 3's output size taken from it.
std::vector<unsigned char> CommandDescriptor(int output_bytes) {
  std::vector<unsigned char> d = {
      0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0,
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xC0,
      0x06, 0x00, 0xFF, 0x09, 0x03, 0xA1, 0x01, 0x85, 0x03, 0x75, 0x08, 0x95, 0x26, 0x81, 0x02,
      0xA4, 0x75, 0x04, 0x95, 0x02, 0xB4,  // push/pop keeps size 8
      0x96, static_cast<unsigned char>(output_bytes), 0x00, 0x91, 0x02,
      0xA1, 0x02, 0x09, 0x04, 0x95, 0x01, 0xB1, 0x02, 0xC0,  // nested collection with a feature
      0xC0};
  return d;
}

// input_bytes and output_bytes are indexed by report id. OutputReportLength adds one byte for the
// id, so 64 output bytes on report 3 give 65.
TEST(ReportDescriptor, CollectionsAndReportSizes) {
  wirehub::ReportLayout layout;
  ASSERT_TRUE(wirehub::ParseReportDescriptor(CommandDescriptor(64), &layout));
  ASSERT_EQ(layout.collections.size(), 3u);
  EXPECT_EQ(layout.collections[0].usage_page, 0x0C);
  EXPECT_EQ(layout.collections[1].usage, 0x02);
  EXPECT_EQ(layout.collections[2].usage_page, 0xFF00);
  EXPECT_EQ(layout.collections[2].usage, 0x03);
  EXPECT_TRUE(layout.numbered);
  EXPECT_EQ(layout.input_bytes[3], 38);
  EXPECT_EQ(layout.output_bytes[3], 64);
  EXPECT_EQ(wirehub::OutputReportLength(layout, 3), 65);

  // unnumbered vendor collection of the bridge: 511 data bytes + report number
  const std::vector<unsigned char> bridge = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96,
                                             0x00, 0x02, 0x81, 0x02, 0x96, 0xFF, 0x01, 0x91, 0x02, 0xC0};
  // The same layout object is parsed into again, and numbered comes back false, so a parse does
  // not keep flags from the previous descriptor.
  ASSERT_TRUE(wirehub::ParseReportDescriptor(bridge, &layout));
  EXPECT_FALSE(layout.numbered);
  EXPECT_EQ(wirehub::OutputReportLength(layout, 0), 512);
  // truncated item
  EXPECT_FALSE(wirehub::ParseReportDescriptor({0x06, 0x00}, &layout));
}

// The expected bytes show the layout. Byte 0 is 3, byte 1 is the command, byte 2 is the
// parameter's low byte, bytes 3 to 6 are zero, the text starts at byte 7, and everything after it
// is zero.
TEST(CommandReport, Layout) {
  unsigned char r[wirehub::kCommandReportSize];
  wirehub::BuildCommandReport(0x11, 5, "", r);
  const unsigned char head[] = {0x03, 0x11, 0x05, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(r, head, sizeof head), 0);
  for (int i = 7; i < wirehub::kCommandReportSize; ++i) EXPECT_EQ(r[i], 0) << i;
  wirehub::BuildCommandReport(0x13, 0x103, "abc", r);  // parameter keeps the low byte
  EXPECT_EQ(r[2], 0x03);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 7), 3), "abc");
  wirehub::BuildCommandReport(0x13, 1, std::string(32, 'x'), r);  // 32 bytes: not copied
  // r still held "abc" from the call before, so all zeros here show that each build clears the
  // whole report, including when the text is refused.
  for (int i = 7; i < wirehub::kCommandReportSize; ++i) EXPECT_EQ(r[i], 0) << i;
}

// The device's answer to a command report: a whole report on id 3 that
// repeats the command (and its data byte, where asked).
TEST(CommandReport, Acknowledgement) {
  // The report being acknowledged carries command 0x11 with data 5. Every case is checked against
  // it.
  unsigned char report[wirehub::kCommandReportSize];
  wirehub::BuildCommandReport(0x11, 5, "", report);
  auto answer = [](unsigned char id, unsigned char cmd, unsigned char data) {
    std::vector<unsigned char> a(wirehub::kCommandReportSize, 0);
    a[0] = id;
    a[1] = cmd;
    a[2] = data;
    return a;
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> ack;
    int count;
    bool same_data, accepted;
  };
  // An answer is accepted only with id 3, the same command and a count of 39, where 38 is refused.
  // When same_data is true the data byte must match as well; when it is false a different data
  // byte is still accepted.
  const Case cases[] = {
      {"repeats command and data", answer(3, 0x11, 5), 39, true, true},
      {"other data, data asked", answer(3, 0x11, 6), 39, true, false},
      {"other data, value asked", answer(3, 0x11, 6), 39, false, true},
      {"other command", answer(3, 0x12, 5), 39, false, false},
      {"other report id", answer(1, 0x11, 5), 39, true, false},
      {"short read", answer(3, 0x11, 5), 38, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wirehub::IsCommandAck(c.ack.data(), c.count, report, c.same_data), c.accepted);
  }
}

// One read of the bridge: id, text length (little-endian), text.
TEST(Ch567Frame, Reading) {
  // Layout: a zero byte, the id, the length as four little-endian bytes taken by shifts of 0, 8,
  // 16 and 24 bits, then the text. Casting -1 to uint32_t makes all four length bytes 0xFF.
  auto frame = [](int id, int32_t length, const std::string& text) {
    std::vector<unsigned char> f = {0, static_cast<unsigned char>(id)};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(static_cast<uint32_t>(length) >> (8 * i)));
    f.insert(f.end(), text.begin(), text.end());
    return f;
  };
  const std::string json = R"({"cmd":6})";
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int result;
  };
  // Result 1 means a whole frame with text. Result 0 means a known id with empty text. Otherwise
  // the result is -1: id 23 fails even with no text, a length one past the bytes read fails, -1
  // fails, and four bytes are fewer than the six-byte header.
  const Case cases[] = {
      {"whole", frame(6, static_cast<int32_t>(json.size()), json), 1},
      {"empty text", frame(6, 0, ""), 0},
      {"unknown id, empty text", frame(23, 0, ""), -1},
      {"longer than the read", frame(6, static_cast<int32_t>(json.size()) + 1, json), -1},
      {"negative length", frame(6, -1, json), -1},
      {"no whole header", {0, 6, 9, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = -1;
    std::string text;
    EXPECT_EQ(wirehub::ParseWinFrame(c.bytes.data(), static_cast<int>(c.bytes.size()), &id, &text), c.result);
    // text is expected to stay empty unless the frame was accepted whole, so a rejected frame
    // never hands back partial text.
    EXPECT_EQ(text, c.result == 1 ? json : "");
  }
}

// Puts a NUL after each part, the layout of a kernel uevent message: the action@path header
// followed by KEY=VALUE fields.
std::string Uevent(std::vector<std::string> parts) {
  std::string s;
  for (auto& p : parts) {
    s += p;
    s.push_back('\0');
  }
  return s;
}

// The watch's names for one message as it arrives on the socket.
std::vector<wirehub::DeviceEvent> EventsFor(const std::string& msg) {
  velk::platform::Uevent uevent;
  // A message the parser rejects yields no events rather than an error.
  if (!velk::platform::ParseUevent(msg.data(), msg.size(), &uevent)) return {};
  return wirehub::DeviceEventsFromUevent(uevent);
}

// Expected names: the bus, vendor and product as four upper-case hex digits (26f becomes 026F),
// MI_ with the interface number for an interface (1-2:1.4 becomes MI_04, with none for a whole
// device), the port path, then a class GUID. add gives 0x8000 and remove gives 0x8004.
TEST(DeviceEvents, WindowsFormNames) {
  struct Case {
    std::string msg;
    std::string name;
    int event;
  };
  const Case cases[] = {
      {Uevent({"add@/devices/sim/usb1/1-3/1-3:1.0", "ACTION=add", "DEVPATH=/devices/sim/usb1/1-3/1-3:1.0",
               "SUBSYSTEM=usb", "DEVTYPE=usb_interface", "PRODUCT=351e/26f/100"}),
       "\\\\?\\USB#VID_351E&PID_026F&MI_00#1-3#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", 0x8000},
      {Uevent({"remove@/devices/p/usb1/1-2/1-2:1.4/0003:1A86:FE07.0001/hidraw/hidraw0", "ACTION=remove",
               "DEVPATH=/devices/p/usb1/1-2/1-2:1.4/0003:1A86:FE07.0001/hidraw/hidraw0", "SUBSYSTEM=hidraw"}),
       "\\\\?\\HID#VID_1A86&PID_FE07&MI_04#1-2#{4D1E55B2-F16F-11CF-88CB-001111000030}", 0x8004},
      {Uevent({"add@/devices/sim/usb1/1-2", "ACTION=add", "DEVPATH=/devices/sim/usb1/1-2", "SUBSYSTEM=usb",
               "DEVTYPE=usb_device", "PRODUCT=351e/268/100"}),
       "\\\\?\\USB#VID_351E&PID_0268#1-2#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", 0x8000},
  };
  for (const auto& c : cases) {
    auto events = EventsFor(c.msg);
    // ASSERT stops the test before events[0] could be read from an empty vector.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].event, c.event);
  }
  // other subsystems, other actions and udev's own messages give nothing; nor
  // do the camera and network interfaces of the camera bar, whose names would
  // otherwise pass for the bar's own
  for (const std::string& msg :
       {Uevent({"add@/devices/x", "ACTION=add", "SUBSYSTEM=block"}),
        Uevent({"change@/devices/sim/usb1/1-2", "ACTION=change", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
                "PRODUCT=351e/268/100"}),
        std::string("libudev\0\0\0\0", 11),
        Uevent({"add@/devices/sim/usb1/1-3/1-3:1.0/video4linux/video0", "ACTION=add", "SUBSYSTEM=video4linux",
                "PRODUCT=351e/26f/100"}),
        Uevent({"add@/devices/sim/usb1/1-3/1-3:1.2/net/usb0", "ACTION=add", "SUBSYSTEM=net", "INTERFACE=usb0",
                "PRODUCT=351e/26f/100"})})
    EXPECT_TRUE(EventsFor(msg).empty()) << msg.c_str();
}

}  // namespace

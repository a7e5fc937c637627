// A simulated HID device (CH567 bridge, Android device or camera bar) for the
// tests and the demo: a fake sysfs tree, a SOCK_SEQPACKET socket at the device
// node and kernel-format uevents for plug and unplug.
#pragma once

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

enum class Kind { kCh567, kAndroid, kCameraBar };
enum class Fault { kNone, kNoAck, kWrongAck, kLateAck, kStall };

struct Options {
  Kind kind = Kind::kCameraBar;
  uint16_t ch567_vid = 0x1A86;
  uint16_t ch567_pid = 0xFE07;
  // Empty: taken from $VELK_SYSFS_ROOT, $VELK_DEV_ROOT, $VELK_UEVENT_SOCKET.
  std::string sysfs_root;
  std::string dev_root;
  std::string uevent_socket;
  int port = 0;          // USB port (1-<port>); 0: by kind (1, 2, 3)
  int hidraw_index = -1; // -1: by kind (0, 1, 2)
  int output_bytes = 38; // Android/bar: data bytes of output report 3
  int late_ack_ms = 1500;
  bool node = true;      // false: sysfs only, the node cannot be opened
};

using Report = std::vector<uint8_t>;

class Device {
 public:
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool Plug();    // sysfs tree, node socket, "add" uevents
  void Unplug();  // "remove" uevents after the tree and node are gone
  // The "add" uevents again, `times` times over (a flood of arrivals).
  void RepeatArrival(int times);
  bool plugged() const { return plugged_; }
  std::string node_path() const;
  // "HID#VID_vvvv&PID_pppp&MI_nn#1-p#": the part of the device-interface name
  // of this device's hidraw node that a host's device watch reports.
  std::string hid_interface_fragment() const;
  // Android / camera bar: the name of its USB network interface in the
  // sysfs tree (class/net/<name>, under its cdc_ncm interface 3).
  std::string net_interface() const;
  static const char* KindName(Kind kind);

  // Android / camera bar state.
  void SetCamera(bool on);
  void SetOobe(bool on);
  void SetFault(Fault fault);
  void SetNoise(bool on);
  bool camera() const;
  bool oobe() const;
  int auto_framing() const;
  int smart_framing() const;
  int preset() const;

  // Closes the open connections as a failing device would (the node stays;
  // waits up to 5 s for the host's connection to be accepted).
  void DropConnections();

  // CH567: one frame with that id and text (the id's low byte).
  bool SendFrame(int id, const std::string& text);
  // Any input report, as hidraw would deliver it (waits up to 5 s for the
  // host's connection to be accepted).
  bool SendInput(const Report& report);

  // Every output report received, in order (report number first).
  std::vector<Report> Received() const;
  // CH567: the (id, text) of every frame received.
  std::vector<std::pair<int, std::string>> ReceivedFrames() const;
  void ClearReceived();
  // Waits until at least `count` reports have arrived; false on time-out.
  bool WaitReceived(size_t count, int timeout_ms) const;
  // Called on the simulator's thread for each received report.
  void SetObserver(std::function<void(const Report&)> observer);

 private:
  void PlugMedia();
  void Serve();
  void Handle(int fd, const Report& report);
  void Reply(int fd, const Report& report);
  void FlushOutbox(int fd);
  void HandleCommand(int fd, const Report& report);
  void HandleFrame(int fd, const Report& report);
  void SendUevents(const char* action);
  void Wake();

  Options opt_;
  bool plugged_ = false;
  std::string usb_dir_;   // sysfs folder of the USB device
  std::string usb_name_;  // 1-<port>
  std::string hid_rel_;   // hid device folder relative to the USB device
  std::string hid_name_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Report> received_;
  std::vector<int> conns_;
  std::map<int, std::deque<Report>> outbox_;  // replies waiting for room, per connection
  std::vector<std::pair<long long, std::pair<int, Report>>> delayed_;  // due (ms), fd, report
  std::function<void(const Report&)> observer_;
  bool camera_ = true;
  bool oobe_ = false;
  bool noise_ = false;
  Fault fault_ = Fault::kNone;
  int auto_ = 0;
  int smart_ = 0;
  int preset_ = 1;

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  bool stop_ = false;
  std::thread thread_;
};

// Points this process's seams (sysfs tree, device nodes, uevent socket) and
// its run-time folders (VELK_ROOT, XDG_RUNTIME_DIR) into `root`, creating the
// folders, so a host in this process and a simulator find each other there.
void PointSeamsAt(const std::string& root);

}  // namespace devsim

// velk_device_sim: the simulated device as a program (see README.md).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/peers/device/device_sim.h"

namespace {

// Guards stdout, since the observer prints from the simulator's thread while main prints command
// replies.
std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out);
  std::cout << line << std::endl;
}

int Usage() {
  std::cerr << "usage: velk_device_sim --kind camerabar|android|ch567 [--ch567-vid N] [--ch567-pid N]"
               " [--no-plug] [--oobe] [--camera-off] [--no-stdin]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket then fail instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  {
    // taken with sigwait under --no-stdin (blocked before any thread starts)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The option is found wherever it stands. Without it, SIGINT and SIGTERM keep their default
    // action and end the program without Unplug.
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == "--no-stdin") pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  devsim::Options opt;
  bool plug = true, oobe = false, camera = true, have_kind = false, no_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the option's value by advancing i. Returns nullptr when the option is last, which
    // leads to usage.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--kind") {
      const char* k = next();
      if (!k) return Usage();
      have_kind = true;
      if (!strcmp(k, "camerabar")) opt.kind = devsim::Kind::kCameraBar;
      else if (!strcmp(k, "android")) opt.kind = devsim::Kind::kAndroid;
      else if (!strcmp(k, "ch567")) opt.kind = devsim::Kind::kCh567;
      else return Usage();
    } else if (a == "--ch567-vid" || a == "--ch567-pid") {
      const char* v = next();
      if (!v) return Usage();
      // Base 0 takes hex (0x1A86 is 6790), octal with a leading 0, or decimal. Only the low 16
      // bits are kept, and text that is not a number gives 0.
      auto n = static_cast<uint16_t>(strtoul(v, nullptr, 0));
      (a == "--ch567-vid" ? opt.ch567_vid : opt.ch567_pid) = n;
    } else if (a == "--no-plug") {
      plug = false;
    } else if (a == "--oobe") {
      oobe = true;
    } else if (a == "--camera-off") {
      camera = false;
    } else if (a == "--no-stdin") {
      no_stdin = true;
    } else {
      return Usage();
    }
  }
  if (!have_kind) return Usage();
  devsim::Device dev(opt);
  dev.SetOobe(oobe);
  dev.SetCamera(camera);
  // Each report prints as "rx " plus lowercase hex, so {3, 0x1a} gives "rx 031a". b holds two
  // digits and the terminating NUL.
  dev.SetObserver([](const devsim::Report& r) {
    std::ostringstream s;
    s << "rx ";
    char b[4];
    for (uint8_t c : r) {
      snprintf(b, sizeof b, "%02x", c);
      s << b;
    }
    Print(s.str());
  });
  // With --no-plug, the device stays absent until a "plug" command arrives.
  if (plug && !dev.Plug()) {
    std::cerr << "cannot create the device: set VELK_SYSFS_ROOT and VELK_DEV_ROOT\n";
    return 1;
  }
  Print("ready");
  if (no_stdin) {
    // runs until SIGINT or SIGTERM, then removes the device
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    // Blocks until either signal is pending, so Unplug can send its "remove" uevents before the
    // exit.
    sigwait(&set, &sig);
    dev.Unplug();
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "plug") {
      Print(dev.Plug() ? "plug" : "error plug");
    } else if (cmd == "unplug") {
      dev.Unplug();
      Print("unplug");
    } else if (cmd == "camera") {
      // Any argument other than "on", including none, switches the state off.
      dev.SetCamera(arg == "on");
    } else if (cmd == "oobe") {
      dev.SetOobe(arg == "on");
    } else if (cmd == "noise") {
      dev.SetNoise(arg == "on");
    } else if (cmd == "fault") {
      devsim::Fault f = devsim::Fault::kNone;
      // An unknown name leaves kNone and so clears any fault.
      if (arg == "noack") f = devsim::Fault::kNoAck;
      else if (arg == "wrongack") f = devsim::Fault::kWrongAck;
      else if (arg == "lateack") f = devsim::Fault::kLateAck;
      else if (arg == "stall") f = devsim::Fault::kStall;
      dev.SetFault(f);
    } else if (cmd == "send") {
      std::string text;
      std::getline(in, text);
      // Strips the spaces left after the id. "send 5 hello world" sends id 5 with "hello world",
      // and a line of spaces only gives empty text.
      size_t s = text.find_first_not_of(' ');
      text = s == std::string::npos ? "" : text.substr(s);
      // A non-numeric id becomes 0 through atoi.
      Print(dev.SendFrame(atoi(arg.c_str()), text) ? "sent" : "error send");
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      Print("error unknown command");
    }
  }
  // On end of input or "quit", the device is removed before the exit.
  dev.Unplug();
  return 0;
}

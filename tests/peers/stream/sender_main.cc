// stream_sender: plays an Annex-B file as the device's screen stream.
//
//   stream_sender --file F [--codec h264|hevc] [--host 127.0.0.1] [--port 9111]
//                 [--fps 30] [--frames N] [--loop] [--start-au K] [--start-index I]
//                 [--packet-size B] [--udt none|ui|ud] [--key K] [--control-port P]
//                 [--drop-frames i,j] [--dup-frames i] [--reorder-frames i]
//                 [--lose-packet-frames i] [--stall-every N --stall-ms M]
//
// Frame indices count the frames sent (from --start-index); --drop-frames
// leaves those indices out, so the receiver sees a gap. A datagram on the
// control port is a key-frame request: the next frame sent is the next key
// frame of the file. --stall-every/--stall-ms play a stall of the network:
// every N frames, the frames of the next M ms are held back and then sent
// at once. Prints one line per frame sent and per request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/peers/stream/annexb.h"
#include "tests/peers/stream/stream_sender.h"

using namespace streampeer;

namespace {
std::set<uint32_t> ParseList(const char* s) {
  std::set<uint32_t> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.insert(static_cast<uint32_t>(std::stoul(item)));
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  std::string file, host = "127.0.0.1", key = "Tq7vXe";
  Codec codec = Codec::kH264;
  int port = 9111, controlPort = -1;
  double fps = 30;
  long frames = -1;
  bool loop = false;
  size_t startAu = 0, packetSize = 1400;
  uint32_t index = 0;
  UdtMode udt = UdtMode::kNone;
  std::set<uint32_t> dropFrames, dupFrames, reorderFrames, losePacketFrames;
  long stallEvery = 0, stallMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--file") file = next();
    else if (a == "--codec") codec = std::string(next()) == "hevc" ? Codec::kHevc : Codec::kH264;
    else if (a == "--host") host = next();
    else if (a == "--port") port = std::atoi(next());
    else if (a == "--fps") fps = std::atof(next());
    else if (a == "--frames") frames = std::atol(next());
    else if (a == "--loop") loop = true;
    else if (a == "--start-au") startAu = std::stoul(next());
    else if (a == "--start-index") index = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--packet-size") packetSize = std::stoul(next());
    else if (a == "--key") key = next();
    else if (a == "--control-port") controlPort = std::atoi(next());
    else if (a == "--drop-frames") dropFrames = ParseList(next());
    else if (a == "--dup-frames") dupFrames = ParseList(next());
    else if (a == "--reorder-frames") reorderFrames = ParseList(next());
    else if (a == "--lose-packet-frames") losePacketFrames = ParseList(next());
    else if (a == "--stall-every") stallEvery = std::atol(next());
    else if (a == "--stall-ms") stallMs = std::atol(next());
    else if (a == "--udt") {
      const std::string m = next();
      udt = m == "ui" ? UdtMode::kNoAck : m == "ud" ? UdtMode::kAck : UdtMode::kNone;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::string stream;
  if (file.empty() || !ReadFile(file, stream)) {
    std::fprintf(stderr, "cannot read --file\n");
    return 2;
  }
  const auto units = SplitAccessUnits(stream, codec);
  if (units.empty()) {
    std::fprintf(stderr, "no access units in %s\n", file.c_str());
    return 2;
  }
  StreamSender sender;
  if (!sender.Open(host, static_cast<uint16_t>(port), controlPort)) {
    std::fprintf(stderr, "cannot open sockets\n");
    return 2;
  }
  sender.SetUdt(udt, key);
  sender.SetMaxBody(packetSize);
  std::printf("ready units=%zu control=%d\n", units.size(), sender.ControlPort());
  std::fflush(stdout);

  const auto period = std::chrono::duration<double>(fps > 0 ? 1.0 / fps : 0.0);
  auto due = std::chrono::steady_clock::now();
  size_t au = startAu % units.size();
  // Frames held back by a stall: index and access unit.
  std::vector<std::pair<uint32_t, size_t>> held;
  long stallLeft = 0;
  auto send = [&](uint32_t frameidx, size_t unit) {
    if (dropFrames.count(frameidx)) {
      std::printf("dropped frameidx=%u au=%zu\n", frameidx, unit);
      return;
    }
    FrameFaults faults;
    if (dupFrames.count(frameidx)) faults.dupPackets.insert(0);
    faults.reorder = reorderFrames.count(frameidx) > 0;
    if (losePacketFrames.count(frameidx)) faults.dropPackets.insert(0);
    sender.SendFrame(frameidx, units[unit].bytes, faults);
    std::printf("sent frameidx=%u au=%zu key=%d\n", frameidx, unit, units[unit].key ? 1 : 0);
  };
  for (long sent = 0; frames < 0 || sent < frames; ++sent) {
    if (stallEvery > 0 && stallMs > 0 && sent > 0 && sent % stallEvery == 0)
      stallLeft = std::max(1L, static_cast<long>(stallMs * fps / 1000));
    if (sender.TakeKeyRequests() > 0) {
      size_t k = au;
      for (size_t n = 0; n < units.size(); ++n, k = (k + 1) % units.size()) {
        if (units[k].key && (loop || k >= au)) break;
      }
      std::printf("keyreq jump au=%zu->%zu\n", au, k);
      if (units[k].key) au = k;
    }
    if (fps > 0) {
      std::this_thread::sleep_until(due);
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    }
    const uint32_t frameidx = index++;
    if (stallLeft > 0) {
      held.emplace_back(frameidx, au);
      if (--stallLeft == 0) {
        std::printf("stall over: %zu frames at once\n", held.size());
        for (const auto& [idx, unit] : held) send(idx, unit);
        held.clear();
      }
    } else {
      send(frameidx, au);
    }
    std::fflush(stdout);
    if (++au == units.size()) {
      if (!loop) break;
      au = 0;
    }
  }
  for (const auto& [idx, unit] : held) send(idx, unit);  // a stall at the very end
  std::fflush(stdout);
  return 0;
}

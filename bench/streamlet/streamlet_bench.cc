// Streamlet benchmark: the real plug-in library fed by the stream sender
// over loopback, beside the ffmpeg CLI decoding the same streams to NV12
// with one thread.
//
//   streamlet_bench [--plugin PATH] [--dir DIR] [--seconds N] [--only NAME] [--realtime 1]
//                   [--unspread 1] [--threads-sweep 1,2,4,6,8 [--repeats R]] [--paced 1]
//
// The plug-in starts in DIR, whose config.ini (written here) puts the device
// on loopback, where the sender plays it.
//
// --paced 1 adds, per stream, the plug-in's decoder alone fed one frame per
// period of the stream (idle in between, as in the plug-in), beside the
// back-to-back figures: what one frame at a time costs the decode.
//
// The plug-in runs as its host runs it: every thread at nice -10, as
// Switchyard sets for itself and every thread it starts (left at the
// present value, and said so, without the right to raise it).
// --realtime 1 adds, per stream, the steady run again with every thread in
// round-robin real-time scheduling (rows labelled "realtime"): the
// scheduling that shows the pipeline's cost with the machine's other work
// out of the way.
// --unspread 1 adds, per stream, the steady run again at the host's
// scheduling with every thread allowed on every processor of the process
// (rows labelled "unspread"): the plug-in as it was before it kept its
// decoder's threads apart. The masks are put back afterwards.
//
// Prints, per stream: the anchor's time per frame, back to back and paced,
// the pipeline's last-datagram-to-picture-in-shared-memory latency (p50,
// p99, max), the frames published of those sent, the latency trend (no
// queue growth), the plug-in's CPU (its threads alone; the benchmark's
// sender and reader are not counted), the time from the last datagram of a
// burst after a 300 ms stall to the first picture at least as new as the
// burst's newest frame (the display has caught up), and the pipeline's own
// cost beyond decoding.
//
// The anchor is the ffmpeg CLI decoding the same stream file to NV12 with
// one thread (-threads 1 for the decoder and for the raw encoder that
// writes the pictures out, -filter_threads 1 for the conversion: one thread
// in all), timed by ffmpeg itself (-benchmark_all): per frame the decode of
// its packet and the copy of its NV12 picture into the output packet, so
// neither the CLI's start-up nor its probing counts; the median over the
// frames (the first, which opens the decoder, left out) is the run's time
// per frame. Back to back it decodes as fast as it can; paced (-re) it is
// fed at the stream's frame rate and idles in between, as the plug-in
// does: the machine's cost of decoding one frame per period. Both run three
// times, before, between and after the plug-in's runs, and the median
// counts, so a change of the machine's load touches both sides.
//
// Frames published are counted from the block's write sequence (each
// picture written moves it on by two), not from the pictures the reader
// here happened to see; the reader's sightings give the latencies. Frames
// are lost when the decoder had to ask for a key frame or when the last
// frame sent is not the block's picture at the end; the run then says so
// and exits 1 (a backlog legitimately shows only its newest picture, so
// fewer published than sent alone is no loss). The last lines are
// machine-readable, per stream:
//   RESULT stream.<name> latency_p50 <ms> ms anchor=<ffmpeg ms/frame> lost=<n> published=<p>/<sent> apart=<%>
//     (apart: the share of the run, looked at every 100 ms, in which the
//     plug-in kept its decoder's threads on processors of their own)
//   RESULT stream.<name> latency_p50_vs_paced <ms> ms anchor=<ffmpeg ms/frame, paced>
//   RESULT stream.<name> decode_paced <ffmpeg ms/frame, paced> ms anchor=<ffmpeg ms/frame>
//   RESULT stream.<name> cpu <cores> cores anchor=<ffmpeg ms/frame x frames/s / 1000>
//   RESULT stream.<name> stalls_latency_p50 <ms> ms anchor=<ffmpeg ms/frame> lost=<n> published=<p>/<sent>
//   RESULT stream.<name> burst_to_newest_p50 <ms> ms anchor=<ffmpeg catching up the burst> bursts=<n>
//     (the anchor's run back to back over the same frames: the burst's
//     frames decoded one after the other and the newest written out;
//     median over the bursts, median of the rounds)
//   RESULT stream.<name> pipeline_rate <frames/s> frames/s anchor=<ffmpeg frames/s>
//   RESULT stream.<name>.realtime latency_p50 ... (with --realtime 1)
//   RESULT stream.<name>.unspread latency_p50 ... (with --unspread 1)
// (pipeline_rate: reassembly, one-thread decoding, conversion and
// publishing in process, against the ffmpeg CLI's one-thread rate).
//
// --threads-sweep measures, per stream, the decoder's time per frame at each
// listed slice-thread count (decoding only, in this process, no plug-in):
// the counts are taken in turn within each of R rounds, so a change of the
// machine's load touches every count alike; printed are the median and the
// best of the rounds. This is how the default of VELK_STREAM_DECODE_THREADS
// was chosen.
#include <dlfcn.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "bench/support/cpu_time.h"
#include "Streamlet/LibNetwork/src/VFrameBuffer.h"
#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"
#include "Streamlet/LibVDecoder/src/VDecoder.h"
#include "Streamlet/include/IAVStreamInterface.h"
#include "Streamlet/include/VFrameShm.h"
#include "tests/peers/stream/annexb.h"
#include "tests/peers/stream/stream_sender.h"

using Clock = std::chrono::steady_clock;
using streampeer::Codec;

namespace {

struct StreamParams {
  const char* name;
  Codec codec;
  int width, height, fps;
  const char* bitrate;
  bool oneSlice = false;  // H.264 in one slice per picture (x264's default makes several)
};

// The host's sender: counts the plug-in's key-frame requests. Once the
// stream has started with its key frame, a request means frames were lost.
class RequestCounter : public ITcpOper {
 public:
  int SendData(int code, const void*, int) override {
    if (code == 0) ++requests;
    return 0;
  }
  std::atomic<int> requests{0};
};

constexpr int kHostNice = -10;
constexpr int kStallMs = 300;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string MakeStream(const std::string& dir, const StreamParams& s, int frames) {
  const std::string path = dir + "/" + s.name + "_" + std::to_string(frames) +
                           (s.codec == Codec::kH264 ? ".h264" : ".hevc");
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                    std::to_string(s.width) + "x" + std::to_string(s.height) + ":rate=" + std::to_string(s.fps) +
                    " -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -b:v " + s.bitrate + " -maxrate " +
                    s.bitrate + " -bufsize " + s.bitrate + " ";
  if (s.codec == Codec::kH264)
    cmd += "-c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g " + std::to_string(s.fps * 2) +
           " -x264-params repeat-headers=1" + (s.oneSlice ? ":sliced-threads=0:slices=1" : "") + " -f h264 ";
  else
    cmd += "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0:keyint=" +
           std::to_string(s.fps * 2) + ":open-gop=0:repeat-headers=1 -f hevc ";
  cmd += "'" + path + ".tmp' && mv '" + path + ".tmp' '" + path + "'";
  std::printf("  making %s ...\n", path.c_str());
  std::fflush(stdout);
  return Run(cmd) ? path : std::string();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

// One run of the anchor: the ffmpeg CLI decoding the stream file with one
// thread (decoder and filters) to NV12 written out as raw pictures, timed by
// ffmpeg itself per frame (-benchmark_all: the decode of each packet, and
// the raw encoder's copy of each NV12 picture into its packet), so neither
// the CLI's start-up nor its probing counts. fps > 0: the input is read at
// that rate (-re), one frame per period of the stream with the decoder idle
// in between, as the plug-in decodes; else back to back.
struct AnchorRun {
  std::vector<double> decodeMs, writeMs;  // per frame, in stream order

  // Median time per frame to decode and write it, the first frame (the
  // decoder's open and a key frame) left out; 0 when the run failed.
  double MsPerFrame() const {
    std::vector<double> v;
    for (size_t i = 1; i < decodeMs.size(); ++i) v.push_back(decodeMs[i] + (i < writeMs.size() ? writeMs[i] : 0));
    return Percentile(v, 50);
  }
  // A decoder catching up with a burst: frames first..first+count-1 decoded
  // back to back, the newest written; 0 when the run does not have them.
  double BurstMs(size_t first, size_t count) const {
    if (count == 0 || first + count > decodeMs.size() || first + count > writeMs.size()) return 0;
    double ms = writeMs[first + count - 1];
    for (size_t i = first; i < first + count; ++i) ms += decodeMs[i];
    return ms;
  }
};

AnchorRun RunAnchor(const std::string& stream, int fps) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark_all" +
                          (fps > 0 ? " -re -framerate " + std::to_string(fps) : std::string()) +
                          " -threads 1 -filter_threads 1 -i '" + stream +
                          "' -pix_fmt nv12 -threads 1 -c:v rawvideo -f null - 2>&1 >/dev/null";
  AnchorRun run;
  FILE* out = popen(cmd.c_str(), "r");
  if (!out) return run;
  // "bench: <user> user <sys> sys <real> real decode_video 0.0": one or more
  // per packet (the decoder is asked until it has no picture left), then the
  // encoder's per picture.
  char line[512];
  std::string last;
  while (std::fgets(line, sizeof line, out)) {
    const char* b = std::strstr(line, "bench:");
    unsigned long long us = 0;
    char what[64] = {0};
    if (!b || std::sscanf(b, "bench: %*u user %*u sys %llu real %63s", &us, what) != 2) continue;
    const bool decode = std::strcmp(what, "decode_video") == 0;
    if (!decode && std::strcmp(what, "encode_video") != 0) continue;
    std::vector<double>& v = decode ? run.decodeMs : run.writeMs;
    if (last != what) v.push_back(0);
    v.back() += static_cast<double>(us) / 1000.0;
    last = what;
  }
  if (pclose(out) != 0) return AnchorRun{};
  return run;
}

// The plug-in's host runs every thread at nice -10 (Switchyard's own
// setting). setpriority and sched_setscheduler act on one thread on Linux:
// every thread of the process is set, and threads started later inherit it.
void ScheduleAllThreads(bool realtime) {
  for (pid_t tid : streamlet::ProcessThreads()) {
    sched_param sp{};
    sp.sched_priority = realtime ? 10 : 0;
    if (sched_setscheduler(tid, realtime ? SCHED_RR : SCHED_OTHER, &sp) != 0 && realtime) {
      std::perror("real-time scheduling");
      return;
    }
    if (!realtime) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kHostNice);
  }
}

// The plug-in without its decoder's threads kept apart: every thread of the
// process may run on every processor of the process's set (this thread's:
// it holds no decoder). Returns each thread's mask, to be put back.
std::vector<std::pair<pid_t, cpu_set_t>> LetAllThreadsLoose() {
  cpu_set_t all;
  CPU_ZERO(&all);
  std::vector<std::pair<pid_t, cpu_set_t>> saved;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return saved;
  for (pid_t tid : streamlet::ProcessThreads()) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;
    saved.emplace_back(tid, mask);
    (void)sched_setaffinity(tid, sizeof all, &all);
  }
  return saved;
}

// Masks the plug-in changed itself meanwhile (it reviews them as the
// machine's load changes) are its own and stay.
void PutMasksBack(const std::vector<std::pair<pid_t, cpu_set_t>>& saved) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  for (const auto& [tid, mask] : saved) {
    cpu_set_t now;
    CPU_ZERO(&now);
    if (sched_getaffinity(tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &all))
      (void)sched_setaffinity(tid, sizeof mask, &mask);
  }
}

// Whether the plug-in keeps its decoder's threads apart now: some thread's
// mask is narrower than `all`, the process's set.
bool ThreadsKeptApart(const cpu_set_t& all) {
  for (pid_t tid : streamlet::ProcessThreads()) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(tid, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) < CPU_COUNT(&all)) return true;
  }
  return false;
}

struct PipelineResult {
  size_t sent = 0, published = 0;  // published: from the block's write sequence
  size_t seen = 0;                 // pictures the reader saw
  bool lastShown = false;          // the last frame sent is the block's picture at the end
  int requests = 0;  // key-frame requests of the measured run
  std::vector<double> latency;  // ms, by publish order
  std::vector<size_t> missing;  // frames not seen
  std::vector<double> burstToNewest;  // ms, per burst after a stall: its last datagram to a picture as new
  double pluginCpuMs = 0;              // CPU of the plug-in's threads over the run
  double seconds = 0;                  // length of the run
  int apartPct = 0;  // share of the run with the decoder's threads kept apart
};

// Streams through the loaded plug-in at the stream's own rate.
// stallMs > 0: every `stallEvery` frames the network holds the stream that
// long and then delivers the held frames at once, as after a Wi-Fi or USB
// hiccup.
PipelineResult RunPipeline(const std::vector<streampeer::AccessUnit>& units, int fps, int port, const uint8_t* view,
                           const std::string& eventName, uint32_t firstIndex, RequestCounter& requests,
                           int stallMs = 0, int stallEvery = 0) {
  PipelineResult r;
  std::vector<Clock::time_point> sentAt(units.size());
  std::atomic<bool> stop{false};
  std::vector<std::pair<uint32_t, Clock::time_point>> seen;
  seen.reserve(units.size());
  std::atomic<double> readerCpuMs{0};
  streampeer::StreamSender sender;
  sender.Open("127.0.0.1", static_cast<uint16_t>(port));
  // Warm-up, not measured: the decoder left by the previous stream (maybe
  // of another codec) gives up on this one before the measured run, which
  // starts with a key frame.
  const auto warmPeriod = std::chrono::milliseconds(1000 / fps);
  for (size_t i = 0; i < 20 && i < units.size(); ++i) {
    sender.SendFrame(firstIndex + 50000 + static_cast<uint32_t>(i), units[i].bytes);
    std::this_thread::sleep_for(warmPeriod);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  requests.requests = 0;
  // The reader starts with the measured run, so its CPU time is all the run's.
  std::thread reader([&] {
    // Polls the block's write sequence instead of waiting for the event:
    // the auto-reset event folds pictures written close together into one
    // wake-up, and every picture's time is wanted here.
    (void)eventName;
    // Every 100 ms, whether the decoder's threads are kept apart.
    cpu_set_t all;
    CPU_ZERO(&all);
    (void)sched_getaffinity(0, sizeof all, &all);
    int looks = 0, apart = 0;
    auto nextLook = Clock::now();
    uint32_t last = VFrameShmReadBegin(view);
    while (!stop) {
      if (Clock::now() >= nextLook) {
        nextLook += std::chrono::milliseconds(100);
        ++looks;
        apart += ThreadsKeptApart(all) ? 1 : 0;
      }
      const uint32_t s = VFrameShmReadBegin(view);
      if (s == last || (s & 1u)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      const auto now = Clock::now();
      last = s;
      seen.emplace_back(VFrameShmLoadHeader(view).frameidx, now);
    }
    r.apartPct = looks ? 100 * apart / looks : 0;
    readerCpuMs = ThreadCpuMs();
  });

  const uint32_t seqStart = VFrameShmReadBegin(view) & ~1u;
  const double cpu0 = ProcessCpuMs(), mainCpu0 = ThreadCpuMs();
  const auto run0 = Clock::now();
  std::vector<size_t> burstLast;  // the last frame of each burst
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  auto due = Clock::now() + std::chrono::milliseconds(200);
  const size_t held = stallMs > 0 ? static_cast<size_t>(stallMs * fps / 1000) : 0;
  for (size_t i = 0; i < units.size(); ++i) {
    // Frames i..i+held-1 of a stall are sent when the stall ends.
    const bool stalled = held > 0 && stallEvery > 0 && i > 0 && i % static_cast<size_t>(stallEvery) == 0;
    const size_t last = stalled ? std::min(units.size(), i + held) : i + 1;
    due += period * static_cast<long>(last - i - 1);
    std::this_thread::sleep_until(due);
    due += period;
    for (size_t k = i; k < last; ++k) {
      sender.SendFrame(firstIndex + static_cast<uint32_t>(k), units[k].bytes);
      sentAt[k] = Clock::now();
      ++r.sent;
    }
    if (stalled) burstLast.push_back(last - 1);
    i = last - 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double mainCpu = ThreadCpuMs() - mainCpu0;
  if (sender.SendFailures()) std::printf("    datagrams not sent: %llu\n", static_cast<unsigned long long>(sender.SendFailures()));
  stop = true;
  reader.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - run0).count();
  r.pluginCpuMs = std::max(0.0, ProcessCpuMs() - cpu0 - mainCpu - readerCpuMs.load());
  r.published = ((VFrameShmReadBegin(view) & ~1u) - seqStart) / 2;
  r.lastShown = VFrameShmLoadHeader(view).frameidx == firstIndex + units.size() - 1;
  r.requests = requests.requests;
  std::vector<bool> got(units.size());
  for (auto& [idx, t] : seen) {
    const uint32_t i = idx - firstIndex;
    if (i >= units.size()) continue;
    ++r.seen;
    got[i] = true;
    r.latency.push_back(Ms(t - sentAt[i]));
  }
  for (size_t i = 0; i < got.size(); ++i)
    if (!got[i]) r.missing.push_back(i);
  // A burst is caught up when a picture at least as new as its last frame
  // shows (that frame itself, or the next one when that arrived before the
  // burst was worked off).
  for (size_t last : burstLast)
    for (auto& [idx, t] : seen)
      if (idx - firstIndex < units.size() && idx - firstIndex >= last) {
        r.burstToNewest.push_back(Ms(t - sentAt[last]));
        break;
      }
  return r;
}

// Pictures not shown were either skipped because a newer frame was already
// waiting (a backlog shows only its newest picture) or lost.
// Printed only when fewer were published than sent (the reader may miss a
// picture that was published).
void PrintMissing(const PipelineResult& r) {
  if (r.missing.empty() || r.published >= r.sent) return;
  std::printf("    not shown (newer frame waiting, or lost):");
  for (size_t i = 0; i < r.missing.size() && i < 20; ++i) std::printf(" %zu", r.missing[i]);
  std::printf("%s\n", r.missing.size() > 20 ? " ..." : "");
}

// Frames are lost when the decoder had to ask for a key frame (it dropped
// frames) or the stream's last frame never showed.
// Returns the frames counted as lost (at least one when any was).
size_t Lost(const PipelineResult& r) {
  if (r.requests == 0 && r.lastShown) return 0;
  return std::max<size_t>(1, r.sent > r.published ? r.sent - r.published : 0);
}

// In-process cost per frame at one size: decoding alone, and the pipeline's
// own stages (reassembly of the datagram payloads, NV12 conversion into a
// mapped block, publishing) around the same decoder. Returns the ms per
// frame of all stages together.
double PipelineOverhead(const std::vector<streampeer::AccessUnit>& units, int threads) {
  std::vector<std::vector<std::string>> packets;
  for (size_t i = 0; i < units.size(); ++i) packets.push_back(streampeer::Packetise(static_cast<uint32_t>(i), units[i].bytes, 1400));
  std::vector<uint8_t> block(kVFrameBlockSize);
  double decodeMs = 0, reassemblyMs = 0, convertMs = 0, firstMs = 0;
  VDecoder decoder(threads);
  VFrameBuffer buffer;
  std::string frame;
  for (size_t i = 0; i < units.size(); ++i) {
    auto t0 = Clock::now();
    for (const std::string& p : packets[i]) {
      const auto h = ParseVStreamPacketHeader(reinterpret_cast<const uint8_t*>(p.data()));
      buffer.insert(h, reinterpret_cast<const uint8_t*>(p.data()) + 8, h.length - 8);
    }
    buffer.take(frame);
    auto t1 = Clock::now();
    VDecoder::Picture pic;
    decoder.Decode(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()), pic);
    auto t2 = Clock::now();
    VFrameShmWriteBegin(block.data());
    decoder.ConvertToNV12(block.data() + kVFramePictureOffset, kVFrameMaxPicture);
    VFrameSlotHeader hdr{static_cast<uint32_t>(i), static_cast<uint16_t>(pic.width), static_cast<uint16_t>(pic.height),
                         static_cast<uint32_t>(decoder.NV12Size())};
    std::memcpy(block.data() + kVFrameSlotOffset, &hdr, sizeof hdr);
    VFrameShmWriteEnd(block.data());
    auto t3 = Clock::now();
    if (i == 0) {  // the first frame pays the probe and the open
      firstMs = Ms(t3 - t1);
      continue;
    }
    reassemblyMs += Ms(t1 - t0);
    decodeMs += Ms(t2 - t1);
    convertMs += Ms(t3 - t2);
  }
  const double n = static_cast<double>(units.size() - 1);
  std::printf("    decoder threads %-2d decode %.2f ms/frame | reassembly %.3f + conversion/publish %.3f ms = %.1f%% of decode | first picture (probe, open, decode, NV12) %.2f ms\n",
              threads, decodeMs / n, reassemblyMs / n, convertMs / n, 100.0 * (reassemblyMs + convertMs) / decodeMs,
              firstMs);
  return (decodeMs + reassemblyMs + convertMs) / n;
}

// Decoding alone, ms per frame (the first frame, which pays the probe and
// the decoder's open, is not counted). fps > 0: as the stream feeds it, one
// frame per period of the stream and the decoder idle in between (its
// threads asleep, its caches left to the machine's other work); else back
// to back.
double DecodeMsPerFrame(const std::vector<streampeer::AccessUnit>& units, int threads, int fps = 0) {
  VDecoder decoder(threads);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(fps, 1)));
  auto due = Clock::now();
  double ms = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (fps > 0) {
      std::this_thread::sleep_until(due);
      due += period;
    }
    VDecoder::Picture pic;
    const auto t0 = Clock::now();
    decoder.Decode(reinterpret_cast<const uint8_t*>(units[i].bytes.data()),
                   static_cast<uint32_t>(units[i].bytes.size()), pic);
    if (i > 0) ms += Ms(Clock::now() - t0);
  }
  return ms / static_cast<double>(units.size() - 1);
}

void ThreadsSweep(const std::vector<streampeer::AccessUnit>& units, const std::vector<int>& counts, int repeats) {
  std::vector<std::vector<double>> ms(counts.size());
  for (int r = 0; r < repeats; ++r)
    for (size_t c = 0; c < counts.size(); ++c) ms[c].push_back(DecodeMsPerFrame(units, counts[c]));
  std::printf("    decode ms/frame by slice threads (median / best of %d rounds):", repeats);
  for (size_t c = 0; c < counts.size(); ++c)
    std::printf(" %d: %.2f/%.2f", counts[c], Percentile(ms[c], 50), Percentile(ms[c], 0));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin, dir = "/tmp/streamlet-bench", only;
  bool realtime = false, paced = false, unspread = false;
  int seconds = 10, repeats = 5;
  std::vector<int> sweep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--plugin") plugin = argv[i + 1];
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--realtime") realtime = std::atoi(argv[i + 1]) != 0;
    else if (a == "--paced") paced = std::atoi(argv[i + 1]) != 0;
    else if (a == "--unspread") unspread = std::atoi(argv[i + 1]) != 0;
    else if (a == "--repeats") repeats = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--threads-sweep") {
      for (const char* p = argv[i + 1]; *p;) {
        sweep.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    }
  }
  if (plugin.empty()) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string d(exe, n > 0 ? static_cast<size_t>(n) : 0);
    plugin = d.substr(0, d.rfind('/')) + "/../../out/NetworkChannel/Streamlet.so";
  }
  mkdir(dir.c_str(), 0755);
  // As the host: nice -10 for this thread and every thread started from it.
  errno = 0;
  if (setpriority(PRIO_PROCESS, 0, kHostNice) != 0)
    std::printf("nice %d refused (%s): the plug-in runs at nice %d\n", kHostNice, std::strerror(errno),
                getpriority(PRIO_PROCESS, 0));
  // A port and block of its own, so a running system is left alone.
  const int port = 29111;
  const std::string shm = "velk_bench_vframe_" + std::to_string(getpid());
  const std::string event = shm + "_ev";
  setenv("VELK_STREAM_PORT", std::to_string(port).c_str(), 1);
  setenv("VELK_VFRAME_SHM_NAME", shm.c_str(), 1);
  setenv("VELK_VFRAME_EVENT_NAME", event.c_str(), 1);
  setenv("GLOG_minloglevel", "1", 0);

  void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", plugin.c_str(), dlerror());
    return 2;
  }
  auto create = reinterpret_cast<CreatePlugInterfaceFn>(dlsym(lib, "CreatePlugInterface"));
  IAVStreamInterface* streamlet = create ? create() : nullptr;
  RequestCounter requests;
  if (streamlet) streamlet->SetTcpOper(&requests);
  // The sender plays the device on loopback: the plug-in reads the device's
  // address from the config.ini of its current folder when it starts.
  std::ofstream(dir + "/config.ini") << "[config]\nip=127.0.0.1\n";
  char here[4096];
  const bool moved = getcwd(here, sizeof here) && chdir(dir.c_str()) == 0;
  const int started = streamlet ? streamlet->StartChan() : 0;
  if (moved && chdir(here) != 0) std::fprintf(stderr, "cannot return to %s\n", here);
  if (!streamlet || !moved || started != 1) {
    std::fprintf(stderr, "plug-in did not start\n");
    return 2;
  }
  const int fd = shm_open(("/" + shm).c_str(), O_RDONLY | O_NONBLOCK, 0);  // a FIFO at the name holds nobody
  const auto* view = static_cast<const uint8_t*>(mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0));
  close(fd);

  const StreamParams stream_set[] = {
      {"h264_1080p60", Codec::kH264, 1920, 1080, 60, "8M"},
      {"h264_1080p60_1slice", Codec::kH264, 1920, 1080, 60, "8M", true},
      {"h264_2160p30", Codec::kH264, 3840, 2160, 30, "20M"},
      {"h264_2160p30_1slice", Codec::kH264, 3840, 2160, 30, "20M", true},
      {"hevc_2160p30", Codec::kHevc, 3840, 2160, 30, "15M"},
  };
  std::printf("Streamlet pipeline vs the ffmpeg CLI (-threads 1 -filter_threads 1 -pix_fmt nv12), %d s per stream, nice %d%s%s\n",
              seconds, getpriority(PRIO_PROCESS, 0), realtime ? ", steady runs again with real-time scheduling" : "",
              unspread ? ", and without the decoder's threads kept apart" : "");
  uint32_t index = 0;
  size_t lost = 0;
  std::string results;
  for (const StreamParams& s : stream_set) {
    if (!only.empty() && only != s.name) continue;
    const int frames = s.fps * seconds;
    const std::string stream = MakeStream(dir, s, frames);
    if (stream.empty()) {
      std::printf("%s: stream could not be made\n", s.name);
      continue;
    }
    const auto units = streampeer::SplitAccessUnits([&] {
      std::string d;
      streampeer::ReadFile(stream, d);
      return d;
    }(), s.codec);
    if (!sweep.empty()) {
      std::printf("%s (%zu frames)\n", s.name, units.size());
      ThreadsSweep(units, sweep, repeats);
      std::fflush(stdout);
      continue;
    }
    // The anchor's rounds, back to back and paced, before, between and
    // after the plug-in's runs: a change of the machine's load touches both.
    std::vector<AnchorRun> backToBack, pacedRuns;
    const auto anchorRound = [&] {
      backToBack.push_back(RunAnchor(stream, 0));
      pacedRuns.push_back(RunAnchor(stream, s.fps));
    };
    anchorRound();
    const PipelineResult r = RunPipeline(units, s.fps, port, view, event, index, requests);
    index += 100000;
    anchorRound();
    // The same stream through network stalls: every 2 s (a shorter stream:
    // halfway) the stream is held for 300 ms, then the held frames arrive
    // at once.
    const int stallEvery = std::min(s.fps * 2, frames / 2);
    const PipelineResult st = RunPipeline(units, s.fps, port, view, event, index, requests, kStallMs, stallEvery);
    index += 100000;
    PipelineResult rt, loose;
    if (realtime) {
      ScheduleAllThreads(true);
      rt = RunPipeline(units, s.fps, port, view, event, index, requests);
      ScheduleAllThreads(false);
      index += 100000;
    }
    if (unspread) {
      const auto masks = LetAllThreadsLoose();
      loose = RunPipeline(units, s.fps, port, view, event, index, requests);
      PutMasksBack(masks);
      index += 100000;
    }
    anchorRound();
    std::vector<double> b2bMs, pacedMs, burstMs;
    const size_t burstFrames = static_cast<size_t>(kStallMs * s.fps / 1000);
    for (const AnchorRun& a : backToBack) {
      b2bMs.push_back(a.MsPerFrame());
      // The bursts of the stall run (RunPipeline holds the frames from
      // every stallEvery-th on).
      std::vector<double> bursts;
      for (size_t i = static_cast<size_t>(stallEvery); i < units.size(); i += static_cast<size_t>(stallEvery))
        if (const double ms = a.BurstMs(i, std::min(burstFrames, units.size() - i)); ms > 0) bursts.push_back(ms);
      burstMs.push_back(Percentile(bursts, 50));
    }
    for (const AnchorRun& a : pacedRuns) pacedMs.push_back(a.MsPerFrame());
    const double anchor = Percentile(b2bMs, 50), pacedAnchor = Percentile(pacedMs, 50);
    const double burstAnchor = Percentile(burstMs, 50);
    const auto spread = [](const std::vector<double>& v) {
      const double m = Percentile(v, 50);
      return m > 0 ? 100.0 * (Percentile(v, 100) - Percentile(v, 0)) / m : 0.0;
    };
    const double streamMs = 1000.0 * static_cast<double>(units.size()) / s.fps;
    const double cpu = r.pluginCpuMs / streamMs, anchorCpu = anchor * s.fps / 1000.0;
    const size_t half = r.latency.size() / 2;
    const std::vector<double> first(r.latency.begin(), r.latency.begin() + half);
    const std::vector<double> second(r.latency.begin() + half, r.latency.end());
    std::printf("%s (%zu frames)\n", s.name, units.size());
    std::printf("    anchor ffmpeg, one thread, per frame (median over the frames): back to back %.2f ms (rounds %.2f, %.2f, %.2f; spread %.1f%%; %.0f frames/s, the stream needs %d) | paced at %d frames/s %.2f ms (rounds %.2f, %.2f, %.2f; spread %.1f%%) | a burst of %zu caught up %.2f ms (rounds %.2f, %.2f, %.2f)\n",
                anchor, b2bMs[0], b2bMs[1], b2bMs[2], spread(b2bMs), anchor > 0 ? 1000.0 / anchor : 0.0, s.fps,
                s.fps, pacedAnchor, pacedMs[0], pacedMs[1], pacedMs[2], spread(pacedMs), burstFrames, burstAnchor,
                burstMs[0], burstMs[1], burstMs[2]);
    if (anchor <= 0 || pacedAnchor <= 0) std::printf("    ANCHOR FAILED: ffmpeg gave no per-frame times\n");
    std::printf("    pipeline: published %zu of %zu (reader saw %zu) | latency p50 %.2f ms, p99 %.2f ms, max %.2f ms | p50 first half %.2f ms, second half %.2f ms | CPU %.3f cores | decoder threads kept apart %d%% of the run\n",
                r.published, r.sent, r.seen, Percentile(r.latency, 50), Percentile(r.latency, 99),
                Percentile(r.latency, 100), Percentile(first, 50), Percentile(second, 50), cpu, r.apartPct);
    PrintMissing(r);
    lost += Lost(r);
    std::printf("    stalls of %d ms every %.1f s: published %zu of %zu | key-frame requests %d | latency p50 %.2f ms, p99 %.2f ms, max %.2f ms | burst of %zu: last datagram to its newest picture p50 %.2f ms, max %.2f ms (%zu bursts)\n",
                kStallMs, static_cast<double>(stallEvery) / s.fps, st.published, st.sent, st.requests, Percentile(st.latency, 50), Percentile(st.latency, 99),
                Percentile(st.latency, 100), burstFrames, Percentile(st.burstToNewest, 50),
                Percentile(st.burstToNewest, 100), st.burstToNewest.size());
    PrintMissing(st);
    lost += Lost(st);
    // An extra steady run: its line, and its frames lost.
    const auto extraRun = [&](const char* what, const PipelineResult& x) {
      std::printf("    %s: published %zu of %zu | latency p50 %.2f ms, p99 %.2f ms, max %.2f ms | CPU %.3f cores | decoder threads kept apart %d%% of the run\n",
                  what, x.published, x.sent, Percentile(x.latency, 50), Percentile(x.latency, 99),
                  Percentile(x.latency, 100), x.pluginCpuMs / streamMs, x.apartPct);
      PrintMissing(x);
      lost += Lost(x);
    };
    if (realtime) extraRun("real-time scheduling", rt);
    if (unspread) extraRun("decoder threads not kept apart", loose);
    PipelineOverhead(units, VDecoder::DefaultThreads());
    const double oneThreadMs = PipelineOverhead(units, 1);
    if (paced) {
      for (int threads : {VDecoder::DefaultThreads(), 1})
        std::printf("    decoder threads %-2d at the stream's rate: decode %.2f ms/frame\n", threads,
                    DecodeMsPerFrame(units, threads, s.fps));
    }
    std::fflush(stdout);
    char line[1536];
    std::snprintf(line, sizeof line,
                  "RESULT stream.%s latency_p50 %.2f ms anchor=%.2f lost=%zu published=%zu/%zu apart=%d%%\n"
                  "RESULT stream.%s latency_p50_vs_paced %.2f ms anchor=%.2f\n"
                  "RESULT stream.%s decode_paced %.2f ms anchor=%.2f\n"
                  "RESULT stream.%s cpu %.3f cores anchor=%.3f\n"
                  "RESULT stream.%s stalls_latency_p50 %.2f ms anchor=%.2f lost=%zu published=%zu/%zu\n",
                  s.name, Percentile(r.latency, 50), anchor, Lost(r), r.published, r.sent, r.apartPct, s.name,
                  Percentile(r.latency, 50), pacedAnchor, s.name, pacedAnchor, anchor, s.name, cpu, anchorCpu,
                  s.name, Percentile(st.latency, 50), anchor, Lost(st), st.published, st.sent);
    results += line;
    // A burst whose newest frame never showed is counted as lost above.
    if (!st.burstToNewest.empty()) {
      std::snprintf(line, sizeof line, "RESULT stream.%s burst_to_newest_p50 %.2f ms anchor=%.2f bursts=%zu\n", s.name,
                    Percentile(st.burstToNewest, 50), burstAnchor, st.burstToNewest.size());
      results += line;
    }
    std::snprintf(line, sizeof line, "RESULT stream.%s pipeline_rate %.1f frames/s anchor=%.1f\n", s.name,
                  1000.0 / oneThreadMs, anchor > 0 ? 1000.0 / anchor : 0.0);
    results += line;
    if (realtime) {
      std::snprintf(line, sizeof line,
                    "RESULT stream.%s.realtime latency_p50 %.2f ms anchor=%.2f lost=%zu published=%zu/%zu apart=%d%%\n"
                    "RESULT stream.%s.realtime cpu %.3f cores anchor=%.3f\n",
                    s.name, Percentile(rt.latency, 50), anchor, Lost(rt), rt.published, rt.sent, rt.apartPct, s.name,
                    rt.pluginCpuMs / streamMs, anchorCpu);
      results += line;
    }
    if (unspread) {
      std::snprintf(line, sizeof line,
                    "RESULT stream.%s.unspread latency_p50 %.2f ms anchor=%.2f lost=%zu published=%zu/%zu apart=%d%%\n",
                    s.name, Percentile(loose.latency, 50), anchor, Lost(loose), loose.published, loose.sent,
                    loose.apartPct);
      results += line;
    }
  }
  streamlet->StopChan();
  shm_unlink(("/" + shm).c_str());
  if (lost) std::printf("FRAMES LOST: a key-frame request was needed or the last frame was not shown\n");
  std::printf("%s", results.c_str());
  std::fflush(stdout);
  std::_Exit(lost ? 1 : 0);  // the plug-in's threads belong to the process until its end
}

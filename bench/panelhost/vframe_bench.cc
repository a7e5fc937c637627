// Cost of taking one published frame out of the shared-memory block into a
// Qt video frame (header check, one allocation, two plane copies).
//
// The anchor, in the same run: the same bytes copied from one buffer into a
// fresh allocation, nothing else. The last lines are machine-readable:
//   RESULT frame-read.<size> read <ms> ms anchor=<ms>
#include <unistd.h>

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "PANELHOST/src/VFrameReader.h"
#include "PANELHOST/tests/TestFrameWriter.h"
#include "bench/support/result_collector.h"

static void BM_ReadFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const std::string suffix = std::to_string(getpid());
  TestFrameWriter writer("panelhost_bench_vframe_" + suffix, "panelhost_bench_vevent_" + suffix);
  if (!writer.ok()) {
    state.SkipWithError("cannot create the frame block");
    return;
  }
  writer.write(1, w, h, TestFrameWriter::Pattern(w, h, 1));
  VFrameReader reader(writer.shmName(), writer.eventName());
  if (!reader.connect()) {
    state.SkipWithError("cannot open the frame block");
    return;
  }
  for (auto _ : state) {
    QVideoFrame frame;
    VFrameReader::Info info;
    if (reader.read(frame, info) != VFrameReader::Read::kOk) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(VFrameReader::Nv12Size(w, h)));
}
BENCHMARK(BM_ReadFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// The anchor: one allocation and one copy of the picture's bytes.
static void BM_PlainCopy(benchmark::State& state) {
  const size_t size = VFrameReader::Nv12Size(size_t(state.range(0)), size_t(state.range(1)));
  const std::vector<uint8_t> source = TestFrameWriter::Pattern(size_t(state.range(0)), size_t(state.range(1)), 1);
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), source.data(), std::min(size, source.size()));
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_PlainCopy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  ResultCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (const char* size : {"1920/1080", "3840/2160"}) {
    const auto read = collector.figures.find(std::string("BM_ReadFrame/") + size);
    const auto copy = collector.figures.find(std::string("BM_PlainCopy/") + size);
    if (read == collector.figures.end() || copy == collector.figures.end()) continue;
    std::printf("\nRESULT frame-read.%s read %.3f ms anchor=%.3f\n", size[0] == '1' ? "1080p" : "2160p",
                read->second.real_time, copy->second.real_time);
  }
  return 0;
}

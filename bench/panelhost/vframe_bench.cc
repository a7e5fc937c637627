// Cost of taking one published frame out of the shared-memory block into a
// Qt video frame (header check, one allocation, two plane copies).
#include <unistd.h>

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include "PANELHOST/src/VFrameReader.h"
#include "PANELHOST/tests/TestFrameWriter.h"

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

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

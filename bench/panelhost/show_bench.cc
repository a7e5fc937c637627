// Panelhost's CPU per shown frame of the monitor window: a 1080p30 NV12
// stream published into the shared-memory block is read by Panelhost's
// reader (VFrameReader and NV12VideoSource, as DeviceControl's reader thread
// runs them) and shown by a VideoOutput in a window of the monitor's size.
//
// Reported per shown frame (a frame the window rendered and swapped):
//  - the process's CPU time, less the CPU of the thread that plays the
//    stream's writer (that is Switchyard's work);
//  - the reader thread's share of it (ours: waiting for the event, the block
//    read, the copy into the video frame, the hand-over to the sink).
//
// The anchor, in the same run: the same window fed at the same rate by a
// plain thread that hands one video frame, filled once, to the same sink:
// Qt's own cost of showing a frame, with nothing of ours in the way. The two
// take turns in rounds, so a change of load touches both. Exits non-zero
// when the window shows no frame of the stream. The last lines are
// machine-readable:
//   RESULT panelhost-show cpu_per_frame <ms> ms anchor=<ms> ...
//
//   panelhost_show_bench [--seconds N] [--rounds N]
// Uses the X display of DISPLAY when one is set, else the offscreen platform.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <QVideoSink>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PANELHOST/src/NV12VideoSource.h"
#include "PANELHOST/src/VFrameReader.h"
#include "PANELHOST/tests/TestFrameWriter.h"
#include "bench/support/cpu_time.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kRate = 30;

// Calls `tick` kRate times a second until `stop`.
template <typename F>
void Paced(const std::atomic<bool>& stop, F&& tick) {
  auto next = Clock::now();
  while (!stop) {
    tick();
    next += std::chrono::microseconds(1000000 / kRate);
    std::this_thread::sleep_until(next);
  }
}

struct Phase {
  double cpu_ms = 0;     // the process less the stream's writer
  double reader_ms = 0;  // the reader thread (ours); 0 for the anchor
  long shown = 0;        // frames the window swapped
  long delivered = 0;    // frames handed to the sink
};

class Bench {
 public:
  Bench(QQuickView& view, NV12VideoSource& source) : view_(view), source_(source) {
    QObject::connect(&view_, &QQuickWindow::frameSwapped, [this] { ++swapped_; });
  }

  // The stream through Panelhost's reader.
  Phase Stream(double seconds) {
    const std::string suffix = std::to_string(getpid());
    TestFrameWriter writer("panelhost_show_bench_vframe_" + suffix, "panelhost_show_bench_vevent_" + suffix);
    if (!writer.ok()) return {};
    std::vector<uint8_t> pics[2] = {TestFrameWriter::Pattern(kWidth, kHeight, 1),
                                    TestFrameWriter::Pattern(kWidth, kHeight, 60)};
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    double writer_ms = 0, reader_ms = 0;
    std::thread reader, play;
    Phase p = Run(
        seconds,
        [&] {
          reader = std::thread([&] {
            VFrameReader r(writer.shmName(), writer.eventName());
            while (!stop && !r.connect()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            while (!stop) {
              if (r.wait(100) != VFrameReader::Wait::kSignalled) continue;
              QVideoFrame frame;
              VFrameReader::Info info;
              if (r.read(frame, info) != VFrameReader::Read::kOk) continue;
              source_.setVideoFrame(frame);
              ++delivered;
            }
            reader_ms = ThreadCpuMs();
          });
          play = std::thread([&] {
            uint32_t n = 0;
            Paced(stop, [&] {
              ++n;
              writer.write(n, kWidth, kHeight, pics[n & 1]);
            });
            writer_ms = ThreadCpuMs();
          });
        },
        [&] {
          stop = true;
          reader.join();
          play.join();
        });
    p.cpu_ms -= writer_ms;
    p.reader_ms = reader_ms;
    p.delivered = delivered;
    return p;
  }

  // The anchor: one frame, filled once, handed to the sink at the same rate.
  Phase Anchor(double seconds) {
    QVideoFrame frames[2];
    for (int i = 0; i < 2; ++i) {
      const std::vector<uint8_t> pic = TestFrameWriter::Pattern(kWidth, kHeight, i ? 60 : 1);
      frames[i] = QVideoFrame(QVideoFrameFormat(QSize(kWidth, kHeight), QVideoFrameFormat::Format_NV12));
      if (!frames[i].map(QVideoFrame::WriteOnly)) return {};
      for (int r = 0; r < kHeight; ++r)
        std::memcpy(frames[i].bits(0) + r * frames[i].bytesPerLine(0), pic.data() + r * kWidth, kWidth);
      for (int r = 0; r < kHeight / 2; ++r)
        std::memcpy(frames[i].bits(1) + r * frames[i].bytesPerLine(1), pic.data() + kWidth * kHeight + r * kWidth,
                    kWidth);
      frames[i].unmap();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread play;
    Phase p = Run(
        seconds,
        [&] {
          play = std::thread([&] {
            long n = 0;
            Paced(stop, [&] {
              source_.setVideoFrame(frames[++n & 1]);
              ++delivered;
            });
          });
        },
        [&] {
          stop = true;
          play.join();
        });
    p.delivered = delivered;
    return p;
  }

 private:
  // Starts the feed, runs the event loop for `seconds`, stops the feed.
  template <typename Start, typename Stop>
  Phase Run(double seconds, Start&& start, Stop&& stop) {
    Phase p;
    const long swapped0 = swapped_;
    const double cpu0 = ProcessCpuMs();
    start();
    QEventLoop loop;  // (quitting the application would close the window)
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    stop();
    p.shown = swapped_ - swapped0;
    p.cpu_ms = ProcessCpuMs() - cpu0;
    return p;
  }

  QQuickView& view_;
  NV12VideoSource& source_;
  long swapped_ = 0;
};

double PerFrame(double ms, long frames) { return frames > 0 ? ms / double(frames) : 0; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  setenv("GLOG_encrypt", "0", 0);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
  QGuiApplication app(argc, argv);

  // The monitor window's video output, at the window's size.
  QQuickView view;
  view.setColor(QColor("#282828"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  QQmlComponent component(view.engine());
  component.setData(R"(
import QtQuick
import QtMultimedia
Item {
    VideoOutput {
        objectName: "videoOutput"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
    }
})", QUrl());
  QObject* root = component.create();
  if (root) view.setContent(QUrl(), &component, root);
  if (!root || !view.rootObject()) {
    fprintf(stderr, "cannot load the video output\n");
    return 1;
  }
  view.resize(1440, 810);
  view.show();
  auto* output = view.rootObject()->findChild<QObject*>("videoOutput");
  auto* sink = output ? output->property("videoSink").value<QVideoSink*>() : nullptr;
  if (!sink) {
    fprintf(stderr, "the video output has no sink\n");
    return 1;
  }
  NV12VideoSource source;
  source.setVideoSink(sink);

  Bench bench(view, source);
  printf("platform %s, graphics API %d (0 unknown, 1 software, 2 OpenVG, 3 OpenGL, 4 Direct3D 11, 5 Vulkan, "
         "6 Metal, 7 null), %dx%d at %d frames/s, %d rounds of %.1f s each\n",
         qPrintable(QGuiApplication::platformName()), int(view.rendererInterface()->graphicsApi()), kWidth,
         kHeight, kRate, rounds, seconds);
  Phase stream, anchor;
  for (int r = 0; r < rounds; ++r) {
    const Phase a = bench.Anchor(seconds);
    const Phase s = bench.Stream(seconds);
    printf("round %d: anchor %ld shown of %ld, %.1f ms CPU; stream %ld shown of %ld, %.1f ms CPU, reader %.1f ms\n",
           r + 1, a.shown, a.delivered, a.cpu_ms, s.shown, s.delivered, s.cpu_ms, s.reader_ms);
    anchor.cpu_ms += a.cpu_ms;
    anchor.shown += a.shown;
    anchor.delivered += a.delivered;
    stream.cpu_ms += s.cpu_ms;
    stream.reader_ms += s.reader_ms;
    stream.shown += s.shown;
    stream.delivered += s.delivered;
  }
  const double per = PerFrame(stream.cpu_ms, stream.shown), anchor_per = PerFrame(anchor.cpu_ms, anchor.shown);
  const double reader_per = PerFrame(stream.reader_ms, stream.delivered);
  printf("CPU per shown frame: %.3f ms (the reader %.3f ms per delivered frame), anchor %.3f ms\n", per, reader_per,
         anchor_per);
  printf("RESULT panelhost-show cpu_per_frame %.3f ms anchor=%.3f lost=%d shown=%ld\n", per, anchor_per,
         stream.shown == 0 ? 1 : 0, stream.shown);
  printf("RESULT panelhost-show reader_cpu_per_frame %.3f ms anchor=- delivered=%ld share_of_frame_pct=%.1f\n",
         reader_per, stream.delivered, per > 0 ? 100 * reader_per / per : 0);
  return stream.shown == 0 ? 1 : 0;
}

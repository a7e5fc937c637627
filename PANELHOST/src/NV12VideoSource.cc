/*
 * Forwards frames to whichever QML sink is current; one mutex guards the sink pointer, so a frame
 * and a sink change never interleave.
 */
#include "PANELHOST/src/NV12VideoSource.h"

NV12VideoSource::NV12VideoSource(QObject* parent) : QObject(parent) {}

QVideoSink* NV12VideoSource::videoSink() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_videoSink.data();
}

void NV12VideoSource::setVideoSink(QVideoSink* sink) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_videoSink.data() == sink) return;
    m_videoSink = sink;
  }
  // The signal is emitted outside the lock, so slots calling videoSink() don't block on the
  // non-recursive mutex.
  emit videoSinkChanged();
}

void NV12VideoSource::setVideoFrame(const QVideoFrame& frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Frames arriving before a sink is set, or after the QPointer nulls out because the sink was
  // destroyed, are dropped.
  if (m_videoSink) m_videoSink->setVideoFrame(frame);
}

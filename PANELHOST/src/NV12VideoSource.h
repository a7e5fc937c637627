// Hands decoded frames to the QML video sink of the monitor window.
#pragma once

#include <mutex>

#include <QObject>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

class NV12VideoSource : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged FINAL)
 public:
  explicit NV12VideoSource(QObject* parent = nullptr);

  QVideoSink* videoSink() const;
  void setVideoSink(QVideoSink* sink);
  // Called on the reader thread; serialised with setVideoSink so no frame
  // reaches a sink after it was replaced.
  void setVideoFrame(const QVideoFrame& frame);

 signals:
  void videoSinkChanged();

 private:
  mutable std::mutex m_mutex;
  QPointer<QVideoSink> m_videoSink;
};

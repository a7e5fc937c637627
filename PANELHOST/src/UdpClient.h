// The pointer-event socket on 127.0.0.1 and the queue of what reaches it.
#pragma once

#include <atomic>

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QNetworkDatagram>
#include <QObject>
#include <QUdpSocket>
#include <QWaitCondition>

class UdpClient : public QObject {
  Q_OBJECT
 public:
  explicit UdpClient(QObject* parent = nullptr);
  ~UdpClient() override;

  bool bind(quint16 port);
  // logLine false leaves out the "send to" line (rate-limited pointer moves).
  // The line shows the first `shownLength` bytes (all when negative): what
  // follows them may be a secret.
  void send(const char* data, int length, quint16 port, const QHostAddress& host,
            bool logLine = true, int shownLength = -1);
  // The oldest received datagram; false when none arrived in time or the
  // client stops.
  bool receive(QNetworkDatagram& datagram, int timeoutMs);
  // Wakes every receiver and refuses further receives; closes the socket.
  void stop();
  quint16 localPort() const { return m_socket->localPort(); }

 private slots:
  void readPendingDatagrams();

 private:
  QUdpSocket* m_socket;
  QList<QNetworkDatagram> m_datagrams;
  QMutex m_queueMutex;
  QWaitCondition m_queueCondition;
  std::atomic<bool> m_stopped{false};
};

// Bytes as two upper-case hex digits each, each followed by a blank.
QString HexBytes(const QByteArray& bytes);

/*
 * Wraps a UDP socket bound to the loopback address. send writes one datagram and can log its bytes
 * as hex, but only after bind has succeeded. On the socket's readyRead, readPendingDatagrams moves
 * incoming datagrams into a mutex-guarded list. receive hands them out oldest first, waiting on a
 * condition up to a timeout. stop sets a flag that wakes and refuses every waiting or later
 * receive, and closes the socket.
 */
#include "PANELHOST/src/UdpClient.h"

#include <algorithm>

#include "VELKLog/log.h"

// Each byte becomes two upper-case hex digits and a space, so bytes 0x0A 0xFF give "0A FF " with a
// trailing space; the cast through uint8_t keeps bytes above 0x7F from being sign-extended.
QString HexBytes(const QByteArray& bytes) {
  QString out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes)
    out += QString::asprintf("%02X ", static_cast<unsigned>(static_cast<uint8_t>(c)));
  return out;
}

// The socket is a child of this object, so Qt deletes it with the client.
UdpClient::UdpClient(QObject* parent) : QObject(parent), m_socket(new QUdpSocket(this)) {
  LOG(INFO) << "UdpClient";
  connect(m_socket, &QUdpSocket::readyRead, this, &UdpClient::readPendingDatagrams);
}

UdpClient::~UdpClient() {
  LOG(INFO) << "~UdpClient";
  stop();
}

void UdpClient::stop() {
  {
    QMutexLocker lock(&m_queueMutex);
    m_stopped = true;
    // wakeAll, so every receive blocked in wait returns and sees the flag.
    m_queueCondition.wakeAll();
  }
  if (m_socket->state() == QAbstractSocket::BoundState) m_socket->close();
}

bool UdpClient::bind(quint16 port) {
  LOG(INFO) << "bound to port:" << port;
  // An already bound socket counts as success even when it is bound to another port than the one
  // asked for.
  if (m_socket->state() == QAbstractSocket::BoundState) {
    LOG(INFO) << "Socket is already bound";
    return true;
  }
  // Only LocalHost is bound, so only datagrams sent over this machine's loopback reach the client.
  if (!m_socket->bind(QHostAddress::LocalHost, port, QAbstractSocket::DefaultForPlatform)) {
    LOG(ERROR) << "Failed to bind to port:" << port
               << ", error:" << m_socket->errorString().toStdString();
    return false;
  }
  return true;
}

void UdpClient::send(const char* data, int length, quint16 port, const QHostAddress& host,
                     bool logLine, int shownLength) {
  if (m_socket->state() != QAbstractSocket::BoundState) {
    LOG(ERROR) << "Cannot send data: socket not bound";
    return;
  }
  const qint64 written = m_socket->writeDatagram(data, length, host, port);
  if (written < 0) {
    LOG(ERROR) << "send data failed:" << m_socket->errorString().toStdString();
    return;
  }
  // A partial write is logged as an error and skips the hex log line.
  if (written != length) {
    LOG(ERROR) << "need send byte:" << length << " real send byte:" << written;
    return;
  }
  // shownLength limits the logged bytes and a negative one logs all; with length 10, shownLength 4
  // logs the first four bytes and 20 is cut to 10.
  if (logLine)
    LOG(INFO) << "send to " << host.toString().toStdString() << ":" << port << " ["
              << HexBytes(QByteArray(data, shownLength < 0 ? length : std::min(shownLength, length))).toStdString()
              << "]";
}

void UdpClient::readPendingDatagrams() {
  while (m_socket->hasPendingDatagrams()) {
    QNetworkDatagram d = m_socket->receiveDatagram();
    // Invalid datagrams are dropped; each valid one is appended under the mutex and wakes one
    // waiting receive.
    if (!d.isValid()) continue;
    QMutexLocker lock(&m_queueMutex);
    m_datagrams.append(d);
    m_queueCondition.wakeOne();
  }
}

bool UdpClient::receive(QNetworkDatagram& datagram, int timeoutMs) {
  if (m_stopped) return false;
  QMutexLocker lock(&m_queueMutex);
  // Waits only once, for at most timeoutMs; if it wakes with the list still empty, say on timeout
  // or because another receiver took the datagram, it returns false rather than waiting again.
  if (m_datagrams.isEmpty() && !m_stopped) m_queueCondition.wait(&m_queueMutex, timeoutMs);
  if (m_stopped || m_datagrams.isEmpty()) return false;
  datagram = m_datagrams.takeFirst();
  return true;
}

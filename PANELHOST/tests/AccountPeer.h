// Starts the local account service (tests/peers/account) for a test and
// reads back what it received.
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QtTest>

#ifndef VELK_ACCOUNT_PEER_SCRIPT
#error "VELK_ACCOUNT_PEER_SCRIPT must name account_service.py"
#endif

class AccountPeer {
 public:
  // dir: a private folder of the test (certificates, config, request log);
  // certsDir: where the certificates are when not in dir (a second service
  // with the same test CA).
  explicit AccountPeer(const QString& dir, const QString& certsDir = QString())
      : m_dir(dir), m_certsDir(certsDir.isEmpty() ? dir + "/certs" : certsDir) {
    QDir().mkpath(dir);
    writeConfig(QJsonObject{});
    const QString portFile = dir + "/peer.port";
    QFile::remove(portFile);
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Isolated (-I): no module of the current folder or the environment's
    // module settings is imported.
    m_process.start("python3", {"-I", VELK_ACCOUNT_PEER_SCRIPT, "--dir", m_certsDir, "--config",
                                configPath(), "--log", logPath(), "--port-file", portFile});
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
      QFile f(portFile);
      if (f.open(QIODevice::ReadOnly)) {
        m_port = f.readAll().trimmed().toInt();
        if (m_port > 0) return;
      }
      m_process.waitForFinished(50);
    }
    qWarning() << "account service peer did not start";
  }
  ~AccountPeer() {
    if (m_process.state() != QProcess::NotRunning) {
      m_process.terminate();
      if (!m_process.waitForFinished(10000)) m_process.kill();
      m_process.waitForFinished(10000);
    }
  }

  bool running() const { return m_port > 0; }
  QString origin() const { return QString("https://127.0.0.1:%1").arg(m_port); }
  QString caFile() const { return m_certsDir + "/ca.pem"; }
  int port() const { return m_port; }
  QString configPath() const { return m_dir + "/peer.json"; }
  QString logPath() const { return m_dir + "/peer.log"; }

  void writeConfig(const QJsonObject& config) const {
    QSaveFile f(configPath());
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(config).toJson());
    f.commit();
  }

  // One object per request received: method, path, query, headers
  // ([name, value] in arrival order) and body.
  QList<QJsonObject> requests() const {
    QList<QJsonObject> out;
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
  }
  void clearRequests() const {
    QFile(logPath()).resize(0);
    QFile(logPath() + ".sent").resize(0);
  }
  // The body bytes of each reply the service wrote until the client left
  // (replies that log it), in order.
  QList<qint64> sentBodies() const {
    QList<qint64> out;
    for (const QJsonObject& o : sentLog())
      if (o.contains("sent")) out << o["sent"].toInteger();
    return out;
  }
  // The texts the service echoed a received secret in (echo overrides), in
  // order.
  QStringList echoed() const {
    QStringList out;
    for (const QJsonObject& o : sentLog())
      if (o.contains("echoed")) out << o["echoed"].toString();
    return out;
  }

  // The header values of a request, in order, names lower-cased.
  static QList<QPair<QString, QString>> headers(const QJsonObject& request) {
    QList<QPair<QString, QString>> out;
    for (const QJsonValue& h : request["headers"].toArray())
      out << qMakePair(h.toArray()[0].toString().toLower(), h.toArray()[1].toString());
    return out;
  }

 private:
  QList<QJsonObject> sentLog() const {
    QList<QJsonObject> out;
    QFile f(logPath() + ".sent");
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
  }

  QString m_dir;
  QString m_certsDir;
  QProcess m_process;
  int m_port = 0;
};

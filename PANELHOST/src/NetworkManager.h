// Client of the account service ("network" in QML): sign-in, registration,
// password reset, profile read and profile update. Every request has a
// time-out; every operation answers with one signal of its success/failure
// pair. The signed-in user itself is kept by DeviceControl.
#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

class NetworkManager : public QObject {
  Q_OBJECT
 public:
  // Base URL from the configuration (config.ini "Server/url").
  explicit NetworkManager(QObject* parent = nullptr);
  // Base URL given by the caller (tests).
  explicit NetworkManager(const QString& baseUrl, QObject* parent = nullptr);
  ~NetworkManager() override;

  QString baseUrl() const { return m_baseUrl; }
  int requestTimeout() const { return m_requestTimeout; }
  // Every reply is read up to this size; a longer one is ended and fails.
  static constexpr qint64 kMaxReplyBytes = qint64(1) << 20;
  // A reply to a request with the token that is no JSON is logged with at
  // most this many characters of its start.
  static constexpr qsizetype kExcerptChars = 80;
  // Redirects followed within the service's origin for one request.
  static constexpr int kMaxRedirects = 5;
  void setRequestTimeout(int ms) { m_requestTimeout = ms; }
  int activeRequestCount() const { return int(activeRequests.size()); }
  // Ends every request in flight (no signal for them) and releases the
  // access manager; called on the way out while the application exists.
  void shutdown();

  Q_INVOKABLE void login(QString email, QString password);
  Q_INVOKABLE void registerUser(QString firstName, QString lastName, QString email,
                                QString password);
  Q_INVOKABLE void resetPassword(QString email);
  Q_INVOKABLE void profileUpdate(QString firstName, QString lastName, QString company,
                                 QString title, QString imagePath);
  Q_INVOKABLE void requestUserProfile();
  Q_INVOKABLE uint imageSize(QString imagePath);

  // The picture at `imagePath` (a file path, a file URL or a qrc: path) as
  // standard Base64 of its PNG (or JPEG) encoding; empty when unreadable.
  QString loadImageToBase64(const QString& imagePath);
  // A file URL or qrc: path turned into a path QImage/QFile can open.
  static QString localImagePath(const QString& imagePath);
  // UTF-8 of `text` as URL-safe Base64 without trailing '='.
  static QByteArray b64u(const QString& text);

 signals:
  void loginSuccess(QJsonObject userData);
  void loginFailed(QString error);
  void registrationSuccess();
  void registrationFailed(QString error);
  void passwordResetSent();
  void passwordResetFailed(QString error);
  void profileUpdateSuccess(QJsonObject userData);
  void profileUpdateFailed(QString error);
  void profileRequestSuccess(QJsonObject userData);
  void profileRequestFailed(QString error);

 private:
  // What Qt buffers of a reply ahead of the reader.
  static constexpr qint64 kReadChunkBytes = 64 * 1024;
  using SuccessFn = std::function<void(const QJsonObject&)>;
  using FailureFn = std::function<void(const QString&)>;
  // One request as the caller sees it: its hops (redirects within the
  // service's origin), one time-out and one result.
  struct Exchange;

  void init();
  QNetworkRequest makeRequest(const QUrl& url) const;
  // Sends the exchange's request (its current hop) and returns the reply.
  QNetworkReply* send(Exchange& exchange);
  // Sends, logs "send:" with `logLine`, tracks and handles the exchange.
  void start(const std::shared_ptr<Exchange>& exchange, const std::string& logLine,
             std::function<void()> onTimeout);
  void handleResponse(QNetworkReply* reply, std::shared_ptr<Exchange> exchange);
  // Takes the next hop of a redirect judged at its headers.
  void followRedirect(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange,
                      const QUrl& target, int status);
  void trackRequest(QNetworkReply* reply, std::function<void()> onTimeout);
  void releaseRequest(QNetworkReply* reply);

  QNetworkAccessManager* m_manager = nullptr;
  QMap<QNetworkReply*, QTimer*> activeRequests;
  int m_requestTimeout = 30000;
  QString m_baseUrl;
  QString URL_LOGIN;
  QString URL_REGISTER;
  QString URL_FORGOT_PASSWORD;
  QList<QSslCertificate> m_caCertificates;  // the system's plus the configured test CA
};

#include "PANELHOST/src/NetworkManager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "PANELHOST/src/FileInfo.h"
#include "VELKLog/log.h"

NetworkManager::NetworkManager(QObject* parent)
    : QObject(parent), m_baseUrl(FileInfo::instance()->serverUrl()) {
  init();
}
NetworkManager::NetworkManager(const QString& baseUrl, QObject* parent)
    : QObject(parent), m_baseUrl(baseUrl) {
  init();
}
NetworkManager::~NetworkManager() = default;
void NetworkManager::init() { m_manager = new QNetworkAccessManager(this); }
void NetworkManager::login(QString, QString) {}
void NetworkManager::registerUser(QString, QString, QString, QString) {}
void NetworkManager::resetPassword(QString) {}
void NetworkManager::profileUpdate(QString, QString, QString, QString, QString) {}
void NetworkManager::requestUserProfile() { LOG(INFO) << "requestUserProfile"; }
uint NetworkManager::imageSize(QString) { return 0; }
QString NetworkManager::loadImageToBase64(const QString&) { return {}; }
QString NetworkManager::localImagePath(const QString& p) { return p; }
QByteArray NetworkManager::b64u(const QString& text) {
  return text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}
QNetworkRequest NetworkManager::makeRequest(const QUrl& url) const { return QNetworkRequest(url); }
void NetworkManager::handleResponse(QNetworkReply*, SuccessFn, FailureFn) {}
void NetworkManager::trackRequest(QNetworkReply*, std::function<void()>) {}
void NetworkManager::releaseRequest(QNetworkReply*) {}

// Client of the account service ("network" in QML). Sign-in, registration
// and profile requests arrive with the account work; the QML pages already
// call requestUserProfile.
#pragma once

#include <QObject>
#include <QString>

class NetworkManager : public QObject {
  Q_OBJECT
 public:
  explicit NetworkManager(QObject* parent = nullptr);
  QString baseUrl() const { return m_baseUrl; }

  Q_INVOKABLE void requestUserProfile();

 private:
  QString m_baseUrl;
};

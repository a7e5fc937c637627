// Stand-in for the account service client in page tests: records the calls
// the pages make and lets the test emit the service's answers.
#pragma once

#include <QFileInfo>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QUrl>

class FakeNetwork : public QObject {
  Q_OBJECT
 public:
  // One line per call: the operation's name and its arguments, "|"-joined.
  QStringList calls;

  Q_INVOKABLE void login(QString email, QString password) { record({"login", email, password}); }
  Q_INVOKABLE void registerUser(QString firstName, QString lastName, QString email, QString password) {
    record({"registerUser", firstName, lastName, email, password});
  }
  Q_INVOKABLE void resetPassword(QString email) { record({"resetPassword", email}); }
  Q_INVOKABLE void profileUpdate(QString firstName, QString lastName, QString company, QString title,
                                 QString imagePath) {
    record({"profileUpdate", firstName, lastName, company, title, imagePath});
  }
  Q_INVOKABLE void requestUserProfile() { record({"requestUserProfile"}); }
  // Size of the file behind a path or file URL, 0 when missing.
  Q_INVOKABLE uint imageSize(QString imagePath) {
    const QString path = imagePath.startsWith("file:") ? QUrl(imagePath).toLocalFile() : imagePath;
    return uint(QFileInfo(path).size());
  }

  QStringList take() {
    QStringList out;
    out.swap(calls);
    return out;
  }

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
  void record(const QStringList& parts) { calls << parts.join("|"); }
};

// NetworkManager against the local account service: what the service
// receives for each request, how replies are judged, time-outs, missing
// credentials, certificate checks and what reaches the log.
#include <fcntl.h>
#include <unistd.h>

#include <QImage>
#include <QSignalSpy>

#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/NetworkManager.h"
#include "PANELHOST/tests/AccountPeer.h"
#include "PANELHOST/tests/TestSupport.h"

namespace {

QString B64u(const QString& s) { return QString::fromLatin1(NetworkManager::b64u(s)); }

// Everything written to standard error (where the log goes in tests) while
// `fn` runs.
QByteArray CaptureStderr(const QString& file, const std::function<void()>& fn) {
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  QFile f(file);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

}  // namespace

class NetworkTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  std::unique_ptr<AccountPeer> m_peer;

  std::unique_ptr<NetworkManager> makeClient(int timeoutMs = 30000) {
    auto nm = std::make_unique<NetworkManager>(m_peer->origin());
    nm->setRequestTimeout(timeoutMs);
    return nm;
  }

  void seedUser() {
    m_peer->writeConfig(QJsonObject{
        {"users", QJsonArray{QJsonObject{{"userId", "u 1/ä?"},
                                         {"email", "ann@example.com"},
                                         {"password", "s3cret+/=?"},
                                         {"firstName", "Ann"},
                                         {"lastName", "Lee"},
                                         {"company", "Velk"},
                                         {"title", "CTO"},
                                         {"picture", ""}}}}});
  }

 private slots:
  void initTestCase() {
    m_peer = std::make_unique<AccountPeer>(m_dir.path() + "/peer");
    QVERIFY(m_peer->running());
    qputenv("VELK_ACCOUNT_CA_FILE", m_peer->caFile().toUtf8());
    seedUser();
  }

  void init() {
    m_peer->clearRequests();
    seedUser();
  }

  // Request by request, what the service receives.
  void requestTable() {
    auto nm = makeClient();
    DeviceControl* dc = DeviceControl::instance();
    dc->setUserId("u 1/ä?");
    dc->setToken("tok-ü1");

    QSignalSpy done(nm.get(), &NetworkManager::loginFailed);
    QSignalSpy ok(nm.get(), &NetworkManager::loginSuccess);
    nm->login("ann@example.com", "wrong pässword");
    QTRY_COMPARE_WITH_TIMEOUT(done.count() + ok.count(), 1, 30000);
    nm->registerUser("Zoë", "O'Neil", "zoe@example.com", "p+/w?");
    nm->resetPassword("ann@example.com");
    nm->requestUserProfile();
    nm->profileUpdate("Ann", "Lee", "Velk", "CEO", "");
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->requests().size(), 5, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(nm->activeRequestCount(), 0, 30000);

    struct Expect {
      QString method, path, query, body;
      QStringList ourHeaders;  // "name: value" of ours, in the order sent
    };
    const QString profilePath = "/nc/users/u%201%2F%C3%A4%3F";
    const QList<Expect> table = {
        {"POST", "/nc/auth/login",
         "username=" + B64u("ann@example.com") + "&password=" + B64u("wrong pässword"), "",
         {"content-type: application/x-www-form-urlencoded", "content-length: 0"}},
        {"POST", "/nc/users/register", "",
         QString("{\"email\":\"%1\",\"firstName\":\"Zoë\",\"lastName\":\"O'Neil\","
                 "\"password\":\"%2\"}")
             .arg(B64u("zoe@example.com"), B64u("p+/w?")),
         {"content-type: application/json"}},
        {"POST", "/nc/users/forgot-password", "email=" + B64u("ann@example.com"), "",
         {"content-type: application/x-www-form-urlencoded", "content-length: 0"}},
        {"GET", profilePath, "", "", {"accept: */*", "x-token: tok-ü1"}},
        {"PUT", profilePath, "",
         "{\"company\":\"Velk\",\"firstName\":\"Ann\",\"lastName\":\"Lee\",\"picture\":\"\","
         "\"title\":\"CEO\"}",
         {"content-type: application/json", "x-token: tok-ü1", "accept: */*"}},
    };
    // The four after the sign-in run at the same time: found by method and path.
    const QList<QJsonObject> got = m_peer->requests();
    for (const Expect& e : table) {
      QJsonObject r;
      for (const QJsonObject& g : got)
        if (g["method"].toString() == e.method && g["path"].toString() == e.path) r = g;
      QVERIFY2(!r.isEmpty(), qPrintable(e.method + " " + e.path));
      QCOMPARE(r["query"].toString(), e.query);
      QCOMPARE(r["body"].toString(), e.body);
      // Our headers appear in the given order among those Qt adds itself.
      QStringList sent;
      for (const auto& [name, value] : AccountPeer::headers(r)) {
        const QString line = name + ": " + QString::fromUtf8(value.toLatin1());
        if (e.ourHeaders.contains(line)) sent << line;
        if (name == "x-token" || name == "accept" || name == "content-type")
          QVERIFY2(e.ourHeaders.contains(line), qPrintable(line));
      }
      QCOMPARE(sent, e.ourHeaders);
    }
  }

  // Sign-in, profile read and profile update against the service's store.
  void signInAndProfile() {
    auto nm = makeClient();
    QSignalSpy ok(nm.get(), &NetworkManager::loginSuccess);
    nm->login("ann@example.com", "s3cret+/=?");
    QTRY_COMPARE_WITH_TIMEOUT(ok.count(), 1, 30000);
    const QJsonObject root = ok.at(0).at(0).toJsonObject();
    DeviceControl* dc = DeviceControl::instance();
    dc->loginSuccess(root);
    QCOMPARE(dc->userId(), QString("u 1/ä?"));
    QVERIFY(!dc->token().isEmpty());

    QSignalSpy profile(nm.get(), &NetworkManager::profileRequestSuccess);
    nm->requestUserProfile();  // answered with the bare user object
    QTRY_COMPARE_WITH_TIMEOUT(profile.count(), 1, 30000);
    QCOMPARE(profile.at(0).at(0).toJsonObject()["title"].toString(), QString("CTO"));

    // A picture from a file URL whose name has a blank, a percent sign and
    // a non-ASCII letter.
    const QString picturePath = m_dir.path() + "/my pic 100%ü.png";
    QImage img(4, 3, QImage::Format_RGB32);
    img.fill(Qt::red);
    QVERIFY(img.save(picturePath));
    const QString url = QUrl::fromLocalFile(picturePath).toString();
    QVERIFY(nm->imageSize(url) > 0);
    QSignalSpy updated(nm.get(), &NetworkManager::profileUpdateSuccess);
    nm->profileUpdate("Ann", "Lee", "Velk", "CEO", url);
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 30000);
    const QJsonObject data = updated.at(0).at(0).toJsonObject()["data"].toObject();
    QCOMPARE(data["title"].toString(), QString("CEO"));
    QImage back;
    QVERIFY(back.loadFromData(QByteArray::fromBase64(data["picture"].toString().toLatin1())));
    QCOMPARE(back.size(), QSize(4, 3));

    QVERIFY(nm->imageSize("qrc:/images/user_84x84.png") > 0);
    QCOMPARE(nm->loadImageToBase64(m_dir.path() + "/none.png"), QString());
  }

  // How replies are judged, whatever the HTTP status.
  void replyRules_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::newRow("fail with message") << "login" << "fail" << false
                                       << "Rejected by the test service";
    QTest::newRow("fail without message") << "forgot" << "fail_no_message" << false
                                          << "Request failed with unknown reason.";
    QTest::newRow("success without message") << "forgot" << "ok_no_message" << true << "";
    QTest::newRow("array") << "register" << "array" << false << "Invalid response format.";
    QTest::newRow("empty body") << "register" << "empty" << false
                                << "Empty response from server.";
    QTest::newRow("no JSON") << "forgot" << "invalid" << false << "Invalid JSON response: ";
    QTest::newRow("sign-in without token") << "login" << "ok_no_message" << false
                                           << "Invalid response format.";
    QTest::newRow("bare user object") << "profile_get" << "" << true << "";
    QTest::newRow("rejected token") << "profile_get" << "bad_token" << false << "Invalid token";
  }
  void replyRules() {
    QFETCH(QString, op);
    QFETCH(QString, mode);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QJsonObject cfg = QJsonDocument::fromJson([&] {
                        QFile f(m_peer->configPath());
                        f.open(QIODevice::ReadOnly);
                        return f.readAll();
                      }()).object();
    if (!mode.isEmpty() && mode != "bad_token") cfg["override"] = QJsonObject{{op, mode}};
    m_peer->writeConfig(cfg);
    auto nm = makeClient();
    DeviceControl* dc = DeviceControl::instance();
    if (op == "profile_get") {
      // A real token first.
      QSignalSpy in(nm.get(), &NetworkManager::loginSuccess);
      nm->login("ann@example.com", "s3cret+/=?");
      QTRY_COMPARE_WITH_TIMEOUT(in.count(), 1, 30000);
      dc->loginSuccess(in.at(0).at(0).toJsonObject());
      if (mode == "bad_token") dc->setToken("not-the-token");
    }
    QSignalSpy good(nm.get(), op == "login"      ? &NetworkManager::loginFailed
                              : op == "register" ? &NetworkManager::registrationFailed
                              : op == "forgot"   ? &NetworkManager::passwordResetFailed
                                                 : &NetworkManager::profileRequestFailed);
    int successes = 0;
    connect(nm.get(), &NetworkManager::loginSuccess, this, [&] { ++successes; });
    connect(nm.get(), &NetworkManager::registrationSuccess, this, [&] { ++successes; });
    connect(nm.get(), &NetworkManager::passwordResetSent, this, [&] { ++successes; });
    connect(nm.get(), &NetworkManager::profileRequestSuccess, this, [&] { ++successes; });
    if (op == "login") nm->login("ann@example.com", "s3cret+/=?");
    if (op == "register") nm->registerUser("A", "B", "new@example.com", "pw");
    if (op == "forgot") nm->resetPassword("ann@example.com");
    if (op == "profile_get") nm->requestUserProfile();
    QTRY_COMPARE_WITH_TIMEOUT(good.count() + successes, 1, 30000);
    QCOMPARE(successes, success ? 1 : 0);
    if (!success) QVERIFY2(good.at(0).at(0).toString().startsWith(message),
                           qPrintable(good.at(0).at(0).toString()));
    QCOMPARE(nm->activeRequestCount(), 0);
  }

  // A service that never answers: the connection failure, then the
  // operation's own time-out text.
  void timeoutGivesTwoFailures() {
    m_peer->writeConfig(QJsonObject{{"override", QJsonObject{{"login", "no_answer"}}}});
    auto nm = makeClient(1500);
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    nm->login("ann@example.com", "x");
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, 30000);
    QCOMPARE(failed.at(0).at(0).toString(), QString("Connection to server failed."));
    QCOMPARE(failed.at(1).at(0).toString(), QString("Login request timed out."));
    QCOMPARE(nm->activeRequestCount(), 0);
    QTest::qWait(200);
    QCOMPARE(failed.count(), 2);
  }

  // Leaving with a request in flight: no signal, nothing touched afterwards.
  void destroyedWhileWaiting() {
    m_peer->writeConfig(QJsonObject{{"override", QJsonObject{{"forgot", "no_answer"}}}});
    auto nm = makeClient();
    int signals_ = 0;
    connect(nm.get(), &NetworkManager::passwordResetFailed, this, [&] { ++signals_; });
    nm->resetPassword("ann@example.com");
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->requests().size(), 1, 30000);
    nm.reset();
    QTest::qWait(100);
    QCOMPARE(signals_, 0);
  }

  void missingCredentials() {
    auto nm = makeClient();
    DeviceControl* dc = DeviceControl::instance();
    dc->setUserId("");
    dc->setToken("t");
    QSignalSpy readFailed(nm.get(), &NetworkManager::profileRequestFailed);
    QSignalSpy editFailed(nm.get(), &NetworkManager::profileUpdateFailed);
    nm->requestUserProfile();
    dc->setUserId("u");
    dc->setToken("");
    nm->profileUpdate("a", "b", "c", "d", "");
    QCOMPARE(readFailed.count(), 1);
    QCOMPARE(readFailed.at(0).at(0).toString(), QString("Missing user ID or token"));
    QCOMPARE(editFailed.count(), 1);
    QTest::qWait(200);
    QCOMPARE(m_peer->requests().size(), 0);
  }

  // Without the test CA the service's certificate is refused.
  void certificateChecked() {
    const QByteArray ca = qgetenv("VELK_ACCOUNT_CA_FILE");
    qunsetenv("VELK_ACCOUNT_CA_FILE");
    auto nm = makeClient();
    qputenv("VELK_ACCOUNT_CA_FILE", ca);
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    nm->login("ann@example.com", "s3cret+/=?");
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
    QCOMPARE(failed.at(0).at(0).toString(), QString("Connection to server failed."));
    QCOMPARE(m_peer->requests().size(), 0);
  }

  // Neither the password nor the token reaches the log.
  void secretsStayOutOfTheLog() {
    auto nm = makeClient();
    DeviceControl* dc = DeviceControl::instance();
    QSignalSpy ok(nm.get(), &NetworkManager::loginSuccess);
    QSignalSpy registered(nm.get(), &NetworkManager::registrationFailed);
    QSignalSpy profile(nm.get(), &NetworkManager::profileRequestSuccess);
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      nm->login("ann@example.com", "s3cret+/=?");
      QTRY_COMPARE_WITH_TIMEOUT(ok.count(), 1, 30000);
      dc->loginSuccess(ok.at(0).at(0).toJsonObject());
      nm->registerUser("A", "B", "ann@example.com", "s3cret+/=?");
      QTRY_COMPARE_WITH_TIMEOUT(registered.count(), 1, 30000);
      nm->requestUserProfile();
      QTRY_COMPARE_WITH_TIMEOUT(profile.count(), 1, 30000);
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QVERIFY(log.contains("email   :ann@example.com"));
    const QString token = dc->token();
    QVERIFY(!token.isEmpty());
    for (const QString& secret : {QString("s3cret+/=?"), B64u("s3cret+/=?"), token})
      QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
  }
};

PANELHOST_TEST_MAIN(NetworkTest)
#include "network_test.moc"

// NetworkManager against the local account service: what the service
// receives for each request, how replies are judged, time-outs, missing
// credentials, certificate checks and what reaches the log.
#include <QImage>
#include <QSignalSpy>

#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/NetworkManager.h"
#include "PANELHOST/tests/AccountPeer.h"
#include "PANELHOST/tests/TestSupport.h"

namespace {

using testsupport::CaptureStderr;

QString B64u(const QString& s) { return QString::fromLatin1(NetworkManager::b64u(s)); }

}  // namespace

class NetworkTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  std::unique_ptr<AccountPeer> m_peer;
  std::unique_ptr<AccountPeer> m_otherPeer;  // another origin with the same test CA

  std::unique_ptr<NetworkManager> makeClient(int timeoutMs = 30000) {
    auto nm = std::make_unique<NetworkManager>(m_peer->origin());
    nm->setRequestTimeout(timeoutMs);
    return nm;
  }

  // The seeded user plus the given members of the service's config.
  void seedUser(const QJsonObject& extra = {}) {
    QJsonObject cfg = extra;
    cfg["users"] = QJsonArray{QJsonObject{{"userId", "u 1/ä?"},
                                          {"email", "ann@example.com"},
                                          {"password", "s3cret+/=?"},
                                          {"firstName", "Ann"},
                                          {"lastName", "Lee"},
                                          {"company", "Velk"},
                                          {"title", "CTO"},
                                          {"picture", ""}}};
    m_peer->writeConfig(cfg);
  }

  // Signs the seeded user in and hands the reply to DeviceControl.
  void signIn(NetworkManager* nm) {
    QSignalSpy in(nm, &NetworkManager::loginSuccess);
    nm->login("ann@example.com", "s3cret+/=?");
    QTRY_COMPARE_WITH_TIMEOUT(in.count(), 1, 30000);
    DeviceControl::instance()->loginSuccess(in.at(0).at(0).toJsonObject());
  }

  // The log line that starts with `prefix` (the last one).
  static QByteArray logLine(const QByteArray& log, const QByteArray& prefix) {
    QByteArray found;
    for (const QByteArray& line : log.split('\n')) {
      const qsizetype at = line.indexOf(prefix);
      if (at >= 0) found = line.mid(at);
    }
    return found;
  }

 private slots:
  void initTestCase() {
    m_peer = std::make_unique<AccountPeer>(m_dir.path() + "/peer");
    QVERIFY(m_peer->running());
    m_otherPeer = std::make_unique<AccountPeer>(m_dir.path() + "/other", m_dir.path() + "/peer/certs");
    QVERIFY(m_otherPeer->running());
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
      signIn(nm.get());  // a real token first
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

  // Redirects are followed within the service's origin only; one that
  // leaves it fails the request, and nothing (no token) goes elsewhere.
  void redirects_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("followed");
    QTest::newRow("same origin, relative") << "" << true;
    QTest::newRow("same origin, absolute") << "https://127.0.0.1:%SELF%/nc/users/u%201%2F%C3%A4%3F?moved=1" << true;
    QTest::newRow("other port") << "https://127.0.0.1:%OTHER%/nc/users/u%201%2F%C3%A4%3F" << false;
    QTest::newRow("other scheme") << "http://127.0.0.1:%SELF%/nc/users/u%201%2F%C3%A4%3F" << false;
    QTest::newRow("other host") << "https://localhost:%SELF%/nc/users/u%201%2F%C3%A4%3F" << false;
  }
  void redirects() {
    QFETCH(QString, location);
    QFETCH(bool, followed);
    auto nm = makeClient();
    signIn(nm.get());
    location.replace("%SELF%", QString::number(m_peer->port()))
        .replace("%OTHER%", QString::number(m_otherPeer->port()));
    seedUser({{"override", QJsonObject{{"profile_get", location.isEmpty() ? "redirect_here"
                                                                           : "redirect:" + location}}}});
    m_peer->clearRequests();
    m_otherPeer->clearRequests();
    QSignalSpy ok(nm.get(), &NetworkManager::profileRequestSuccess);
    QSignalSpy failed(nm.get(), &NetworkManager::profileRequestFailed);
    nm->requestUserProfile();
    QTRY_COMPARE_WITH_TIMEOUT(ok.count() + failed.count(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(nm->activeRequestCount(), 0, 30000);
    if (followed) {
      QCOMPARE(ok.count(), 1);
      QCOMPARE(ok.at(0).at(0).toJsonObject()["userId"].toString(), QString("u 1/ä?"));
      const QList<QJsonObject> got = m_peer->requests();
      QCOMPARE(got.size(), 2);
      QCOMPARE(got[1]["query"].toString(), QString("moved=1"));
    } else {
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.at(0).at(0).toString(), QString("Connection to server failed."));
      QCOMPARE(m_peer->requests().size(), 1);
    }
    QTest::qWait(200);
    QCOMPARE(ok.count() + failed.count(), 1);
    QCOMPARE(m_otherPeer->requests().size(), 0);
  }

  // Replies are read up to 1 MiB; a longer one, with or without its length
  // announced, is ended and fails.
  void replyBound_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("success");
    const QString bound = QString::number(NetworkManager::kMaxReplyBytes);
    const QString past = QString::number(NetworkManager::kMaxReplyBytes + 1);
    QTest::newRow("at the bound") << "size:" + bound << true;
    QTest::newRow("at the bound, no length") << "size:" + bound + ":nolength" << true;
    QTest::newRow("one byte past") << "size:" + past << false;
    QTest::newRow("one byte past, no length") << "size:" + past + ":nolength" << false;
    QTest::newRow("64 MiB, no length") << "size:67108864:nolength" << false;
  }
  void replyBound() {
    QFETCH(QString, mode);
    QFETCH(bool, success);
    seedUser({{"override", QJsonObject{{"forgot", mode}}}});
    auto nm = makeClient();
    QSignalSpy sent(nm.get(), &NetworkManager::passwordResetSent);
    QSignalSpy failed(nm.get(), &NetworkManager::passwordResetFailed);
    nm->resetPassword("ann@example.com");
    QTRY_COMPARE_WITH_TIMEOUT(sent.count() + failed.count(), 1, 30000);
    QCOMPARE(sent.count(), success ? 1 : 0);
    if (!success) QCOMPARE(failed.at(0).at(0).toString(), QString("Connection to server failed."));
    QCOMPARE(nm->activeRequestCount(), 0);
    QTest::qWait(200);
    QCOMPARE(sent.count() + failed.count(), 1);
  }

  // A reply that is no JSON is logged by status, type, length and a short
  // start, with the secrets in it hidden.
  void repliesThatAreNoJsonInTheLog_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("summary");
    QTest::newRow("cut in the token") << "cut_in_token"
                                      << QByteArray("status 200, type \"application/json\", ");
    QTest::newRow("error page echoing the request") << "html_echo"
                                                    << QByteArray("status 500, type \"text/html\", ");
  }
  void repliesThatAreNoJsonInTheLog() {
    QFETCH(QString, mode);
    QFETCH(QByteArray, summary);
    const QString token = "tok-SECRET-0123456789abcdef";
    seedUser({{"override", QJsonObject{{"login", mode}}}, {"next_token", token}});
    auto nm = makeClient();
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      nm->login("ann@example.com", "s3cret+/=?");
      QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
    });
    QVERIFY(failed.at(0).at(0).toString().startsWith("Invalid JSON response: "));
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QByteArray line = logLine(log, "response:");
    QVERIFY2(line.startsWith("response:" + summary), line.constData());
    QVERIFY2(line.size() < 200, line.constData());
    for (const QString& secret : {QString("s3cret+/=?"), B64u("s3cret+/=?"), token.left(6)})
      QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
  }

  // The profile save logs the picture's size, not the picture.
  void pictureSizeInTheLog() {
    auto nm = makeClient();
    signIn(nm.get());
    QImage img(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) img.setPixel(x, y, qRgb(x * 4, y * 4, (x * y) % 256));
    const QString path = m_dir.path() + "/picture.png";
    QVERIFY(img.save(path));
    const QString base64 = nm->loadImageToBase64(path);
    QVERIFY(base64.size() > 1000);
    QSignalSpy updated(nm.get(), &NetworkManager::profileUpdateSuccess);
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      nm->profileUpdate("Ann", "Lee", "Velk", "CTO", path);
      QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 30000);
    });
    // The service got the whole picture.
    QCOMPARE(updated.at(0).at(0).toJsonObject()["data"].toObject()["picture"].toString(), base64);
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QByteArray send = logLine(log, "send:");
    QVERIFY2(send.contains(QString("\"picture\":\"<%1 characters>\"").arg(base64.size()).toUtf8()),
             send.constData());
    QVERIFY(!log.contains(base64.mid(200, 40).toLatin1()));
  }

  // A user id that is a step in the path ("." or "..") is no sign-in, and a
  // stored one is never sent.
  void dotUserIds_data() {
    QTest::addColumn<QString>("userId");
    QTest::newRow("dot") << ".";
    QTest::newRow("dot dot") << "..";
  }
  void dotUserIds() {
    QFETCH(QString, userId);
    const QString email = "dots" + QString::number(userId.size()) + "@example.com";
    m_peer->writeConfig(QJsonObject{{"users", QJsonArray{QJsonObject{
                                        {"userId", userId}, {"email", email}, {"password", "pw"}}}}});
    auto nm = makeClient();
    QSignalSpy loginFailed(nm.get(), &NetworkManager::loginFailed);
    nm->login(email, "pw");
    QTRY_COMPARE_WITH_TIMEOUT(loginFailed.count(), 1, 30000);
    QCOMPARE(loginFailed.at(0).at(0).toString(), QString("Invalid response format."));

    DeviceControl* dc = DeviceControl::instance();
    dc->setUserId(userId);
    dc->setToken("tok");
    QSignalSpy readFailed(nm.get(), &NetworkManager::profileRequestFailed);
    QSignalSpy editFailed(nm.get(), &NetworkManager::profileUpdateFailed);
    nm->requestUserProfile();
    nm->profileUpdate("a", "b", "c", "d", "");
    QCOMPARE(readFailed.count(), 1);
    QCOMPARE(editFailed.count(), 1);
    QTest::qWait(200);
    QCOMPARE(m_peer->requests().size(), 1);  // the sign-in only
    QCOMPARE(m_peer->requests()[0]["path"].toString(), QString("/nc/auth/login"));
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

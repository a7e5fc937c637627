// NetworkManager against the local account service: what the service
// receives for each request, how replies are judged, time-outs, missing
// credentials, certificate checks and what reaches the log.
#include <QImage>
#include <QSignalSpy>

#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/NetworkManager.h"
#include "PANELHOST/tests/AccountPeer.h"
#include "PANELHOST/tests/TestSupport.h"
#include "tests/support/qtest_support.h"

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
    cfg["users"] = QJsonArray{QJsonObject{{"userId", "u 1?ä#"},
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
    dc->setUserId("u 1?ä#");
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
    const QString profilePath = "/nc/users/u%201%3F%C3%A4%23";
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
    QCOMPARE(dc->userId(), QString("u 1?ä#"));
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

  // A service that does not answer in time, before or within the body: one
  // failure, the operation's time-out text; the cut-off reply is not judged.
  void timeoutGivesOneFailure_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("no answer") << "no_answer";
    QTest::newRow("stalled in the body") << "stall_in_body";
  }
  void timeoutGivesOneFailure() {
    QFETCH(QString, mode);
    m_peer->writeConfig(QJsonObject{{"override", QJsonObject{{"login", mode}}}});
    auto nm = makeClient(1500);
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      nm->login("ann@example.com", "x");
      QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
      QCOMPARE(nm->activeRequestCount(), 0);
      QTest::qWait(200);
    });
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("Login request timed out."));
    QCOMPARE(m_peer->requests().size(), 1);
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    for (const char* judged : {"response:", "JSON parse error", "Connection to server failed"})
      QVERIFY2(!log.contains(judged), judged);
  }

  // A service that closes the connection without answering gets the request
  // once; the press fails once.
  void closedWithoutAnswer_data() {
    QTest::addColumn<QString>("op");
    QTest::newRow("sign-in") << "login";
    QTest::newRow("registration") << "register";
    QTest::newRow("password reset") << "forgot";
    QTest::newRow("profile save") << "profile_put";
  }
  void closedWithoutAnswer() {
    QFETCH(QString, op);
    auto nm = makeClient();
    if (op == "profile_put") signIn(nm.get());
    seedUser({{"override", QJsonObject{{op, "close"}}}});
    m_peer->clearRequests();
    QStringList failures;
    int successes = 0;
    for (auto failed : {&NetworkManager::loginFailed, &NetworkManager::registrationFailed,
                        &NetworkManager::passwordResetFailed, &NetworkManager::profileUpdateFailed})
      connect(nm.get(), failed, this, [&](const QString& e) { failures << e; });
    connect(nm.get(), &NetworkManager::loginSuccess, this, [&] { ++successes; });
    connect(nm.get(), &NetworkManager::registrationSuccess, this, [&] { ++successes; });
    connect(nm.get(), &NetworkManager::passwordResetSent, this, [&] { ++successes; });
    connect(nm.get(), &NetworkManager::profileUpdateSuccess, this, [&] { ++successes; });
    if (op == "login") nm->login("ann@example.com", "s3cret+/=?");
    if (op == "register") nm->registerUser("A", "B", "new@example.com", "s3cret+/=?");
    if (op == "forgot") nm->resetPassword("ann@example.com");
    if (op == "profile_put") nm->profileUpdate("Ann", "Lee", "Velk", "CTO", "");
    QTRY_COMPARE_WITH_TIMEOUT(failures.size() + successes, 1, 30000);
    QCOMPARE(failures, QStringList{"Connection to server failed."});
    QCOMPARE(nm->activeRequestCount(), 0);
    QTest::qWait(200);
    QCOMPARE(failures.size() + successes, 1);
    QCOMPARE(m_peer->requests().size(), 1);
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

  // VELK_ACCOUNT_CA_FILE is used only when it is a regular file of ours or
  // root's that nobody else can write or replace: else one line says why,
  // the system's bundle stands, and the test service is not believed.
  void caFileJudged_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");  // part of the line; empty: used
    QTest::newRow("a copy of ours") << "ours" << "";
    QTest::newRow("in a folder others may write") << "open" << "has mode 0777, which lets group or others write";
    QTest::newRow("a link to ours") << "link" << "is a link, not a regular file";
    QTest::newRow("in another user's folder") << "other" << "is owned by uid 65534, not by uid 0";
  }
  void caFileJudged() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    if (kind == "other" && geteuid() != 0) VELK_QSKIP_OR_FAIL("needs root to make a folder of another user");
    const QString folder = m_dir.filePath("ca-" + kind);
    QVERIFY(QDir().mkpath(folder));
    const QByteArray folderName = QFile::encodeName(folder);
    QVERIFY(::chmod(folderName.constData(), kind == "open" ? 0777 : 0755) == 0);
    if (kind == "other") QVERIFY(::chown(folderName.constData(), 65534, 65534) == 0);
    const QString copy = folder + "/ca.pem";
    QVERIFY(QFile::copy(m_peer->caFile(), kind == "link" ? copy + ".real" : copy));
    if (kind == "link") QVERIFY(QFile::link(copy + ".real", copy));

    const QByteArray ca = qgetenv("VELK_ACCOUNT_CA_FILE");
    qputenv("VELK_ACCOUNT_CA_FILE", copy.toUtf8());
    std::unique_ptr<NetworkManager> nm;
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] { nm = makeClient(); });
    qputenv("VELK_ACCOUNT_CA_FILE", ca);
    QSignalSpy done(nm.get(), &NetworkManager::loginSuccess);
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    nm->login("ann@example.com", "s3cret+/=?");
    QTRY_COMPARE_WITH_TIMEOUT(done.count() + failed.count(), 1, 30000);
    if (why.isEmpty()) {
      QCOMPARE(done.count(), 1);
      QCOMPARE(m_peer->requests().size(), 1);
      return;
    }
    QCOMPARE(failed.at(0).at(0).toString(), QString("Connection to server failed."));
    QCOMPARE(m_peer->requests().size(), 0);
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QByteArray line = logLine(log, "VELK_ACCOUNT_CA_FILE ");
    QVERIFY2(line.startsWith("VELK_ACCOUNT_CA_FILE " + copy.toUtf8() + " not used: "), line.constData());
    QVERIFY2(line.contains(why.toUtf8()), line.constData());
  }

  // Redirects are judged at their headers and followed within the
  // service's origin only, up to five in a row, as one request: one result,
  // and nothing of it is sent after it has ended (no token elsewhere).
  void redirects_data() {
    QTest::addColumn<QString>("override");
    QTest::addColumn<bool>("followed");
    QTest::addColumn<int>("requests");  // received by the service
    QTest::newRow("same origin, relative") << "redirect_here" << true << 2;
    QTest::newRow("same origin, absolute")
        << "redirect:https://127.0.0.1:%SELF%/nc/users/u%201%3F%C3%A4%23?moved=1" << true << 2;
    QTest::newRow("other port") << "redirect:https://127.0.0.1:%OTHER%/nc/users/u%201%3F%C3%A4%23"
                                << false << 1;
    QTest::newRow("other scheme") << "redirect:http://127.0.0.1:%SELF%/nc/users/u%201%3F%C3%A4%23"
                                  << false << 1;
    QTest::newRow("other host") << "redirect:https://localhost:%SELF%/nc/users/u%201%3F%C3%A4%23"
                                << false << 1;
    QTest::newRow("two hops") << "redirects:2" << true << 3;
    QTest::newRow("five hops") << "redirects:5" << true << 6;
    QTest::newRow("six hops") << "redirects:6" << false << 6;
    QTest::newRow("endless") << "redirects:1000" << false << 6;
  }
  void redirects() {
    QFETCH(QString, override);
    QFETCH(bool, followed);
    QFETCH(int, requests);
    auto nm = makeClient();
    signIn(nm.get());
    override.replace("%SELF%", QString::number(m_peer->port()))
        .replace("%OTHER%", QString::number(m_otherPeer->port()));
    seedUser({{"override", QJsonObject{{"profile_get", override}}}});
    m_peer->clearRequests();
    m_otherPeer->clearRequests();
    QSignalSpy ok(nm.get(), &NetworkManager::profileRequestSuccess);
    QSignalSpy failed(nm.get(), &NetworkManager::profileRequestFailed);
    nm->requestUserProfile();
    QTRY_COMPARE_WITH_TIMEOUT(ok.count() + failed.count(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(nm->activeRequestCount(), 0, 30000);
    if (followed) {
      QCOMPARE(ok.count(), 1);
      QCOMPARE(ok.at(0).at(0).toJsonObject()["userId"].toString(), QString("u 1?ä#"));
    } else {
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.at(0).at(0).toString(), QString("Connection to server failed."));
    }
    QTest::qWait(200);
    QCOMPARE(ok.count() + failed.count(), 1);
    const QList<QJsonObject> got = m_peer->requests();
    QCOMPARE(got.size(), requests);
    for (const QJsonObject& r : got) {
      QCOMPARE(r["method"].toString(), QString("GET"));
      QCOMPARE(r["path"].toString(), QString("/nc/users/u%201%3F%C3%A4%23"));
    }
    if (followed && requests == 2) QCOMPARE(got[1]["query"].toString(), QString("moved=1"));
    QCOMPARE(m_otherPeer->requests().size(), 0);
  }

  // A redirect whose body is endless is followed once its headers are in;
  // its body is not downloaded.
  void redirectBodyNotRead() {
    auto nm = makeClient();
    signIn(nm.get());
    seedUser({{"override", QJsonObject{{"profile_get", "redirect_big"}}}});
    m_peer->clearRequests();
    QSignalSpy ok(nm.get(), &NetworkManager::profileRequestSuccess);
    nm->requestUserProfile();
    QTRY_COMPARE_WITH_TIMEOUT(ok.count(), 1, 30000);
    QCOMPARE(m_peer->requests().size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->sentBodies().size(), 1, 30000);
    // What the socket buffers took before the client hung up, far from 1 GiB.
    QVERIFY2(m_peer->sentBodies()[0] < 64 * 1024 * 1024, qPrintable(QString::number(m_peer->sentBodies()[0])));
  }

  // A redirected sign-in: 307 repeats the POST with its query, 302 goes on
  // with a GET (which the service does not answer as a sign-in).
  void redirectedSignIn_data() {
    QTest::addColumn<QString>("override");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("success");
    QTest::newRow("307") << "redirect307:/nc/auth/login?username=%USER%&password=%PASS%&moved=1" << "POST" << true;
    QTest::newRow("302") << "redirect:/nc/auth/login?moved=1" << "GET" << false;
  }
  void redirectedSignIn() {
    QFETCH(QString, override);
    QFETCH(QString, method);
    QFETCH(bool, success);
    override.replace("%USER%", B64u("ann@example.com")).replace("%PASS%", B64u("s3cret+/=?"));
    seedUser({{"override", QJsonObject{{"login", override}}}});
    auto nm = makeClient();
    QSignalSpy ok(nm.get(), &NetworkManager::loginSuccess);
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    nm->login("ann@example.com", "s3cret+/=?");
    QTRY_COMPARE_WITH_TIMEOUT(ok.count() + failed.count(), 1, 30000);
    QCOMPARE(ok.count(), success ? 1 : 0);
    const QList<QJsonObject> got = m_peer->requests();
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[1]["method"].toString(), method);
    QCOMPARE(got[1]["path"].toString(), QString("/nc/auth/login"));
    bool typed = false;
    for (const auto& [name, value] : AccountPeer::headers(got[1])) typed |= name == "content-type";
    QCOMPARE(typed, method == "POST");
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

  // The secrets a request sent are hidden wherever a reply echoes them (an
  // echoed URL, an HTML table, a name written with escapes, a cut reply).
  void sentSecretsHiddenInExcerpts_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("mode");
    QTest::newRow("sign-in, URL-encoded echo") << "login" << "url_echo";
    QTest::newRow("sign-in, HTML table") << "login" << "html_table";
    QTest::newRow("sign-in, escaped name, cut") << "login" << "escaped_cut";
    QTest::newRow("profile, HTML table") << "profile_get" << "html_table";
    QTest::newRow("profile, escaped name, cut") << "profile_get" << "escaped_cut";
  }
  void sentSecretsHiddenInExcerpts() {
    QFETCH(QString, op);
    QFETCH(QString, mode);
    const QString token = "tok-SECRET-0123456789abcdef";
    seedUser({{"next_token", token}});
    auto nm = makeClient();
    if (op == "profile_get") signIn(nm.get());
    seedUser({{"override", QJsonObject{{op, mode}}}, {"next_token", token}});
    QStringList failures;
    for (auto failed : {&NetworkManager::loginFailed, &NetworkManager::registrationFailed,
                        &NetworkManager::profileRequestFailed})
      connect(nm.get(), failed, this, [&](const QString& e) { failures << e; });
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      if (op == "login") nm->login("ann@example.com", "s3cret+/=?");
      if (op == "register") nm->registerUser("A", "B", "x@example.com", "s3cret+/=?");
      if (op == "profile_get") nm->requestUserProfile();
      QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 30000);
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QByteArray line = logLine(log, "response:");
    // A secret stood there (its mask may be cut with the excerpt); a reply
    // to the sign-in has no excerpt.
    if (op == "profile_get")
      QVERIFY2(QRegularExpression("<[0-9]").match(QString::fromUtf8(line)).hasMatch(), line.constData());
    else
      QVERIFY2(QRegularExpression("^response:status [0-9]+, type \"[a-z/]+\", [0-9]+ bytes$")
                   .match(QString::fromUtf8(line))
                   .hasMatch(),
               line.constData());
    for (const QString& secret :
         {QString("s3cret+/=?"), B64u("s3cret+/=?"), B64u("s3cret+/=?").left(6), token.left(6)})
      QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret + " in " + line));
  }

  // What the user typed and the token never reach the log, in whatever form
  // a service echoes them: as they are, percent-encoded (either case, "+"
  // for a space), HTML-escaped, as numeric or named character references,
  // as JSON escapes or HTML-escaped and then percent-encoded; in an error
  // page, in the HTTP reason phrase (which the error text carries) or in
  // the message of a JSON reply. The common forms are masked in place; any
  // other withholds the text, with the reason.
  void typedPasswordAndTokenHiddenInEchoes_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("override");
    const QStringList forms = {"raw",    "percent", "percent_lower", "form", "html",
                               "decimal", "hex",    "named",         "json", "percent_html"};
    for (const char* op : {"login", "register", "profile_get"}) {
      QTest::newRow(qPrintable(QString("%1, reason").arg(op))) << QString(op) << "echo:reason";
      for (const QString& form : forms) {
        QTest::newRow(qPrintable(QString("%1, %2 in a page").arg(op, form))) << QString(op) << "echo:" + form;
        // Reason phrase and JSON reply: the typed password and the token.
        if (QString(op) == "register") continue;
        QTest::newRow(qPrintable(QString("%1, %2 in the reason").arg(op, form)))
            << QString(op) << "echo_reason:" + form;
        QTest::newRow(qPrintable(QString("%1, %2 in a JSON message").arg(op, form)))
            << QString(op) << "echo_json:" + form;
      }
    }
  }
  void typedPasswordAndTokenHiddenInEchoes() {
    QFETCH(QString, op);
    QFETCH(QString, override);
    // Characters that every form writes differently, one of them not ASCII.
    const QString typed = "pä<ss> &\"wo'rd";
    const QString token = "tok<&>\"'SECRET-0123";
    seedUser({{"next_token", token}});
    auto nm = makeClient();
    if (op == "profile_get") signIn(nm.get());
    m_peer->clearRequests();
    seedUser({{"override", QJsonObject{{op, override}}}, {"next_token", token}});
    QStringList failures;
    for (auto failed : {&NetworkManager::loginFailed, &NetworkManager::registrationFailed,
                        &NetworkManager::profileRequestFailed})
      connect(nm.get(), failed, this, [&](const QString& e) { failures << e; });
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      if (op == "login") nm->login("ann@example.com", typed);
      if (op == "register") nm->registerUser("A", "B", "x@example.com", typed);
      if (op == "profile_get") nm->requestUserProfile();
      QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 30000);
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QString secret = op == "profile_get" ? token : typed;
    const QStringList echoed = m_peer->echoed();
    QCOMPARE(echoed.size(), 1);
    // The line that shows the echo: a mask where the secret stood, or the
    // text withheld with the reason.
    const bool inReason = override.startsWith("echo_reason:") || override == "echo:reason";
    const QByteArray line =
        inReason ? logLine(log, "Connection to server failed. error:") : logLine(log, "response:");
    const QByteArray masked = inReason ? "server replied: Not signed in: <" : "Refused: <";
    if (op == "profile_get")
      QVERIFY2(line.contains(masked) || line.contains("withheld: it shows a secret the request sent"),
               line.constData());
    else  // a reply to the typed password: no text of it at all
      QVERIFY2(inReason ? line == "Connection to server failed. error:ContentAccessDenied"
                        : line.startsWith("response:status 400, type ") && !line.contains("Refused"),
               line.constData());
    // Nothing of the secret: neither the echoed text nor any piece of it,
    // nor the secret in a common form.
    QStringList shown = {echoed[0],
                         secret,
                         QString::fromLatin1(QUrl::toPercentEncoding(secret)),
                         secret.toHtmlEscaped().replace("'", "&#x27;"),
                         QString::fromLatin1(secret.toUtf8())};
    for (const QString& text : shown) {
      for (qsizetype at = 0; at + 6 <= text.size(); ++at) {
        const QString piece = text.mid(at, 6);
        QVERIFY2(!log.contains(piece.toUtf8()), qPrintable(piece + " of " + text + " in " + line));
      }
    }
  }

  // A reply to a request that carried the typed password (sign-in,
  // registration) or asks to reset it is logged without its text: status,
  // type, length and the JSON's shape. Whatever form a service echoes the
  // password in (two lines, reversed, in the other case, a prefix in
  // mid-text, standard Base64, a character beyond the BMP, references to
  // the halves of a surrogate pair, cut inside an encoded "é"), in a page,
  // a JSON message, the reason phrase or the user's fields of a successful
  // sign-in, no piece of it reaches the log.
  void typedPasswordNeverInTheLog_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("override");
    QTest::addColumn<QByteArray>("line");  // the line that shows the reply
    const QStringList forms = {"split", "reversed", "case",       "prefix",
                               "base64", "raw",     "surrogates", "cut_e:0"};
    for (const char* op : {"login", "register", "forgot"}) {
      for (const QString& form : forms) {
        const auto row = [&](const char* where, const QString& override, const QByteArray& line) {
          QTest::newRow(qPrintable(QString("%1, %2 %3").arg(op, form, where)))
              << QString(op) << override << line;
        };
        row("in a page", "echo:" + form, "response:status 400, type \"text/html\", ");
        row("in a JSON message", "echo_json:" + form,
            "response:status 400, type \"application/json\", ");
        // A reason phrase is one line.
        if (form != "split")
          row("in the reason", "echo_reason:" + form,
              "Connection to server failed. error:ContentAccessDenied");
        if (QString(op) == "login")
          row("in the user's fields", "echo_fields:" + form,
              "response:status 200, type \"application/json\", ");
      }
    }
  }
  void typedPasswordNeverInTheLog() {
    QFETCH(QString, op);
    QFETCH(QString, override);
    QFETCH(QByteArray, line);
    // Letters in both cases, characters that encodings write differently,
    // an "é" and a character beyond the BMP.
    const QString typed = QString::fromUtf8("Pä<ss>&wé\U0001F600rd-Qz\"'");
    QJsonObject cfg{{"override", QJsonObject{{op, override}}}};
    cfg["users"] = QJsonArray{QJsonObject{{"userId", "u-eve"}, {"email", "eve@example.com"},
                                          {"password", typed}, {"firstName", "Eve"}}};
    m_peer->writeConfig(cfg);
    auto nm = makeClient();
    QStringList failures;
    QList<QJsonObject> signedIn;
    for (auto failed : {&NetworkManager::loginFailed, &NetworkManager::registrationFailed,
                        &NetworkManager::passwordResetFailed})
      connect(nm.get(), failed, this, [&](const QString& e) { failures << e; });
    connect(nm.get(), &NetworkManager::loginSuccess, this,
            [&](const QJsonObject& root) { signedIn << root; });
    const QString stderrFile = m_dir.path() + "/stderr.txt";
    const QByteArray log = CaptureStderr(stderrFile, [&] {
      if (op == "login") nm->login("eve@example.com", typed);
      if (op == "register") nm->registerUser("A", "B", "eve2@example.com", typed);
      if (op == "forgot") nm->resetPassword("eve@example.com");
      QTRY_COMPARE_WITH_TIMEOUT(failures.size() + signedIn.size(), 1, 30000);
      if (signedIn.isEmpty()) return;
      // The window hands a sign-in to DeviceControl, which logs the
      // user's fields and records the e-mail address.
      DeviceControl::instance()->loginSuccess(signedIn[0]);
      QTRY_VERIFY_WITH_TIMEOUT(
          [&] {
            QFile f(stderrFile);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains(" username:");
          }(),
          30000);
    });
    QCOMPARE(signedIn.size(), override.startsWith("echo_fields:") ? 1 : 0);
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QStringList echoed = m_peer->echoed();
    QCOMPARE(echoed.size(), 1);
    const QByteArray shown = logLine(log, line.left(line.indexOf(':') + 1));
    QVERIFY2(shown.startsWith(line), shown.constData());
    if (override.startsWith("echo_json:"))
      QVERIFY2(shown.contains("JSON object {message: string of "), shown.constData());
    if (override.startsWith("echo_fields:")) {
      QVERIFY2(shown.contains("user: object {company: string of "), shown.constData());
      const QByteArray first = logLine(log, "m_firstName:");
      QVERIFY2(QRegularExpression("newFirstName:<[0-9]+ characters>$").match(QString::fromUtf8(first)).hasMatch(),
               first.constData());
      QVERIFY2(logLine(log, "m_company:").endsWith(
                   QString(", newCompany:<%1 characters>").arg(echoed[0].size()).toUtf8()),
               logLine(log, "m_company:").constData());
      QVERIFY2(logLine(log, " username:").endsWith(" username:<15 characters>"),
               logLine(log, " username:").constData());
    }
    // No piece of the password (4 characters) nor of what was echoed (6).
    for (const auto& [text, size] : {std::pair{typed, 4}, std::pair{echoed[0], 6}}) {
      for (qsizetype at = 0; at + size <= text.size(); ++at) {
        const QString piece = text.mid(at, size);
        QVERIFY2(!log.contains(piece.toUtf8()), qPrintable(piece + " of " + text + " in " + shown));
      }
    }
  }

  // A password that a service sends back as a JSON number, in the reply to
  // a sign-in, a registration or a password reset (the account's stored
  // one), at every level of the reply: the numbers show by their count of
  // digits, whatever form the number is written in.
  void typedPasswordAsNumberNeverInTheLog_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("email");  // of a new account each, no digits in it
    const std::pair<const char*, const char*> forms[] = {{"integer", "86427531"},
                                                         {"integral float", "86427531.0"},
                                                         {"float", "8642.7531"},
                                                         {"exponent", "8.6427531e7"},
                                                         {"negative", "-86427531"}};
    for (const char* op : {"login", "register", "forgot"})
      for (const auto& [form, typed] : forms)
        QTest::newRow(qPrintable(QString("%1, %2").arg(op, form)))
            << QString(op) << QString(typed)
            << QString("%1-%2@example.com").arg(op, QString(form).replace(' ', '-'));
  }
  void typedPasswordAsNumberNeverInTheLog() {
    QFETCH(QString, op);
    QFETCH(QString, typed);
    QFETCH(QString, email);
    QJsonObject cfg{{"override", QJsonObject{{op, "echo_number"}}}};
    if (op != "register")
      cfg["users"] = QJsonArray{QJsonObject{{"userId", "u-" + email}, {"email", email},
                                            {"password", typed}, {"firstName", "Eve"}}};
    m_peer->writeConfig(cfg);
    auto nm = makeClient();
    int results = 0;
    connect(nm.get(), &NetworkManager::loginSuccess, this, [&] { ++results; });
    connect(nm.get(), &NetworkManager::registrationSuccess, this, [&] { ++results; });
    connect(nm.get(), &NetworkManager::passwordResetSent, this, [&] { ++results; });
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      if (op == "login") nm->login(email, typed);
      if (op == "register") nm->registerUser("A", "B", email, typed);
      if (op == "forgot") nm->resetPassword(email);
      QTRY_COMPARE_WITH_TIMEOUT(results, 1, 30000);
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QCOMPARE(m_peer->echoed(), QStringList{typed});
    const QByteArray shown = logLine(log, "response:");
    const QByteArray number = "<name of 8 characters>: number of 8 digits";
    QVERIFY2(shown.startsWith("response:status 200, type \"application/json\", ") &&
                 shown.count(number) == (op == "login" ? 3 : 1),
             shown.constData());
    // No piece of the password's digits (4 of them) in the log, outside
    // what every log line has whatever the reply (its level, time, thread
    // and place in the code) and the service's port.
    const QRegularExpression head("^\\[.\\] \\[[^]]*\\] \\[[^]]*\\] \\[[^]]*\\]",
                                  QRegularExpression::MultilineOption);
    const QString text = QString::fromUtf8(log).remove(head).remove(m_peer->origin());
    const QString digits = QString(typed).remove(QRegularExpression("[^0-9]"));
    for (qsizetype at = 0; at + 4 <= digits.size(); ++at)
      QVERIFY2(!text.contains(digits.mid(at, 4)), qPrintable(digits.mid(at, 4) + " in " + text));
  }

  // A redirect of the sign-in is logged without its target's text: a path
  // followed within the origin and another origin refused, both carrying
  // the password, show by their length.
  void signInRedirectWithoutText_data() {
    QTest::addColumn<QString>("override");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("path followed") << "redirect307:/nc/auth/login/%PASS%?moved=1"
                                   << QByteArray("to the path <");
    QTest::newRow("other origin refused") << "redirect307:https://%PASS%.invalid/"
                                          << QByteArray("redirect to another origin refused: <");
  }
  void signInRedirectWithoutText() {
    QFETCH(QString, override);
    QFETCH(QByteArray, line);
    const QString typed = "kx7wq9zlm2vb";
    seedUser({{"override", QJsonObject{{"login", override.replace("%PASS%", typed)}}}});
    auto nm = makeClient();
    QSignalSpy failed(nm.get(), &NetworkManager::loginFailed);
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      nm->login("ann@example.com", typed);
      QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QVERIFY2(log.contains(line), log.constData());
    for (qsizetype at = 0; at + 4 <= typed.size(); ++at)
      QVERIFY2(!log.toLower().contains(typed.mid(at, 4).toUtf8()), qPrintable(typed.mid(at, 4)));
  }

  // Every line that carries text of a reply to a request with the token is
  // checked against the token: the "response:" line and the user's fields
  // that DeviceControl logs. A character beyond the BMP in the token, the
  // token as references to surrogate halves, an excerpt cut inside an
  // encoded "é" (after "%C3", "%C3%" or "%C3%A"): none shows the token.
  void tokenCheckedInEveryLine_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("override");
    QTest::addColumn<QByteArray>("shown");  // what stands in the line
    // The excerpt's start before the echo: "<p>Refused: ", and the token's
    // start before its "é", percent-encoded.
    const qsizetype before = QString("<p>Refused: ").size() +
                             QUrl::toPercentEncoding(QString("tok<&>\"'SEC-")).size();
    for (const char* op : {"profile_get", "profile_put"}) {
      const auto row = [&](const QString& name, const QString& override, const QByteArray& shown) {
        QTest::newRow(qPrintable(QString("%1, %2").arg(op, name))) << QString(op) << override << shown;
      };
      row("beyond the BMP in a page", "echo:raw", "Refused: <");
      row("surrogate halves in a page", "echo:surrogates", "excerpt withheld: it ");
      row("surrogate halves in a JSON message", "echo_json:surrogates",
          "\"message\":\"<withheld: it shows a secret");
      for (int inside : {3, 4, 5})
        row(QString("cut %1 characters into an encoded é").arg(inside),
            QString("echo:cut_e:%1").arg(NetworkManager::kExcerptChars - before - inside),
            "excerpt withheld: it ends in the start of a secret");
      for (const char* form : {"raw", "percent", "surrogates"})
        row(QString("%1 in the user's fields").arg(form), QString("echo_fields:") + form,
            "newCompany:<withheld: it shows a secret");
    }
  }
  void tokenCheckedInEveryLine() {
    QFETCH(QString, op);
    QFETCH(QString, override);
    QFETCH(QByteArray, shown);
    const QString token = QString::fromUtf8("tok<&>\"'SEC-é-\U0001F600-0123");
    seedUser({{"next_token", token}});
    auto nm = makeClient();
    signIn(nm.get());
    QCOMPARE(DeviceControl::instance()->token(), token);
    m_peer->clearRequests();
    seedUser({{"override", QJsonObject{{op, override}}}, {"next_token", token}});
    int results = 0;
    for (auto failed : {&NetworkManager::profileRequestFailed, &NetworkManager::profileUpdateFailed})
      connect(nm.get(), failed, this, [&] { ++results; });
    connect(nm.get(), &NetworkManager::profileRequestSuccess, this, [&](const QJsonObject& root) {
      ++results;
      DeviceControl::instance()->profileRequestSuccess(root);
    });
    connect(nm.get(), &NetworkManager::profileUpdateSuccess, this, [&](const QJsonObject& root) {
      ++results;
      DeviceControl::instance()->profileUpdateSuccess(root);
    });
    const QByteArray log = CaptureStderr(m_dir.path() + "/stderr.txt", [&] {
      if (op == "profile_get") nm->requestUserProfile();
      if (op == "profile_put") nm->profileUpdate("Ann", "Lee", "Velk", "CTO", "");
      QTRY_COMPARE_WITH_TIMEOUT(results, 1, 30000);
      // A sign-in with another token: the withheld values, now the old
      // ones of the user's fields, are not shown either.
      if (override.startsWith("echo_fields:")) {
        seedUser({{"next_token", "another-token-4567"}});
        signIn(nm.get());
      }
    });
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    const QStringList echoed = m_peer->echoed();
    QCOMPARE(echoed.size(), 1);
    QVERIFY2(log.contains(shown), log.constData());
    if (override.startsWith("echo_fields:")) {
      QVERIFY2(log.contains("newFirstName:<withheld: it shows a secret"), log.constData());
      QVERIFY2(QRegularExpression("^m_company:<[0-9]+ characters>, newCompany:<4 characters>$")
                   .match(QString::fromUtf8(logLine(log, "m_company:")))
                   .hasMatch(),
               logLine(log, "m_company:").constData());
    }
    QStringList texts = {echoed[0], token, QString::fromLatin1(QUrl::toPercentEncoding(token)),
                         token.toHtmlEscaped()};
    for (const QString& text : texts) {
      for (qsizetype at = 0; at + 6 <= text.size(); ++at) {
        const QString piece = text.mid(at, 6);
        QVERIFY2(!log.contains(piece.toUtf8()), qPrintable(piece + " of " + text));
      }
    }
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

  // A user id that is no single path segment ("." or "..", or one with "/"
  // or "\\" that a service may take apart after decoding) is no sign-in, and
  // a stored one is never sent.
  void dotUserIds_data() {
    QTest::addColumn<QString>("userId");
    QTest::newRow("dot") << ".";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("slash") << "../x";
    QTest::newRow("backslash") << "..\\x";
    QTest::newRow("slash alone") << "/";
  }
  void dotUserIds() {
    QFETCH(QString, userId);
    const QString email = "ids-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') +
                          "@example.com";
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

// The sign-in, registration, reset and profile pages with the program's own
// account client against the local HTTPS account service.
#include <QImage>

#include "PANELHOST/src/NetworkManager.h"
#include "PANELHOST/tests/AccountPeer.h"
#include "PANELHOST/tests/QmlFixture.h"

// Signs in against an AccountPeer that holds one user and drives the QML pages by objectName. Qt
// Test runs the slots in declared order and each one builds on the last: the second needs the
// sign-in of the first and ends by signing out, and the third starts from the login page that this
// sign-out leaves.
class AccountPagesTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_dir;
  std::unique_ptr<AccountPeer> m_peer;
  std::unique_ptr<NetworkManager> m_network;
  qmlfixture::Window m_w;
  QQuickItem* m_login = nullptr;
  DeviceControl* dc() { return DeviceControl::instance(); }

  QString loginMessage() { return m_login->property("serverMessage").toString(); }
  void fill(std::initializer_list<std::pair<const char*, const char*>> fields) {
    for (const auto& [name, text] : fields) m_w.item(name)->setProperty("text", QString(text));
  }
  // Returns "METHOD path" for each request the peer recorded since the last call, then empties the
  // peer's log, so the next call sees only new requests.
  QStringList paths() {
    QStringList out;
    for (const QJsonObject& r : m_peer->requests()) out << r["method"].toString() + " " + r["path"].toString();
    m_peer->clearRequests();
    return out;
  }

 private slots:
  void initTestCase() {
    m_peer = std::make_unique<AccountPeer>(m_dir.filePath("peer"));
    QVERIFY(m_peer->running());
    m_peer->writeConfig(QJsonObject{{"users", QJsonArray{QJsonObject{
        {"email", "anna@velk-partner.com"}, {"password", "pw123456"}, {"firstName", "Anna"},
        {"lastName", "Berg"}, {"company", "Velk Partner"}, {"title", "Engineer"}, {"picture", ""}}}}});
    qputenv("VELK_ACCOUNT_CA_FILE", m_peer->caFile().toUtf8());
    m_network = std::make_unique<NetworkManager>(m_peer->origin());
    QVERIFY(m_w.start(m_network.get()));
    // Forces the signed-out state, so the window shows the login page.
    dc()->setLogin(false);
    m_login = m_w.item("loginPage");
    QVERIFY(m_login);
    QTRY_VERIFY(m_login->isVisible());
  }

  void signInRefusedThenAccepted() {
    fill({{"signInEmail", "anna@velk-partner.com"}, {"signInPassword", "wrong"}});
    m_w.click("signInButton");
    // The login flag must stay false after a refusal, and the same page then accepts the right
    // password.
    QTRY_COMPARE_WITH_TIMEOUT(loginMessage(), QString("Invalid email or password"), 30000);
    QVERIFY(!dc()->login());
    fill({{"signInPassword", "pw123456"}});
    m_w.click("signInButton");
    QTRY_VERIFY_WITH_TIMEOUT(dc()->login(), 30000);
    QCOMPARE(dc()->firstName(), QString("Anna"));
    QCOMPARE(dc()->company(), QString("Velk Partner"));
    QTRY_VERIFY(m_w.item("mainPage")->isVisible());
  }

  void profileSavedWithPicture() {
    // Empties the request log, so the search below sees only requests made after the user button
    // is clicked.
    paths();
    m_w.click("userButton");
    // The user button asks for the profile with the token of the sign-in.
    QStringList seen;  // the macro looks more than once; reading clears the log
    QTRY_VERIFY_WITH_TIMEOUT((seen << paths()).contains("GET /nc/users/" + dc()->userId()), 30000);
    QTRY_VERIFY(m_w.item("personalPage")->isVisible());
    m_w.click("editLink");
    const QString path = m_dir.filePath("me.png");
    QImage img(32, 32, QImage::Format_RGB32);
    img.fill(Qt::red);
    QVERIFY(img.save(path));
    QQuickItem* personal = m_w.item("personalPage");
    // Hands the page a file URL of the 32x32 red PNG saved above through its acceptPicture
    // function.
    QMetaObject::invokeMethod(personal, "acceptPicture", Q_ARG(QVariant, QUrl::fromLocalFile(path).toString()));
    fill({{"titleField", "Lead Engineer"}});
    // Cleared again, so the requests checked below come from the save.
    m_peer->clearRequests();
    m_w.click("saveButton");
    QTRY_COMPARE_WITH_TIMEOUT(dc()->title(), QString("Lead Engineer"), 30000);
    QCOMPARE(personal->property("subPage").toInt(), 0);
    QVERIFY(dc()->userImage().startsWith("data:image/png;base64,"));
    const auto requests = m_peer->requests();
    QVERIFY(!requests.isEmpty());
    // The last request's body carries the picture in base64; decoding it back to a 32x32 image
    // shows that the chosen file was sent.
    const QJsonObject body = QJsonDocument::fromJson(requests.last()["body"].toString().toUtf8()).object();
    QImage sent;
    QVERIFY(sent.loadFromData(QByteArray::fromBase64(body["picture"].toString().toLatin1())));
    QCOMPARE(sent.size(), QSize(32, 32));
    // Signing out leaves the login page for registrationAndReset.
    m_w.click("signOutLink");
    QVERIFY(!dc()->login());
  }

  void registrationAndReset() {
    QTRY_VERIFY(m_login->isVisible());
    m_w.click("createAccountLink");
    fill({{"firstName", "Bo"}, {"lastName", "Lund"}, {"regEmail", "anna@velk-partner.com"},
          {"regPassword", "pw1"}, {"regConfirm", "pw1"}});
    m_w.click("createAccountButton");
    // The peer already holds this address, so registration is refused; a new address is then used.
    QTRY_COMPARE_WITH_TIMEOUT(loginMessage(), QString("Email already registered"), 30000);
    fill({{"regEmail", "bo@velk-partner.com"}});
    m_w.click("createAccountButton");
    // The page reaches subPage 2 only after the registration succeeds, and subPage 4 only after
    // the reset mail is accepted.
    QTRY_COMPARE_WITH_TIMEOUT(m_login->property("subPage").toInt(), 2, 30000);
    m_w.click("verifySignInButton");
    // The new account signs in.
    fill({{"signInEmail", "bo@velk-partner.com"}, {"signInPassword", "pw1"}});
    m_w.click("signInButton");
    QTRY_VERIFY_WITH_TIMEOUT(dc()->login(), 30000);
    QCOMPARE(dc()->firstName(), QString("Bo"));
    // Signs out through DeviceControl, so the reset part starts on the login page.
    dc()->setLogin(false);
    QTRY_VERIFY(m_login->isVisible());

    m_w.click("forgotPasswordLink");
    fill({{"resetEmail", "nobody@velk-partner.com"}});
    m_w.click("sendResetButton");
    QTRY_COMPARE_WITH_TIMEOUT(loginMessage(), QString("User not found"), 30000);
    fill({{"resetEmail", "bo@velk-partner.com"}});
    m_w.click("sendResetButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_login->property("subPage").toInt(), 4, 30000);
    m_w.click("resetSignInButton");
  }

  // Runs after the page tests, so any QML warning they caused fails here.
  void noWarnings() { QVERIFY2(qmlfixture::Warnings().isEmpty(), qPrintable(qmlfixture::Warnings().join("\n"))); }

  // The window goes first, before the network manager and peer that it uses are destroyed.
  void cleanupTestCase() {
    m_w.stop();
    m_network.reset();
    m_peer.reset();
  }
};

PANELHOST_TEST_MAIN(AccountPagesTest)
#include "account_pages_test.moc"

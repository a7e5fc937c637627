// The sign-in page: its validators, the work e-mail rule and the sub-page
// flows of sign-in, registration and password reset, with the service's
// answers coming from a stand-in client.
#include <QJsonDocument>

#include "PANELHOST/tests/FakeNetwork.h"
#include "PANELHOST/tests/QmlFixture.h"

using testsupport::CollectTexts;
using testsupport::SceneRect;

// Drives the sign-in page through one window that all cases share, with the fake network m_net
// recording each request as a text line and emitting the service's answers. initTestCase starts
// the window, marks the user signed out and finds the page. init then puts every case back on
// sub-page 0 and drains the recorded requests. Each case types, presses keys or clicks through the
// fixture, emits answers on m_net, and checks the page's properties and visible items. Some cases
// also save screenshots along the way.
class LoginPageTest : public QObject {
  Q_OBJECT

 private:
  FakeNetwork m_net;
  qmlfixture::Window m_w;
  // Set once in initTestCase; every case and helper uses it unchecked, so that lookup must succeed
  // first.
  QQuickItem* m_page = nullptr;

  // Sub-page numbers as the cases use them: 0 sign-in, 1 registration, 2 verify account, 3
  // password reset, 4 reset sent.
  int subPage() { return m_page->property("subPage").toInt(); }
  QString message() { return m_page->property("serverMessage").toString(); }
  // Puts text into a field as a paste would (bypassing the key filter) and
  // runs its completeness check.
  bool check(const char* field, const QString& text) {
    QQuickItem* f = m_w.item(field);
    f->setProperty("text", text);
    // The QML function takes its argument as a QVariant, so it must be passed as Q_ARG(QVariant,
    // ...); a plain bool argument would not match it and the call would fail.
    QMetaObject::invokeMethod(f, "check", Q_ARG(QVariant, true));
    return f->property("valid").toBool();
  }

 private slots:
  void initTestCase() {
    QVERIFY(m_w.start(&m_net));
    // Signed out before the page is looked up, because the next lines require it to be visible.
    DeviceControl::instance()->setLogin(false);
    m_page = m_w.item("loginPage");
    QVERIFY(m_page && m_page->isVisible());
    QTRY_VERIFY(m_w.item("signInEmail")->hasActiveFocus());  // from the start
  }
  // Runs before each case: signInFailsThenSucceeds leaves the user signed in on the main page, and
  // earlier cases leave requests in m_net, so without this a case's take() would see requests that
  // are not its own.
  void init() {
    DeviceControl::instance()->setLogin(false);
    m_page->setProperty("subPage", 0);
    m_net.take();
  }

  // The rows expect a dot in the domain, no underscore there, a non-empty last label and a
  // non-empty field.
  void emailRule_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "anna@example.com" << true;
    QTest::newRow("sub-domain") << "anna@mail.example.co.uk" << true;
    QTest::newRow("hyphen in domain") << "a.b+c@my-firm.io" << true;
    QTest::newRow("no dot in domain") << "anna@localhost" << false;
    QTest::newRow("no at sign") << "anna.example.com" << false;
    QTest::newRow("underscore in domain") << "anna@my_firm.com" << false;
    QTest::newRow("empty top level") << "anna@example." << false;
    QTest::newRow("empty") << "" << false;
  }
  void emailRule() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(check("signInEmail", text), valid);
  }

  void nameRule_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "Anna" << true;
    QTest::newRow("with blank and hyphen") << "Anna-Lena Marie" << true;
    // Accented letters pass while ASCII and full-width punctuation, the ellipsis and corner
    // brackets fail.
    QTest::newRow("accented") << QString::fromUtf8("Zoë Ñúñez") << true;
    QTest::newRow("parenthesis") << "Anna(" << false;
    QTest::newRow("comma") << "Anna,B" << false;
    QTest::newRow("at sign") << "a@b" << false;
    QTest::newRow("quote") << "An\"na" << false;
    QTest::newRow("full-width comma") << QString::fromUtf8("Anna\uFF0C") << false;
    QTest::newRow("full-width tilde") << QString::fromUtf8("\uFF5EAnna") << false;
    QTest::newRow("ellipsis") << QString::fromUtf8("Anna\u2026") << false;
    QTest::newRow("corner bracket") << QString::fromUtf8("\u300CAnna\u300D") << false;
  }
  void nameRule() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // The first-name field belongs to the registration sub-page.
    m_page->setProperty("subPage", 1);
    QCOMPARE(check("firstName", text), valid);
    if (!valid)
      QCOMPARE(m_w.item("firstName")->property("errorMessage").toString(), QString("The format is incorrect"));
  }

  void workEmailRule_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("notWork");
    // The rows expect the domain to match a provider or one of its sub-domains, ignoring case; a
    // provider name inside a longer label ("notgmail.com") and an address with two at signs are
    // not flagged.
    QTest::newRow("work") << "anna@velk-partner.com" << false;
    QTest::newRow("free service") << "anna@gmail.com" << true;
    QTest::newRow("upper case") << "Anna@GMail.COM" << true;
    QTest::newRow("sub-domain of a provider") << "anna@eu.yahoo.com" << true;
    QTest::newRow("disposable") << "x@mailinator.com" << true;
    QTest::newRow("provider name inside a word") << "anna@notgmail.com" << false;
    QTest::newRow("two at signs") << "a@b@gmail.com" << false;
  }
  void workEmailRule() {
    QFETCH(QString, address);
    QFETCH(bool, notWork);
    QVariant result;
    // The QML function returns a var, so the result must be caught as a QVariant.
    QMetaObject::invokeMethod(m_page, "isNotCompanyEmail", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, address));
    QCOMPARE(result.toBool(), notWork);
  }

  void providerListHoldsThirtyOne() {
    const QVariantList list = m_page->property("providerDomains").toList();
    // Tied to the length of the page's provider list: adding or removing a domain there must
    // change this count.
    QCOMPARE(list.size(), 31);
  }

  void signInFailsThenSucceeds() {
    m_w.type("signInEmail", "anna@gmail.com");  // the work rule does not apply here
    m_w.enter();                                 // moves to the password
    QTRY_VERIFY(m_w.item("signInPassword")->hasActiveFocus());
    m_w.keys("secret pw");   // the blank is swallowed
    QCOMPARE(m_w.item("signInPassword")->property("text").toString(), QString("secretpw"));
    m_w.enter();                                 // acts as the button
    // The fake records a sign-in as "login|email|password", the password already without its
    // blank.
    QCOMPARE(m_net.take(), QStringList{"login|anna@gmail.com|secretpw"});
    emit m_net.loginFailed("Invalid email or password");
    QCOMPARE(message(), QString("Invalid email or password"));
    QTRY_VERIFY(m_w.item("signInMessage")->isVisible());
    m_w.shot("sign_in_failed");
    // The next press clears the message before asking again.
    QTest::mousePress(m_w.window, Qt::LeftButton, {}, testsupport::Centre(m_w.item("signInButton")));
    QTest::mouseRelease(m_w.window, Qt::LeftButton, {}, testsupport::Centre(m_w.item("signInButton")));
    QCOMPARE(message(), QString());
    // Exactly one new request: the retry was sent after the message was cleared.
    QCOMPARE(m_net.take().size(), 1);

    // The user's first name is read from data.user in the reply.
    const QJsonObject reply = QJsonDocument::fromJson(
        R"({"success":true,"data":{"token":"t1","user":{"email":"anna@gmail.com","firstName":"Anna","userId":"7"}}})")
        .object();
    emit m_net.loginSuccess(reply);
    QVERIFY(DeviceControl::instance()->login());
    QCOMPARE(DeviceControl::instance()->firstName(), QString("Anna"));
    // A successful sign-in empties both fields, so a later return to the page starts blank.
    QCOMPARE(m_w.item("signInEmail")->property("text").toString(), QString());
    QCOMPARE(m_w.item("signInPassword")->property("text").toString(), QString());
    QTRY_VERIFY(m_w.item("mainPage")->isVisible());
  }

  void signInChecksBothFields() {
    m_w.item("signInEmail")->setProperty("text", QString());
    m_w.item("signInPassword")->setProperty("text", QString());
    m_w.click("signInButton");
    // Two empty fields: nothing is sent, and the e-mail field shows its error.
    QVERIFY(m_net.take().isEmpty());
    QVERIFY(m_w.item("signInEmail")->property("showError").toBool());
    m_w.type("signInEmail", "anna@localhost");
    m_w.type("signInPassword", "pw");
    // A filled password does not let an address without a dot in its domain through.
    m_w.click("signInButton");
    QVERIFY(m_net.take().isEmpty());
    QCOMPARE(m_w.item("signInEmail")->property("errorMessage").toString(), QString("The format is incorrect"));
  }

  void registration() {
    m_w.click("createAccountLink");
    QCOMPARE(subPage(), 1);
    QTRY_VERIFY(m_w.item("firstName")->hasActiveFocus());
    m_w.keys("Anna");
    m_w.enter();
    m_w.keys("Berg");
    m_w.enter();
    m_w.keys("anna@eu.yahoo.com");
    m_w.enter();  // refused: no work address
    QVERIFY(m_w.item("regEmail")->hasActiveFocus());
    QCOMPARE(m_w.item("regEmail")->property("errorMessage").toString(),
             QString("Please use a work email address to register."));
    QVERIFY(m_w.item("regEmail")->property("showError").toBool());
    m_w.shot("create_account_errors");
    m_w.type("regEmail", "anna@velk-partner.com");
    m_w.enter();
    m_w.keys("pw123456");
    m_w.enter();
    m_w.keys("pw123457");
    m_w.enter();  // passwords differ: nothing sent
    QVERIFY(m_net.take().isEmpty());
    QVERIFY(m_w.item("regConfirm")->property("showError").toBool());
    QCOMPARE(m_w.item("regConfirm")->property("errorMessage").toString(), QString("Password do not match"));
    m_w.click("createAccountButton");
    QVERIFY(m_net.take().isEmpty());

    // Back to sign-in and here again: the form is empty.
    m_w.click("backToSignInLink");
    QCOMPARE(subPage(), 0);
    m_w.click("createAccountLink");
    // Coming back to the registration sub-page clears every one of its fields.
    for (const char* f : {"firstName", "lastName", "regEmail", "regPassword", "regConfirm"})
      QCOMPARE(m_w.item(f)->property("text").toString(), QString());
    m_w.shot("create_account");

    for (auto [f, t] : std::initializer_list<std::pair<const char*, const char*>>{
             {"firstName", "Anna"}, {"lastName", "Berg"}, {"regEmail", "anna@velk-partner.com"},
             {"regPassword", "pw123456"}, {"regConfirm", "pw123456"}})
      m_w.type(f, t);
    m_w.click("createAccountButton");
    // Fields go out in the order first name, last name, e-mail, password; the confirmation is not
    // sent.
    QCOMPARE(m_net.take(), QStringList{"registerUser|Anna|Berg|anna@velk-partner.com|pw123456"});
    emit m_net.registrationFailed("Email already registered");
    QCOMPARE(message(), QString("Email already registered"));
    QTRY_VERIFY(m_w.item("createAccountMessage")->isVisible());
    // Success after a failure clears the message and moves on to sub-page 2, where the text names
    // the address.
    emit m_net.registrationSuccess();
    QCOMPARE(subPage(), 2);
    QCOMPARE(message(), QString());
    QVERIFY(m_w.item("verifyText")->property("text").toString().contains("anna@velk-partner.com\nPlease check"));
    QTRY_VERIFY(m_w.item("verifyPage")->isVisible());
    m_w.shot("verify_account");
    m_w.click("verifySignInButton");
    QCOMPARE(subPage(), 0);
  }

  void passwordReset() {
    m_w.click("forgotPasswordLink");
    QCOMPARE(subPage(), 3);
    QTRY_VERIFY(m_w.item("resetEmail")->hasActiveFocus());
    m_w.shot("reset_password");
    m_w.enter();  // empty: refused
    QVERIFY(m_net.take().isEmpty());
    QCOMPARE(m_w.item("resetEmail")->property("errorMessage").toString(), QString("Email is required"));
    QVERIFY(m_w.item("resetEmail")->property("showError").toBool());
    m_w.keys("anna@velk-partner.com");
    m_w.enter();
    QCOMPARE(m_net.take(), QStringList{"resetPassword|anna@velk-partner.com"});
    // A failure only sets the message; the sub-page stays at 3 until passwordResetSent moves it to
    // 4.
    emit m_net.passwordResetFailed("No such user");
    QCOMPARE(message(), QString("No such user"));
    emit m_net.passwordResetSent();
    QCOMPARE(subPage(), 4);
    QVERIFY(m_w.item("resetCompleteText")->property("text").toString().startsWith(
        "We sent an email to anna@velk-partner.com\n"));
    QTRY_VERIFY(m_w.item("resetCompletePage")->isVisible());
    m_w.shot("reset_password_complete");
    m_w.click("resetSignInButton");
    QCOMPARE(subPage(), 0);
    m_w.shot("sign_in");
  }

  // The keyboard: the e-mail field takes the typing when the form shows, and
  // Tab walks the links, fields and buttons in the order they are on screen.
  void keyboardFocusAndTabOrder() {
    QTRY_VERIFY(m_w.item("signInEmail")->hasActiveFocus());
    // Leaving sign-in and coming back must hand the focus to the e-mail field again.
    m_page->setProperty("subPage", 3);
    m_page->setProperty("subPage", 0);
    QTRY_VERIFY(m_w.item("signInEmail")->hasActiveFocus());

    struct Walk {
      int subPage;
      std::vector<const char*> order;  // from the focused item round to it again
    };
    const Walk walks[] = {
        {0, {"signInEmail", "signInPassword", "forgotPasswordLink", "signInButton", "createAccountLink"}},
        {1, {"firstName", "lastName", "regEmail", "regPassword", "regConfirm", "createAccountButton",
             "backToSignInLink"}},
    };
    for (const Walk& w : walks) {
      m_page->setProperty("subPage", w.subPage);
      QTRY_VERIFY(m_w.item(w.order[0])->hasActiveFocus());
      // The counter runs to the list size, and i % size wraps the last press back to order[0]; the
      // five-item sign-in walk takes five Tab presses, and the fifth must land on signInEmail
      // again.
      for (size_t i = 1; i <= w.order.size(); ++i) {
        QTest::keyClick(m_w.window, Qt::Key_Tab);
        const char* want = w.order[i % w.order.size()];
        QVERIFY2(m_w.item(want)->hasActiveFocus(), want);
      }
    }
    // A link taken by the keyboard acts on Enter.
    m_page->setProperty("subPage", 0);
    m_w.item("forgotPasswordLink")->forceActiveFocus();
    m_w.enter();
    QCOMPARE(subPage(), 3);
  }

  // A long answer of the service wraps without running over any other text
  // of its page; the button below makes room for it. A very long one (over
  // 2000 characters) is cut short, so the button stays in the window.
  void longServerMessagesOverlapNothing() {
    const QString longText =
        "The account service could not be reached because the request timed out; please try again later.";
    QString veryLongText = "Sign-in refused:";
    while (veryLongText.size() <= 2000) veryLongText += " the service sent a long explanation of the failure";
    const QRectF window(QPointF(0, 0), QSizeF(m_w.window->size()));
    // 58 + 576 = 634 in scene coordinates.
    const qreal kPictureBottom = 58 + 576;  // the picture on the left ends there
    struct Case {
      int subPage;
      const char* page;
      const char* message;
      const char* button;
      qreal buttonY;
    };
    // Each buttonY is the button's y when the message is a single line.
    const Case cases[] = {{0, "signInPage", "signInMessage", "signInButton", 335},
                          {1, "createAccountPage", "createAccountMessage", "createAccountButton", 470},
                          {3, "resetPage", "resetMessage", "sendResetButton", 280}};
    for (const Case& c : cases) {
      m_page->setProperty("subPage", c.subPage);
      // Every error line of the page shows, as after a wrong input.
      QList<QQuickItem*> fields;
      CollectTexts(m_w.item(c.page), fields);
      // With every error line on, each one takes its space, so the check covers the tightest
      // layout.
      for (QQuickItem* f : fields)
        if (f->inherits("QQuickTextInput")) f->setProperty("showError", true);
      // One line, a wrapped message, and one long enough to be cut short.
      for (const QString& text : {QString("Wrong password"), longText, veryLongText}) {
        m_page->setProperty("serverMessage", text);
        QQuickItem* msg = m_w.item(c.message);
        QQuickItem* button = m_w.item(c.button);
        QTRY_VERIFY(msg->isVisible());
        const QRectF msgRect = SceneRect(msg);
        // The button must start at or below the message's bottom: it moves down instead of being
        // overlapped.
        QVERIFY2(SceneRect(button).top() >= msgRect.bottom(), c.message);
        if (text == "Wrong password") QCOMPARE(button->y(), c.buttonY);  // one line: the layout's place
        // However long the message, the button stays whole in the window,
        // and a message cut short says so with an ellipsis.
        QVERIFY2(window.contains(SceneRect(button)), c.button);
        QVERIFY2(SceneRect(button).bottom() <= kPictureBottom, c.button);
        QVERIFY2(window.contains(msgRect), c.message);
        QCOMPARE(msg->property("truncated").toBool(), text == veryLongText);
        if (text == veryLongText) QVERIFY(msg->property("lineCount").toInt() > 2);
        QList<QQuickItem*> texts;
        CollectTexts(m_w.item(c.page), texts);
        for (QQuickItem* t : texts) {
          // The message itself and hidden texts are left out of the overlap check.
          if (t == msg || !t->isVisible()) continue;
          QVERIFY2(!SceneRect(t).intersects(msgRect),
                   qPrintable(QString("%1 runs over \"%2\"").arg(c.message, t->property("text").toString())));
        }
      }
      m_page->setProperty("serverMessage", QString());
      // After the message clears, the button must go back to its one-line place; the error lines
      // are then switched off so the next sub-page starts clean.
      QTRY_COMPARE(m_w.item(c.button)->y(), c.buttonY);
      for (QQuickItem* f : fields)
        if (f->inherits("QQuickTextInput")) f->setProperty("showError", false);
    }
    m_page->setProperty("subPage", 0);
    // The screenshots reuse the same texts once the checks are done.
    m_page->setProperty("serverMessage", longText);
    m_w.shot("sign_in_long_message");
    m_page->setProperty("subPage", 1);
    m_page->setProperty("serverMessage", longText);
    m_w.shot("create_account_long_message");
    m_page->setProperty("subPage", 0);
    m_page->setProperty("serverMessage", veryLongText);
    m_w.shot("sign_in_very_long_message");
  }

  // Qt Test runs the slots in declaration order, so this case sees the warnings collected by all
  // the cases before it.
  void noWarnings() { QVERIFY2(qmlfixture::Warnings().isEmpty(), qPrintable(qmlfixture::Warnings().join("\n"))); }

  // Closes the window shared by every case.
  void cleanupTestCase() { m_w.stop(); }
};

PANELHOST_TEST_MAIN(LoginPageTest)
#include "login_page_test.moc"

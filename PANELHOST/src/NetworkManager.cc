#include "PANELHOST/src/NetworkManager.h"

#include <algorithm>
#include <memory>

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/SecretEchoes.h"
#include "VELKLog/log.h"
#include "platform/settings.h"
#include "platform/trusted_file.h"

namespace {

std::string S(const QString& s) { return s.toStdString(); }

// A secret as the log shows it: its length only.
std::string Masked(const QString& secret) {
  return "<" + std::to_string(secret.size()) + " characters>";
}

// Overwrites a secret's bytes before its memory is released.
void Wipe(QString& s) {
  s.fill(QChar(0));
  s.clear();
}
void Wipe(QByteArray& b) {
  b.fill('\0');
  b.clear();
}

// The ways HTML escapers write `text`: "&", "<" and ">" by their names, the
// double quote by name or number, the apostrophe as it is or by one of its
// common entities.
QStringList HtmlEscapedForms(const QString& text) {
  QStringList forms;
  for (const char* quote : {"&quot;", "&#34;"}) {
    for (const char* apostrophe : {"'", "&#39;", "&#x27;", "&#039;", "&apos;"}) {
      QString form;
      for (const QChar c : text) {
        if (c == '&') form += QLatin1String("&amp;");
        else if (c == '<') form += QLatin1String("&lt;");
        else if (c == '>') form += QLatin1String("&gt;");
        else if (c == '"') form += QLatin1String(quote);
        else if (c == '\'') form += QLatin1String(apostrophe);
        else form += c;
      }
      forms << form;
    }
  }
  return forms;
}

// A secret as a reply commonly echoes it: as it is, percent-encoded,
// HTML-escaped, as a JSON string (a parsed reply is logged written out
// again) and, for the HTTP reason phrase, its UTF-8 bytes read as Latin-1.
// These forms are masked where they stand, which keeps the rest of a text
// readable; `sent` gets the secret itself, which any other form of it
// makes a text withheld (SecretEchoes.h). Each form is added once.
void AddSecret(QStringList& secrets, QStringList& sent, const QString& secret) {
  if (secret.isEmpty()) return;
  if (!sent.contains(secret)) sent << secret;
  QStringList forms{secret, QString::fromLatin1(QUrl::toPercentEncoding(secret)),
                    QString::fromLatin1(secret.toUtf8())};
  forms += HtmlEscapedForms(secret);
  const QString json = QString::fromUtf8(QJsonDocument(QJsonArray{secret}).toJson(QJsonDocument::Compact));
  forms << json.mid(2, json.size() - 4);  // without [" and "]
  for (QString& form : forms) {
    if (!form.isEmpty() && !secrets.contains(form)) secrets << form;
    Wipe(form);
  }
}

// `text` with every occurrence of a secret the request sent replaced by its
// length, whatever stands around it (an HTML page, an echoed URL, a JSON
// member under any name), and so is a start of one that the text ends in
// (a cut reply).
QString HideSentSecrets(QString text, const QStringList& secrets) {
  constexpr qsizetype kShortestStart = 4;
  // Longer forms first, so that none is left half hidden by a shorter one
  // it contains.
  QList<const QString*> longestFirst;
  for (const QString& secret : secrets) longestFirst << &secret;
  std::stable_sort(longestFirst.begin(), longestFirst.end(),
                   [](const QString* a, const QString* b) { return a->size() > b->size(); });
  for (const QString* each : longestFirst) {
    const QString& secret = *each;
    if (secret.isEmpty()) continue;
    text.replace(secret, QString::fromStdString(Masked(secret)));
    for (qsizetype n = std::min(secret.size() - 1, text.size()); n >= kShortestStart; --n) {
      if (text.endsWith(QStringView(secret).left(n))) {
        text = text.left(text.size() - n) + QString::fromStdString(Masked(secret.left(n)));
        break;
      }
    }
  }
  return text;
}

// A text for the log: the common forms of the sent secrets masked, and
// withheld when it still shows one of them.
QString ForLog(const QString& text, const QStringList& secrets, const QStringList& sent) {
  return secret_echoes::ForLog(HideSentSecrets(text, secrets), sent);
}

// A body for the log: the values of "token" and "password" members (at any
// depth) replaced by their length, and of "picture" members (a whole image
// as Base64) by their size; in any other text the secrets the request sent
// are masked, or the text withheld (ForLog).
QJsonValue HideSecrets(const QJsonValue& v, const QStringList& secrets, const QStringList& sent) {
  if (v.isObject()) {
    QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      const QString key = it.key();
      if ((key == "token" || key == "password" || key == "picture") && it.value().isString())
        it.value() = QString::fromStdString(Masked(it.value().toString()));
      else
        it.value() = HideSecrets(it.value(), secrets, sent);
    }
    return o;
  }
  if (v.isArray()) {
    QJsonArray a = v.toArray();
    for (auto it = a.begin(); it != a.end(); ++it) *it = HideSecrets(*it, secrets, sent);
    return a;
  }
  if (v.isString()) return ForLog(v.toString(), secrets, sent);
  return v;
}

std::string LoggableJson(const QJsonDocument& doc, const QStringList& secrets = {},
                         const QStringList& sent = {}) {
  if (doc.isArray())
    return QJsonDocument(HideSecrets(doc.array(), secrets, sent).toArray())
        .toJson(QJsonDocument::Compact)
        .toStdString();
  return QJsonDocument(HideSecrets(doc.object(), secrets, sent).toObject())
      .toJson(QJsonDocument::Compact)
      .toStdString();
}

// JSON's \uXXXX and \/ escapes written out, so that a name or a secret
// spelled with escapes is seen as what it is.
QString DecodeJsonEscapes(const QString& text) {
  static const QRegularExpression escape(R"(\\u([0-9a-fA-F]{4}))");
  QString out;
  qsizetype done = 0;
  auto it = escape.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(done, m.capturedStart() - done);
    out += QChar(char16_t(m.captured(1).toUShort(nullptr, 16)));
    done = m.capturedEnd();
  }
  out += QStringView(text).mid(done);
  return out.replace(QLatin1String("\\/"), QLatin1String("/"));
}

// Text that is no parsed JSON (an error page, a cut reply) with the value
// after every "token" or "password" name (a JSON member, a query item, a
// header) replaced by its length: up to the closing quote when the value is
// quoted, else up to the next separator.
QString HideSecretsInText(const QString& text) {
  static const QRegularExpression name(R"((token|password)(\\?"?\s*[:=]\s*)(\\?")?)",
                                       QRegularExpression::CaseInsensitiveOption);
  QString out;
  qsizetype done = 0;
  auto it = name.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    if (m.capturedStart() < done) continue;
    const bool quoted = m.capturedLength(3) > 0;
    qsizetype end = m.capturedEnd();
    while (end < text.size()) {
      const QChar c = text.at(end);
      if (c == '"' || c == '\\') break;
      if (!quoted && (c.isSpace() || QStringView(u"&'<>;,}]").contains(c))) break;
      ++end;
    }
    out += QStringView(text).mid(done, m.capturedEnd() - done);
    out += QString::fromStdString(Masked(text.mid(m.capturedEnd(), end - m.capturedEnd())));
    done = end;
  }
  out += QStringView(text).mid(done);
  return out;
}

// `text` with every character that is not printable (a whole character,
// not each half of a pair) shown as a dot.
QString Printable(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
    const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
    if ((pair || !text[i].isSurrogate()) && QChar::isPrint(c))
      out += QStringView(text).mid(i, pair ? 2 : 1);
    else
      out += QChar('.');
    if (pair) ++i;
  }
  return out;
}

// A reply whose body is no parsed JSON, for the log: its status, type and
// length, and the start of the body, printable and with secrets hidden; an
// excerpt that still shows one in another form is withheld. The excerpt
// never ends inside an encoded character.
std::string ReplySummary(QNetworkReply* reply, const QByteArray& body, const QStringList& secrets,
                         const QStringList& sent) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QString type =
      ForLog(reply->header(QNetworkRequest::ContentTypeHeader).toString(), secrets, sent);
  std::string out = "status " + std::to_string(status) + ", type \"" + S(type) + "\", " +
                    std::to_string(body.size()) + " bytes";
  if (body.isEmpty()) return out;
  // Enough of the start to see every secret name before the cut in context.
  QString text = DecodeJsonEscapes(QString::fromUtf8(body.left(4096)));
  text = HideSentSecrets(HideSecretsInText(text), secrets);
  const QString excerpt =
      secret_echoes::WithoutCutCharacter(text.left(NetworkManager::kExcerptChars));
  const QString shown = Printable(excerpt);
  QString why = secret_echoes::WhyWithheld(excerpt, sent);
  if (why.isEmpty()) why = secret_echoes::WhyWithheld(shown, sent);
  if (!why.isEmpty()) return out + ", excerpt withheld: " + S(why);
  out += ", begins \"" + S(shown) + "\"";
  if (text.size() > excerpt.size()) out += "...";
  return out;
}

// The media types that a log without reply text names; any other is
// logged by its length.
bool CommonMediaType(const QString& type) {
  static const QStringList kCommon = {"application/json", "application/problem+json",
                                      "application/xml",  "text/html",
                                      "text/plain",       "text/xml"};
  return kCommon.contains(type);
}

// Member names that a log without reply text shows as they are: those the
// client and the signed-in user's fields read. Any other name is logged by
// its length.
bool KnownMember(const QString& name) {
  static const QStringList kKnown = {"success", "message", "data",     "token",
                                     "user",    "userId",  "email",    "firstName",
                                     "lastName", "company", "title",   "picture"};
  return kKnown.contains(name);
}

// Objects nested deeper than this are logged by their member count; an
// object shows at most this many members.
constexpr int kShapeDepth = 3;
constexpr qsizetype kShapeMembers = 16;

// The count of digits of a JSON number written out in full (no exponent,
// the fewest digits that give the value back), sign and point left out:
// 8 for 20251214, 2.0251214e7, 20251214.0 and 2025.1214 alike.
qsizetype DigitCount(const QJsonValue& number) {
  const QVariant n = number.toVariant();
  const QString full = n.typeId() == QMetaType::LongLong
                           ? QString::number(n.toLongLong())
                           : QString::number(n.toDouble(), 'f', QLocale::FloatingPointShortest);
  return std::count_if(full.cbegin(), full.cend(), [](QChar c) { return c.isDigit(); });
}

// A JSON value without its text: the kind and length of a string, number,
// array or object, booleans as they are, an object's members by name
// (known names only) down to kShapeDepth. A number may be the password
// itself, sent back by the service.
std::string Shape(const QJsonValue& v, int depth) {
  if (v.isNull() || v.isUndefined()) return "null";
  if (v.isBool()) return v.toBool() ? "true" : "false";
  if (v.isDouble()) return "number of " + std::to_string(DigitCount(v)) + " digits";
  if (v.isString()) return "string of " + std::to_string(v.toString().size()) + " characters";
  if (v.isArray()) return "array of " + std::to_string(v.toArray().size());
  const QJsonObject o = v.toObject();
  if (depth >= kShapeDepth) return "object of " + std::to_string(o.size()) + " members";
  std::string out = "object {";
  qsizetype n = 0;
  for (auto it = o.begin(); it != o.end(); ++it, ++n) {
    if (n == kShapeMembers) {
      out += ", " + std::to_string(o.size() - n) + " more";
      break;
    }
    if (n > 0) out += ", ";
    out += KnownMember(it.key()) ? S(it.key()) : "<name of " + std::to_string(it.key().size()) + " characters>";
    out += ": " + Shape(it.value(), depth + 1);
  }
  return out + "}";
}

// A reply to a request that carried the typed password, for the log: no
// text of it, only its status, type, length and, for JSON, its shape.
std::string ReplyWithoutText(QNetworkReply* reply, const QByteArray& body, const QJsonDocument* doc) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QString header = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  const QString media = header.section(';', 0, 0).trimmed().toLower();
  std::string out = "status " + std::to_string(status) + ", ";
  if (header.isEmpty()) out += "no type";
  else if (CommonMediaType(media)) out += "type \"" + S(media) + "\"";
  else out += "a type of " + std::to_string(header.size()) + " characters";
  out += ", " + std::to_string(body.size()) + " bytes";
  if (doc && doc->isObject()) out += ", JSON " + Shape(doc->object(), 0);
  if (doc && doc->isArray()) out += ", JSON array of " + std::to_string(doc->array().size());
  return out;
}

// A network error by its name ("ContentAccessDenied"), without Qt's text.
std::string ErrorName(QNetworkReply::NetworkError error) {
  const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
  return key ? key : "error " + std::to_string(int(error));
}

// The origin (scheme, host and port) of a URL, the port made explicit.
bool SameOrigin(const QUrl& a, const QUrl& b) {
  const auto defaultPort = [](const QUrl& u) {
    const QString scheme = u.scheme().toLower();
    return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
  };
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// A user id goes into the URL as one path segment; "." and ".." would be
// taken as steps in the path, whatever their encoding, and so would "/" and
// "\" by a service that decodes the path before routing it.
bool UsableUserId(const QString& userId) {
  return !userId.isEmpty() && userId != "." && userId != ".." && !userId.contains('/') &&
         !userId.contains('\\');
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of a POST or PUT, readable once: Qt sends a request again when
// its connection closes before an answer, unless it cannot read the upload
// a second time. One press sends one request.
class OneShotBody : public QIODevice {
 public:
  explicit OneShotBody(const QByteArray& bytes) : m_bytes(bytes) { open(QIODevice::ReadOnly); }
  ~OneShotBody() override { Wipe(m_bytes); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return m_bytes.size() - m_read + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 n = std::min<qint64>(maxSize, m_bytes.size() - m_read);
    if (n <= 0) return -1;
    std::copy_n(m_bytes.constData() + m_read, n, data);
    m_read += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray m_bytes;
  qint64 m_read = 0;
};

}  // namespace

struct NetworkManager::Exchange {
  QByteArray verb;          // "GET", "POST" or "PUT"
  QNetworkRequest request;  // of the current hop
  QByteArray body;          // of POST and PUT
  int hops = 0;             // redirects followed
  QStringList secrets;      // sent secrets in their common forms, masked in log lines
  QStringList sent;         // the sent secrets: a log line that shows one otherwise is withheld
  // The request carried the typed password (or asks to reset it): no text
  // of its reply is logged, only its status, type, length and shape.
  bool typedPassword = false;
  SuccessFn onSuccess;
  FailureFn onFailure;
  // A text taken from the reply (a redirect's target), for a log line:
  // its length only for a password request, else checked (ForLog).
  std::string replyText(const QString& text) const {
    return typedPassword ? Masked(text) : S(ForLog(text, secrets, sent));
  }
  ~Exchange() {
    Wipe(body);
    for (QString& secret : secrets) Wipe(secret);
    for (QString& secret : sent) Wipe(secret);
  }
};

NetworkManager::NetworkManager(QObject* parent)
    : QObject(parent), m_baseUrl(FileInfo::instance()->serverUrl()) {
  init();
}

NetworkManager::NetworkManager(const QString& baseUrl, QObject* parent)
    : QObject(parent), m_baseUrl(baseUrl) {
  init();
}

void NetworkManager::init() {
  m_manager = new QNetworkAccessManager(this);
  m_requestTimeout =
      int(velk::platform::SettingInt("VELK_ACCOUNT_TIMEOUT_MS", 30000, 1, 24 * 3600 * 1000));
  URL_LOGIN = m_baseUrl + "/nc/auth/login";
  URL_REGISTER = m_baseUrl + "/nc/users/register";
  URL_FORGOT_PASSWORD = m_baseUrl + "/nc/users/forgot-password";
  LOG(INFO) << "URL_LOGIN          :" << S(URL_LOGIN);
  LOG(INFO) << "URL_REGISTER       :" << S(URL_REGISTER);
  LOG(INFO) << "URL_FORGOT_PASSWORD:" << S(URL_FORGOT_PASSWORD);

  // A private CA (the test service's) is trusted only when configured, in
  // addition to the system's, and only from a file that nobody but us and
  // root can have made or changed; certificates are always checked.
  const std::string caFile = velk::platform::SettingString("VELK_ACCOUNT_CA_FILE", "");
  const std::string refused =
      caFile.empty() ? std::string() : platform::CaFileNotUsedLine("VELK_ACCOUNT_CA_FILE", caFile);
  if (!refused.empty()) {
    LOG(ERROR) << refused;
  } else if (!caFile.empty()) {
    const QList<QSslCertificate> extra =
        QSslCertificate::fromPath(QString::fromStdString(caFile), QSsl::Pem);
    if (extra.isEmpty()) {
      LOG(ERROR) << "no certificate in " << caFile;
    } else {
      m_caCertificates = QSslConfiguration::systemCaCertificates() + extra;
    }
  }
}

NetworkManager::~NetworkManager() { shutdown(); }

void NetworkManager::shutdown() {
  // Every reply is ended and deleted while the access manager still exists;
  // no handler runs for them any more.
  const auto requests = activeRequests;
  activeRequests.clear();
  for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
    QNetworkReply* reply = it.key();
    if (QTimer* timer = it.value()) {
      timer->stop();
      delete timer;
    }
    reply->disconnect(this);
    if (reply->isRunning()) reply->abort();
    delete reply;
  }
  delete m_manager;
  m_manager = nullptr;
}

QByteArray NetworkManager::b64u(const QString& text) {
  return text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QNetworkRequest NetworkManager::makeRequest(const QUrl& url) const {
  QNetworkRequest request(url);
  // Redirects are judged here, hop by hop, as soon as their headers are in
  // (see handleResponse).
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  if (!m_caCertificates.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(m_caCertificates);
    request.setSslConfiguration(ssl);
  }
  return request;
}

void NetworkManager::login(QString email, QString password) {
  LOG(INFO) << "email   :" << S(email);
  LOG(INFO) << "password:" << Masked(password);
  if (!m_manager) return;
  QByteArray encodedPassword = b64u(password);
  QUrl url(URL_LOGIN);
  QUrlQuery query;
  query.addQueryItem("username", QString::fromLatin1(b64u(email)));
  query.addQueryItem("password", QString::fromLatin1(encodedPassword));
  url.setQuery(query);
  auto exchange = std::make_shared<Exchange>();
  exchange->verb = "POST";
  exchange->request = makeRequest(url);
  exchange->request.setHeader(QNetworkRequest::ContentTypeHeader,
                              "application/x-www-form-urlencoded");
  exchange->typedPassword = true;
  exchange->onSuccess = [this](const QJsonObject& root) {
    // A sign-in without a token or a usable user id is no sign-in.
    const QJsonObject data = root.value("data").toObject();
    if (data.value("token").toString().isEmpty() ||
        !UsableUserId(data.value("user").toObject().value("userId").toString())) {
      LOG(ERROR) << "login reply without token or usable user id";
      emit loginFailed(tr("Invalid response format."));
      return;
    }
    emit loginSuccess(root);
  };
  exchange->onFailure = [this](const QString& e) { emit loginFailed(e); };
  // The password leaves with the request; nothing here keeps it longer than
  // the request (the exchange wipes its copy when it ends).
  query.clear();
  url.clear();
  Wipe(encodedPassword);
  Wipe(password);
  start(exchange,
        S(URL_LOGIN) + "?username=" + S(QString::fromLatin1(b64u(email))) + "&password=<hidden>",
        [this] { emit loginFailed(tr("Login request timed out.")); });
}

void NetworkManager::registerUser(QString firstName, QString lastName, QString email,
                                  QString password) {
  LOG(INFO) << "firstName:" << S(firstName);
  LOG(INFO) << "lastName :" << S(lastName);
  LOG(INFO) << "email    :" << S(email);
  LOG(INFO) << "password :" << Masked(password);
  if (!m_manager) return;
  const QString encodedPassword = QString::fromLatin1(b64u(password));
  QJsonObject json{{"firstName", firstName},
                   {"lastName", lastName},
                   {"email", QString::fromLatin1(b64u(email))},
                   {"password", encodedPassword}};
  auto exchange = std::make_shared<Exchange>();
  exchange->verb = "POST";
  exchange->request = makeRequest(QUrl(URL_REGISTER));
  exchange->request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  exchange->body = QJsonDocument(json).toJson(QJsonDocument::Compact);
  exchange->typedPassword = true;
  exchange->onSuccess = [this](const QJsonObject&) { emit registrationSuccess(); };
  exchange->onFailure = [this](const QString& e) { emit registrationFailed(e); };
  json["password"] = "<hidden>";
  Wipe(password);
  start(exchange,
        S(URL_REGISTER) + " json:" + QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(),
        [this] { emit registrationFailed(tr("Registration request timed out.")); });
}

void NetworkManager::resetPassword(QString email) {
  LOG(INFO) << "email:" << S(email);
  if (!m_manager) return;
  QUrl url(URL_FORGOT_PASSWORD);
  QUrlQuery query;
  query.addQueryItem("email", QString::fromLatin1(b64u(email)));
  url.setQuery(query);
  auto exchange = std::make_shared<Exchange>();
  exchange->verb = "POST";
  exchange->request = makeRequest(url);
  exchange->request.setHeader(QNetworkRequest::ContentTypeHeader,
                              "application/x-www-form-urlencoded");
  // Its reply may carry a reset code or a new password.
  exchange->typedPassword = true;
  exchange->onSuccess = [this](const QJsonObject&) { emit passwordResetSent(); };
  exchange->onFailure = [this](const QString& e) { emit passwordResetFailed(e); };
  start(exchange, S(url.toString()),
        [this] { emit passwordResetFailed(tr("Password reset request timed out.")); });
}

namespace {
// "<base>/nc/users/<user id>", the id percent-encoded as one path segment
// (callers have refused ids that are no single segment).
QUrl UserUrl(const QString& base, const QString& userId) {
  return QUrl(base + "/nc/users/" + QString::fromLatin1(QUrl::toPercentEncoding(userId)),
              QUrl::StrictMode);
}
}  // namespace

void NetworkManager::requestUserProfile() {
  DeviceControl* dc = DeviceControl::instance();
  const QString userId = dc->userId();
  const QString token = dc->token();
  LOG(INFO) << "userid:" << S(userId);
  LOG(INFO) << "token :" << Masked(token);
  if (!UsableUserId(userId) || token.isEmpty()) {
    LOG(ERROR) << "Missing user ID or token for profile request";
    emit profileRequestFailed(tr("Missing user ID or token"));
    return;
  }
  if (!m_manager) return;
  const QUrl url = UserUrl(m_baseUrl, userId);
  auto exchange = std::make_shared<Exchange>();
  exchange->verb = "GET";
  exchange->request = makeRequest(url);
  exchange->request.setRawHeader("accept", "*/*");
  exchange->request.setRawHeader("x-token", token.toUtf8());
  AddSecret(exchange->secrets, exchange->sent, token);
  exchange->onSuccess = [this](const QJsonObject& root) { emit profileRequestSuccess(root); };
  exchange->onFailure = [this](const QString& e) { emit profileRequestFailed(e); };
  start(exchange, S(url.toString(QUrl::FullyEncoded)),
        [this] { emit profileRequestFailed(tr("Profile request timed out.")); });
}

void NetworkManager::profileUpdate(QString firstName, QString lastName, QString company,
                                   QString title, QString imagePath) {
  LOG(INFO) << "firstName:" << S(firstName);
  LOG(INFO) << "lastName :" << S(lastName);
  LOG(INFO) << "company  :" << S(company);
  LOG(INFO) << "title    :" << S(title);
  LOG(INFO) << "imagePath:" << S(imagePath);
  DeviceControl* dc = DeviceControl::instance();
  const QString userId = dc->userId();
  const QString token = dc->token();
  if (!UsableUserId(userId) || token.isEmpty()) {
    LOG(ERROR) << "Missing user ID or token for edit request";
    emit profileUpdateFailed(tr("Missing user ID or token"));
    return;
  }
  if (!m_manager) return;
  const QString picture = imagePath.isEmpty() ? dc->picture() : loadImageToBase64(imagePath);
  const QJsonObject json{{"firstName", firstName}, {"lastName", lastName}, {"company", company},
                         {"title", title},         {"picture", picture}};
  const QUrl url = UserUrl(m_baseUrl, userId);
  auto exchange = std::make_shared<Exchange>();
  exchange->verb = "PUT";
  exchange->request = makeRequest(url);
  exchange->request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  exchange->request.setRawHeader("x-token", token.toUtf8());
  exchange->request.setRawHeader("accept", "*/*");
  exchange->body = QJsonDocument(json).toJson(QJsonDocument::Compact);
  AddSecret(exchange->secrets, exchange->sent, token);
  exchange->onSuccess = [this](const QJsonObject& root) { emit profileUpdateSuccess(root); };
  exchange->onFailure = [this](const QString& e) { emit profileUpdateFailed(e); };
  start(exchange, S(url.toString(QUrl::FullyEncoded)) + " json:" + LoggableJson(QJsonDocument(json)),
        [this] { emit profileUpdateFailed(tr("Profile update request timed out.")); });
}

QNetworkReply* NetworkManager::send(Exchange& exchange) {
  if (exchange.verb == "GET") return m_manager->get(exchange.request);
  // The length is given, so that Qt sends the body as it reads it instead of
  // keeping a copy it could send again.
  QNetworkRequest request = exchange.request;
  request.setHeader(QNetworkRequest::ContentLengthHeader, exchange.body.size());
  request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  auto* body = new OneShotBody(exchange.body);
  QNetworkReply* reply = exchange.verb == "PUT" ? m_manager->put(request, body)
                                                : m_manager->post(request, body);
  body->setParent(reply);
  return reply;
}

void NetworkManager::start(const std::shared_ptr<Exchange>& exchange, const std::string& logLine,
                           std::function<void()> onTimeout) {
  QNetworkReply* reply = send(*exchange);
  LOG(INFO) << "send:" << logLine;
  trackRequest(reply, std::move(onTimeout));
  handleResponse(reply, exchange);
}

void NetworkManager::trackRequest(QNetworkReply* reply, std::function<void()> onTimeout) {
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this, timer, onTimeout] {
    // The request's current hop: a followed redirect hands the timer on.
    QNetworkReply* current = activeRequests.key(timer, nullptr);
    if (!current) return;
    // The time-out is the request's one failure: the hop's own handlers
    // are gone before it is ended.
    current->disconnect(this);
    current->abort();
    LOG(ERROR) << "request timed out after " << m_requestTimeout << " ms";
    onTimeout();
    releaseRequest(current);
  });
  activeRequests.insert(reply, timer);
  timer->start(m_requestTimeout);
}

void NetworkManager::handleResponse(QNetworkReply* reply, std::shared_ptr<Exchange> exchange) {
  // The body is taken as it arrives, so a reply past the bound is ended
  // before it fills the memory; Qt itself buffers at most a chunk ahead.
  struct Body {
    QByteArray bytes;
    bool stopped = false;  // ended here: a refused redirect or too large
  };
  auto body = std::make_shared<Body>();
  reply->setReadBufferSize(kReadChunkBytes);
  const auto stop = [reply, body] {
    body->stopped = true;
    body->bytes.clear();
    body->bytes.squeeze();
    reply->abort();  // finishes the reply: its handler reports the failure
  };
  // Takes what has arrived; false (and the reply ended) past the bound.
  const auto take = [reply, body, stop] {
    if (body->stopped || !reply->isOpen()) return !body->stopped;
    const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (declared > kMaxReplyBytes || body->bytes.size() + reply->bytesAvailable() > kMaxReplyBytes) {
      LOG(ERROR) << "reply larger than " << kMaxReplyBytes << " bytes, aborted";
      stop();
      return false;
    }
    body->bytes += reply->readAll();
    return true;
  };
  connect(reply, &QNetworkReply::readyRead, this, take);
  // A redirect is judged as soon as its headers are in; its body is never
  // read. It is followed within the service's origin only, up to a limit.
  connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, exchange, stop] {
    if (!activeRequests.contains(reply)) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!IsRedirect(status)) return;
    const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
    if (location.isEmpty() || !location.isValid()) {
      LOG(ERROR) << "redirect " << status << " without a usable target";
      stop();
      return;
    }
    const QUrl next = reply->url().resolved(location);
    if (!SameOrigin(next, QUrl(m_baseUrl))) {
      LOG(ERROR) << "redirect to another origin refused: "
                 << exchange->replyText(next.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                                      QUrl::RemoveQuery | QUrl::RemoveFragment)
                                            .toString());
      stop();
      return;
    }
    if (exchange->hops >= kMaxRedirects) {
      LOG(ERROR) << "more than " << kMaxRedirects << " redirects, request ended";
      stop();
      return;
    }
    followRedirect(reply, exchange, next, status);
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, body, take, exchange] {
    if (!activeRequests.contains(reply)) {
      LOG(ERROR) << "activeRequests not contains reply";
      return;
    }
    take();
    const QByteArray bytes = std::move(body->bytes);
    const QStringList& secrets = exchange->secrets;
    const QStringList& sent = exchange->sent;
    QJsonParseError parseError{};
    const QJsonDocument doc =
        bytes.isEmpty() ? QJsonDocument() : QJsonDocument::fromJson(bytes, &parseError);
    const bool parsed = !bytes.isEmpty() && parseError.error == QJsonParseError::NoError;
    if (exchange->typedPassword)
      LOG(INFO) << "response:" << ReplyWithoutText(reply, bytes, parsed ? &doc : nullptr);
    else
      LOG(INFO) << "response:"
                << S(ForLog(QString::fromStdString(parsed ? LoggableJson(doc, secrets, sent)
                                                          : ReplySummary(reply, bytes, secrets, sent)),
                            secrets, sent));
    QString message;
    if (bytes.isEmpty()) {
      if (reply->error() != QNetworkReply::NoError) {
        message = tr("Connection to server failed.");
        // Qt's error text carries the HTTP reason phrase (and the URL).
        LOG(ERROR) << "Connection to server failed. error:"
                   << (exchange->typedPassword
                           ? ErrorName(reply->error())
                           : S(ForLog(reply->errorString(), secrets, sent)));
      } else {
        message = tr("Empty response from server.");
        LOG(ERROR) << "Empty response from server.";
      }
    } else if (!parsed) {
      message = tr("Invalid JSON response: %1").arg(parseError.errorString());
      LOG(ERROR) << "JSON parse error: " << S(parseError.errorString());
    } else if (!doc.isObject()) {
      message = tr("Invalid response format.");
      LOG(WARNING) << "Response is not a JSON object";
    } else {
      const QJsonObject root = doc.object();
      const bool success = root.contains("success") ? root.value("success").toBool(false)
                                                    : root.contains("userId");
      message = root.contains("message") ? root.value("message").toString()
                                         : tr("Request failed with unknown reason.");
      if (success) {
        exchange->onSuccess(root);
        releaseRequest(reply);
        return;
      }
    }
    if (message.isEmpty()) message = tr("Unknown error occurred.");
    exchange->onFailure(message);
    releaseRequest(reply);
  });
}

void NetworkManager::followRedirect(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange,
                                    const QUrl& target, int status) {
  // The hop ends here, unread and unreported; the request goes on with the
  // same time-out.
  QTimer* timer = activeRequests.take(reply);
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
  ++exchange->hops;
  // As browsers do: 307 and 308 repeat the method and body, the others
  // continue with a GET without body.
  if (status != 307 && status != 308 && exchange->verb != "GET") {
    exchange->verb = "GET";
    Wipe(exchange->body);
    exchange->request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
  }
  exchange->request.setUrl(target);
  LOG(INFO) << "redirect " << status << " followed (" << exchange->hops << " of at most "
            << kMaxRedirects << ") to the path "
            << exchange->replyText(target.path(QUrl::FullyEncoded));
  QNetworkReply* next = send(*exchange);
  activeRequests.insert(next, timer);
  handleResponse(next, exchange);
}

void NetworkManager::releaseRequest(QNetworkReply* reply) {
  if (!activeRequests.contains(reply)) return;
  QTimer* timer = activeRequests.take(reply);
  if (timer) {
    timer->stop();
    timer->deleteLater();
  }
  reply->deleteLater();
}

QString NetworkManager::localImagePath(const QString& imagePath) {
  if (imagePath.startsWith("file:")) return QUrl(imagePath).toLocalFile();
  if (imagePath.startsWith("qrc:")) return ":" + QUrl(imagePath).path();
  return imagePath;
}

uint NetworkManager::imageSize(QString imagePath) {
  const QString path = localImagePath(imagePath);
  const qint64 size = QFileInfo(path).size();
  LOG(INFO) << "Loading image from: " << S(path) << ", fileSize:" << size;
  return uint(size);
}

QString NetworkManager::loadImageToBase64(const QString& imagePath) {
  const QString path = localImagePath(imagePath);
  LOG(INFO) << "Loading image from: " << S(path);
  QImage image;
  if (!image.load(path)) {
    LOG(ERROR) << "Failed to load image: " << S(path);
    return QString();
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  const QString lower = path.toLower();
  const char* format = lower.endsWith(".jpg") || lower.endsWith(".jpeg") ? "JPG" : "PNG";
  if (!image.save(&buffer, format)) {
    LOG(ERROR) << "Failed to convert image to Base64";
    return QString();
  }
  LOG(INFO) << "Image converted successfully, size: " << bytes.size() << " bytes";
  return QString::fromLatin1(bytes.toBase64());
}

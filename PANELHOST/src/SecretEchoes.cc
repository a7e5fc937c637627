#include "PANELHOST/src/SecretEchoes.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace secret_echoes {
namespace {

#include "PANELHOST/src/HtmlNamedReferences.inc"

// Decoding stops here: a text still changing after this many rounds, or
// with more views than this, is withheld rather than checked in part.
constexpr int kRounds = 4;
constexpr qsizetype kMaxViews = 64;
// A start of a secret shorter than this at a text's end is no reason to
// withhold it.
constexpr qsizetype kShortestStart = 4;

int HexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Bytes as text: UTF-8 when they are valid UTF-8, else Latin-1.
QString FromBytes(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(bytes);
  return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

// A numeric reference to a half of a surrogate pair stays that half, so
// that references to both halves make the character.
void AppendCodePoint(QString& out, qulonglong cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out += QChar(char16_t(cp));
    return;
  }
  if (cp == 0 || cp > 0x10FFFF) cp = 0xFFFD;
  const char32_t c = char32_t(cp);
  out += QString::fromUcs4(&c, 1);
}

// "%XX" in either case as bytes (a run of them read as UTF-8, else as
// Latin-1) and, with plusAsSpace, "+" as a space.
QString PercentDecoded(const QString& text, bool plusAsSpace) {
  QString out;
  out.reserve(text.size());
  QByteArray run;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      run += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
      continue;
    }
    if (!run.isEmpty()) {
      out += FromBytes(run);
      run.clear();
    }
    out += plusAsSpace && text[i] == '+' ? QChar(' ') : text[i];
  }
  if (!run.isEmpty()) out += FromBytes(run);
  return out;
}

// The text of a named reference ("eacute;", "amp" ...), or null.
const char16_t* NamedReference(const QByteArray& name) {
  const auto* begin = std::begin(kHtmlNamedReferences);
  const auto* end = std::end(kHtmlNamedReferences);
  const auto* it = std::lower_bound(begin, end, name, [](const auto& entry, const QByteArray& n) {
    return std::strcmp(entry.name, n.constData()) < 0;
  });
  return it != end && name == it->name ? it->text : nullptr;
}

// HTML's character references as a browser reads them: decimal and hex
// numbers (the ";" optional), names with their ";", and the older names
// that may stand without it (the longest that fits).
QString HtmlDecoded(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '&' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    qsizetype j = i + 1;
    if (text[j] == '#') {
      const bool hex = j + 1 < text.size() && (text[j + 1] == 'x' || text[j + 1] == 'X');
      qsizetype k = j + (hex ? 2 : 1);
      qulonglong cp = 0;
      const qsizetype digits = k;
      for (; k < text.size(); ++k) {
        const char16_t u = text[k].unicode();
        const int d = hex ? HexValue(text[k]) : u >= '0' && u <= '9' ? u - '0' : -1;
        if (d < 0) break;
        cp = std::min<qulonglong>(cp * (hex ? 16 : 10) + qulonglong(d), 0x110000);
      }
      if (k == digits) {
        out += text[i];
        continue;
      }
      if (k < text.size() && text[k] == ';') ++k;
      AppendCodePoint(out, cp);
      i = k - 1;
      continue;
    }
    qsizetype k = j;
    while (k < text.size() && k - j < 32 && text[k].unicode() < 128 && text[k].isLetterOrNumber()) ++k;
    const QByteArray name = text.mid(j, k - j).toLatin1();
    if (k < text.size() && text[k] == ';') {
      if (const char16_t* value = NamedReference(name + ';')) {
        out += QString::fromUtf16(value);
        i = k;
        continue;
      }
    }
    bool found = false;
    for (qsizetype n = name.size(); n >= 2 && !found; --n) {
      if (const char16_t* value = NamedReference(name.left(n))) {
        out += QString::fromUtf16(value);
        i = j + n - 1;
        found = true;
      }
    }
    if (!found) out += text[i];
  }
  return out;
}

// JSON's escapes: \uXXXX (a pair of them for a character beyond the BMP),
// \" \\ \/ \b \f \n \r \t.
QString JsonDecoded(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const QChar c = text[i + 1];
    if (c == 'u' && i + 5 < text.size() && HexValue(text[i + 2]) >= 0 && HexValue(text[i + 3]) >= 0 &&
        HexValue(text[i + 4]) >= 0 && HexValue(text[i + 5]) >= 0) {
      out += QChar(char16_t(HexValue(text[i + 2]) << 12 | HexValue(text[i + 3]) << 8 |
                            HexValue(text[i + 4]) << 4 | HexValue(text[i + 5])));
      i += 5;
      continue;
    }
    static const QString kFrom = QStringLiteral("\"\\/bfnrt");
    static const QString kTo = QStringLiteral("\"\\/\b\f\n\r\t");
    const qsizetype at = kFrom.indexOf(c);
    if (at < 0) {
      out += text[i];
      continue;
    }
    out += kTo[at];
    ++i;
  }
  return out;
}

// UTF-8 that was read as Latin-1 (an HTTP reason phrase) read as UTF-8.
QString Latin1ReadAsUtf8(const QString& text) {
  bool high = false;
  for (const QChar c : text) {
    if (c.unicode() > 0xFF) return text;
    high |= c.unicode() >= 0x80;
  }
  if (!high) return text;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8(text.toLatin1());
  return utf8.hasError() ? text : decoded;
}

// A start of `secret` (at least kShortestStart characters, not all of it)
// that `text` ends in.
bool EndsInStartOf(const QString& text, const QString& secret) {
  for (qsizetype n = std::min(secret.size() - 1, text.size()); n >= kShortestStart; --n)
    if (text.endsWith(QStringView(secret).left(n))) return true;
  return false;
}

// The bytes of the percent-escapes that `text` ends in (at most four).
QByteArray TrailingPercentBytes(const QString& text) {
  QByteArray bytes;
  qsizetype at = text.size();
  while (bytes.size() < 4 && at >= 3 && text[at - 3] == '%' && HexValue(text[at - 2]) >= 0 &&
         HexValue(text[at - 1]) >= 0) {
    bytes.prepend(char(HexValue(text[at - 2]) * 16 + HexValue(text[at - 1])));
    at -= 3;
  }
  return bytes;
}

// How many escapes at the end of `bytes` begin a UTF-8 sequence that they
// do not complete (0 when none).
qsizetype IncompleteUtf8Tail(const QByteArray& bytes) {
  qsizetype continuations = 0;
  while (continuations < bytes.size() && (uchar(bytes[bytes.size() - 1 - continuations]) & 0xC0) == 0x80)
    ++continuations;
  if (continuations == bytes.size()) return 0;
  const uchar lead = uchar(bytes[bytes.size() - 1 - continuations]);
  const qsizetype length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return continuations + 1 < length ? continuations + 1 : 0;
}

}  // namespace

QString WithoutCutCharacter(const QString& text) {
  // An escape cut before its end ("%2", "&#6", "&eacu", "\u00"), and a
  // reference or escape to the first half of a surrogate pair.
  static const QRegularExpression cut(
      R"((%[0-9A-Fa-f]?|&#?[xX]?[0-9A-Za-z]{0,31}|\\u?[0-9A-Fa-f]{0,3}|)"
      R"(&#(0*(5529[6-9]|55[3-9][0-9]{2}|56[0-2][0-9]{2}|563[01][0-9])|[xX]0*[dD][89abAB][0-9a-fA-F]{2});?|)"
      R"(\\u[dD][89abAB][0-9a-fA-F]{2})$)");
  QString out = text;
  for (;;) {
    const QRegularExpressionMatch m = cut.match(out);
    if (m.hasMatch() && m.capturedLength() > 0) {
      out.truncate(m.capturedStart());
      continue;
    }
    if (!out.isEmpty() && out.back().isHighSurrogate()) {
      out.chop(1);
      continue;
    }
    if (const qsizetype n = IncompleteUtf8Tail(TrailingPercentBytes(out)); n > 0) {
      out.truncate(out.size() - 3 * n);
      continue;
    }
    return out;
  }
}

QString WhyWithheld(const QString& text, const QStringList& secrets) {
  bool any = false;
  for (const QString& s : secrets) any |= !s.isEmpty();
  if (!any || text.isEmpty()) return QString();
  // A text cut inside an encoded character is also checked without it, so
  // that the decoded views show a start of a secret before the cut.
  if (const QString whole = WithoutCutCharacter(text); whole.size() < text.size()) {
    if (QString why = WhyWithheld(whole, secrets); !why.isEmpty()) return why;
  }
  const std::function<QString(const QString&)> decoders[] = {
      [](const QString& t) { return PercentDecoded(t, true); },
      [](const QString& t) { return PercentDecoded(t, false); },
      HtmlDecoded,
      JsonDecoded,
      Latin1ReadAsUtf8,
  };
  QStringList views{text};
  QSet<QString> seen{text};
  QStringList frontier{text};
  for (int round = 0; !frontier.isEmpty(); ++round) {
    QStringList next;
    for (const QString& view : frontier) {
      for (const auto& decode : decoders) {
        QString decoded = decode(view);
        if (decoded == view || seen.contains(decoded)) continue;
        if (round == kRounds || views.size() >= kMaxViews) return QStringLiteral("it is encoded too deeply to be checked");
        seen.insert(decoded);
        views << decoded;
        next << decoded;
      }
    }
    frontier = next;
  }
  for (const QString& view : views) {
    for (const QString& secret : secrets) {
      if (secret.isEmpty()) continue;
      if (view.contains(secret)) return QStringLiteral("it shows a secret the request sent");
      if (EndsInStartOf(WithoutCutCharacter(view), secret) || EndsInStartOf(view, secret))
        return QStringLiteral("it ends in the start of a secret the request sent");
    }
  }
  return QString();
}

QString Withheld(const QString& why) { return "<withheld: " + why + ">"; }

QString ForLog(const QString& text, const QStringList& secrets) {
  const QString why = WhyWithheld(text, secrets);
  return why.isEmpty() ? text : Withheld(why);
}

}  // namespace secret_echoes

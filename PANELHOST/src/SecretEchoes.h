// Whether a text about to be logged shows a secret that a request sent (the
// token), in whatever encoding a service may have echoed it in. Listing the
// encoded forms of a secret always misses one, so the text is decoded
// instead: percent-encoding in any case ("+" as a space or as it is), HTML's
// named and numeric character references (two to the halves of a surrogate
// pair make its character), JSON's escapes and UTF-8 read as Latin-1, each
// alone and after one another, again while that changes the text (up to a
// bound). A secret found in any of these views, or a start of one that a
// view ends in (a cut text, also without an encoded character it was cut
// inside), makes the text one the log must not show.
#pragma once

#include <QString>
#include <QStringList>

namespace secret_echoes {

// Empty when no view of `text` shows any of `secrets`; else why the text
// is withheld ("it shows a secret the request sent", "it ends in the start
// of a secret the request sent", "it is encoded too deeply to be checked").
QString WhyWithheld(const QString& text, const QStringList& secrets);

// `text` without an encoded character that it ends inside, as a cut leaves
// it: a percent-escape or a run of them that begins a UTF-8 sequence without
// completing it, a character reference or JSON escape without its end, one
// to the first half of a surrogate pair, or that half itself.
QString WithoutCutCharacter(const QString& text);

// What the log shows in place of a withheld text: "<withheld: <why>>".
QString Withheld(const QString& why);

// `text`, or Withheld(...) in its place when it shows a secret.
QString ForLog(const QString& text, const QStringList& secrets);

}  // namespace secret_echoes

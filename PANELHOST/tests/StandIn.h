// Copies of the stand-in program under the names Panelhost looks for, and
// the argument lists they recorded.
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#ifndef PANELHOST_STANDIN_EXE
#error "PANELHOST_STANDIN_EXE must name the stand-in program"
#endif

namespace testsupport {

// Places the stand-in at dir/name (executable); its path.
inline QString InstallStandIn(const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  const QString path = QDir(dir).filePath(name);
  QFile::remove(path);
  QFile::remove(path + ".args");
  QFile::copy(PANELHOST_STANDIN_EXE, path);
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);
  return path;
}

// One argument list per start of the stand-in at `path`.
inline QList<QStringList> StandInStarts(const QString& path) {
  QList<QStringList> starts;
  QFile f(path + ".args");
  if (!f.open(QIODevice::ReadOnly)) return starts;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    QStringList args;
    for (const QJsonValue& v : QJsonDocument::fromJson(line).array()) args << v.toString();
    starts << args;
  }
  return starts;
}

}  // namespace testsupport

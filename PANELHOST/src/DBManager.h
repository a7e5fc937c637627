// User settings store (key/value). Kept in memory until the settings
// database arrives with its own work.
#pragma once

#include <map>
#include <mutex>

#include <QString>

class DBManager {
 public:
  QString value(const QString& key) const;
  bool save(const QString& key, const QString& value);
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::map<QString, QString> m_values;
};

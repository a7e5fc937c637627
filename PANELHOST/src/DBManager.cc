#include "PANELHOST/src/DBManager.h"

QString DBManager::value(const QString& key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(key);
  return it == m_values.end() ? QString() : it->second;
}

bool DBManager::save(const QString& key, const QString& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[key] = value;
  return true;
}

void DBManager::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values.clear();
}

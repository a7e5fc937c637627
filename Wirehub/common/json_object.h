// JSON records: a record type T derives BaseJObject<T> and provides to_json
// and from_json over nlohmann json (found by argument-dependent lookup).
#pragma once

#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

namespace VELK {
namespace sSerialization {

template <typename T>
class BaseJObject {
 public:
  // Compact text by default; empty on a conversion error (kept in LastError).
  std::string ToJson(int indent = -1, char indentChar = ' ') const {
    try {
      nlohmann::json j;
      to_json(j, static_cast<const T&>(*this));
      return j.dump(indent, indentChar, false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      error_ = e.what();
      return {};
    }
  }

  // False when the text is not JSON or cannot be converted; no log line.
  bool FromJson(const std::string& text) {
    try {
      nlohmann::json j = nlohmann::json::parse(text, nullptr, true, false);
      T value = static_cast<const T&>(*this);
      from_json(j, value);
      static_cast<T&>(*this) = value;
      return true;
    } catch (const nlohmann::json::exception& e) {
      error_ = std::string(e.what()) + typeid(T).name();
      return false;
    }
  }

  const std::string& LastError() const { return error_; }

 private:
  mutable std::string error_;
};

// Reads keys in order; the first missing key or wrong type ends the reading
// and leaves the later fields as they were. Returns whether all were read.
class JsonReader {
 public:
  explicit JsonReader(const nlohmann::json& j) : j_(j) {}
  template <typename V>
  JsonReader& Read(const char* key, V& field) {
    if (!ok_) return *this;
    try {
      field = j_.at(key).template get<V>();
    } catch (const nlohmann::json::exception&) {
      ok_ = false;
    }
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  const nlohmann::json& j_;
  bool ok_ = true;
};

}  // namespace sSerialization
}  // namespace VELK

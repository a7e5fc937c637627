// JSON records: a record type T derives BaseJObject<T> and provides to_json
// and from_json over nlohmann json (found by argument-dependent lookup).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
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
// A number the field cannot hold (1e10 or 4294967296 for a 32-bit field)
// counts as a wrong type.
class JsonReader {
 public:
  explicit JsonReader(const nlohmann::json& j) : j_(j) {}
  template <typename V>
  JsonReader& Read(const char* key, V& field) {
    if (!ok_) return *this;
    try {
      const nlohmann::json& v = j_.at(key);
      if (!Fits<V>(v)) {
        ok_ = false;
        return *this;
      }
      field = v.template get<V>();
    } catch (const nlohmann::json::exception&) {
      ok_ = false;
    }
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  template <typename V>
  static bool Fits(const nlohmann::json& v) {
    if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
      using L = std::numeric_limits<V>;
      if (v.is_number_float()) {  // taken toward zero, as a conversion does
        const double d = v.template get<double>();
        const double low = static_cast<double>(L::min()) - 1.0;
        const double high = L::is_signed ? -static_cast<double>(L::min()) : static_cast<double>(L::max()) + 1.0;
        return d > low && d < high;
      }
      if (v.is_number_unsigned()) return v.template get<uint64_t>() <= static_cast<uint64_t>(L::max());
      if (v.is_number_integer()) {
        const int64_t i = v.template get<int64_t>();
        if (i < 0) return L::is_signed && i >= static_cast<int64_t>(L::min());
        return static_cast<uint64_t>(i) <= static_cast<uint64_t>(L::max());
      }
    }
    return true;
  }

  const nlohmann::json& j_;
  bool ok_ = true;
};

}  // namespace sSerialization
}  // namespace VELK

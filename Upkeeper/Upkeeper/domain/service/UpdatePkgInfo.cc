/*
 * Parses the update service's JSON reply into a BaseSvrJson with strict typing per field. Each
 * reader leaves its field unchanged when the key is missing or null, and throws on a wrong type.
 * FromJson turns any throw, including a syntax error, into false with error set. Parsing fills a
 * fresh object that replaces *this only on success, so a failed parse changes nothing but error.
 */
#include "Upkeeper/Upkeeper/domain/service/UpdatePkgInfo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "VELKLog/log.h"

namespace upkeeper {

namespace {

using nlohmann::json;

void ReadString(const json& j, const char* key, std::string* out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is no string");
  *out = it->get<std::string>();
}

// A JSON number with a fraction or beyond the 64-bit range, held to that range.
int64_t SaturatedInteger(double value) {
  // Doubles at or above 2^63 clamp to the maximum and those below -2^63 to the minimum. In
  // between, the cast truncates toward zero, so 3.9 becomes 3 and -3.9 becomes -3.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

void ReadNumber(const json& j, const char* key, int64_t* out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Booleans are accepted as numbers too: true gives 1, false gives 0.
  if (it->is_boolean()) {
    *out = it->get<bool>() ? 1 : 0;
  } else if (it->is_number()) {
    *out = it->is_number_float()      ? SaturatedInteger(it->get<double>())
           : it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(
                                            it->get<uint64_t>(), std::numeric_limits<int64_t>::max()))
                                      : it->get<int64_t>();
  } else {
    throw std::invalid_argument(std::string("\"") + key + "\" is no number");
  }
}

void ReadBool(const json& j, const char* key, bool* out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is no boolean");
  *out = it->get<bool>();
}

}  // namespace

bool BaseSvrJson::FromJson(const std::string& text) {
  BaseSvrJson parsed;
  try {
    const json j = json::parse(text);
    if (!j.is_object()) throw std::invalid_argument("reply is no object");
    ReadBool(j, "success", &parsed.success);
    ReadNumber(j, "code", &parsed.code);
    ReadString(j, "message", &parsed.message);
    ReadString(j, "details", &parsed.details);
    const auto data = j.find("data");
    if (data != j.end() && !data->is_null()) {
      // A "data" of another type, such as an array, fails the whole reply, while a missing or null
      // "data" leaves the package empty.
      if (!data->is_object()) throw std::invalid_argument("\"data\" is no object");
      UpdatePkgInfo& d = parsed.data;
      ReadNumber(*data, "id", &d.id);
      ReadString(*data, "appId", &d.appId);
      ReadString(*data, "appName", &d.appName);
      ReadString(*data, "appDesc", &d.appDesc);
      ReadString(*data, "versionName", &d.versionName);
      ReadString(*data, "versionCode", &d.versionCode);
      ReadString(*data, "url", &d.url);
      ReadString(*data, "md5", &d.md5);
      ReadBool(*data, "reinstall", &d.reinstall);
    }
  } catch (const std::exception& e) {
    error = e.what();
    LOG(ERROR) << "json parse error:" << e.what();
    return false;
  }
  *this = parsed;
  return true;
}

}  // namespace upkeeper

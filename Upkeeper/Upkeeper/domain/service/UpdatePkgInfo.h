// The update service's reply: the envelope BaseSvrJson around the package
// description UpdatePkgInfo.
#pragma once

#include <cstdint>
#include <string>

namespace upkeeper {

struct UpdatePkgInfo {
  int64_t id = 0;
  std::string appId;
  std::string appName;
  std::string appDesc;
  std::string versionName;
  std::string versionCode;  // a decimal number as text
  std::string url;
  std::string md5;
  bool reinstall = false;
};

struct BaseSvrJson {
  bool success = false;
  int64_t code = 0;
  std::string message;
  std::string details;
  UpdatePkgInfo data;
  std::string error;  // why the text could not be read

  // A field is read when present and not null; a field of another JSON type
  // makes the whole reply unreadable (false, with `error` set).
  bool FromJson(const std::string& text);
};

}  // namespace upkeeper

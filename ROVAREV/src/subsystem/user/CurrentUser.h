// The console user's security id. On Linux the console user is the user
// this process runs as, and its id is "S-1-22-1-<uid>".
#pragma once

#include <string>

namespace VELK {
namespace sSubSystem {

class CurrentUser {
 public:
  static std::string GetSid();
};

}  // namespace sSubSystem
}  // namespace VELK

/*
 * Returns the platform layer's CurrentUserSid string as the current user's security id.
 */
#include "ROVAREV/src/subsystem/user/CurrentUser.h"

#include "platform/registry.h"

namespace VELK {
namespace sSubSystem {

std::string CurrentUser::GetSid() { return velk::platform::CurrentUserSid(); }

}  // namespace sSubSystem
}  // namespace VELK

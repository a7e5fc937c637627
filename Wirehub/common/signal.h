// The library's signals (multi-threaded sigslot signals).
#pragma once

#include <string>

#include "ROVAREV/src/helper/sigslot.h"

namespace wirehub {

// (message id, JSON text)
using MsgSignal = VELK::sHelper::sigslot::signal<int, const std::string&>;
// (device-interface name, event type)
using DeviceSignal = VELK::sHelper::sigslot::signal<const std::string&, int>;
using HasSlots = VELK::sHelper::sigslot::has_slots<VELK::sHelper::sigslot::multi_threaded_local>;

}  // namespace wirehub

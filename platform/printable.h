// Text that someone else chose (a value read from a settings file) as a log
// line may carry it.
#pragma once

#include <string>
#include <string_view>

namespace velk::platform {

// Printable ASCII (0x20-0x7E) as it is, a backslash as "\\", every other
// byte as "\xHH" (a NUL as "\x00", a line feed as "\x0a", 0xff as "\xff"):
// nothing in it can end or cut a line, move a terminal's cursor or send it
// codes, and every byte that was there can still be told.
std::string Printable(std::string_view text);

}  // namespace velk::platform

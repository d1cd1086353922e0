#pragma once
// Test seams that point a client of an outside service at a local stand-in (a simulator on
// this machine) must never send credentials anywhere else.

#include <string>
#include <string_view>

namespace pelkar {

// `value` when it is an http(s) URL of 127.0.0.1, ::1 or localhost with a port and no query
// or fragment, its trailing "/" removed; "" passes and gives "". Anything else throws Error
// "<var> muss auf diesen Rechner zeigen (127.0.0.1, ::1 oder localhost)".
std::string checkLoopbackEndpoint(std::string_view value, std::string_view var);

}  // namespace pelkar

#pragma once
// The server address that devices are handed (install scripts, helper downloads): it must be
// one they can reach, not this machine's own loopback name.

#include <string>

namespace pelkar {

// Throws Error with the German advice for localhost or a loopback address, and "Adresse für
// Geräte ungültig (Beispiel: http://10.8.0.1:8080)" for anything but http(s) with a host.
// Path and query are not examined. `allowLoopback` lifts only the loopback refusal, for a
// demo whose devices run on this same machine.
void checkDeviceServerURL(const std::string& address, bool allowLoopback = false);

}  // namespace pelkar

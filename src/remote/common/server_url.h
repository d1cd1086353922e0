#pragma once
// The gateway address a device program is given: only an encrypted connection leaves the
// machine, since the device's enrolment token and its screen travel over it.

#include <string>

namespace pelkar {

// Throws Error "ungültige Serveradresse" for text that is no address with a host, and
// "Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)" for any scheme
// but https, except plain http to 127.0.0.1, localhost or ::1.
void serverURLOK(const std::string& address);

}  // namespace pelkar

#pragma once
// How a desktop console recognises a server of this program on the local port and, when it
// was built from another executable, stops it and takes over its data directory: the build
// stamp tells the executables apart, the local token (".local-token" in the data directory)
// proves that the caller can read that directory.

#include <string>

#include "base/http/http.h"
#include "store/data_dir.h"

namespace pelkar {

// The first 12 lower-case hex digits of the SHA-256 of the running executable file, or the
// version text when the file cannot be read. Computed once; thread-safe.
std::string buildStamp();

// Makes a new token (24 random bytes, 32 characters of URL-safe base64), writes it to
// ".local-token" in `dataDir` (mode 0600, no line end) and returns it. A failed write is
// ignored: the token still guards this process, and a console that reads a stale file is
// merely refused.
std::string writeLocalToken(const DataDir& dataDir);

// The token in ".local-token" of `dataDir` with surrounding white space removed; "" when
// the file cannot be read.
std::string readLocalToken(const DataDir& dataDir);

class App;

// POST /api/local/shutdown: a console on this computer that proves it can read the data
// directory (the body's "token" is the local token) stops the server the way a signal does,
// shortly after the answer. Anyone else, or a caller off this computer, gets 403.
void hLocalShutdown(App& app, ResponseWriter& w, Request& r);

}  // namespace pelkar

#pragma once
// Quick help at the gateway: the registration of a caller's quick-help program with its
// six-digit code, the ticket system's lookup of that code, the two downloads that hand the
// program out with the gateway's address appended, and the rules of validity and purge that
// the session API and the purge loop share.

#include <cstdint>
#include <functional>
#include <string>

#include "base/http/http.h"

namespace pelkar {

class rgw;
struct rgwDevice;

// A quick-help device counts while it is not revoked and either has an agent link or was
// last seen less than 30 minutes ago; false for no device or an enrolled one. Caller holds `mu`.
bool quickValidLocked(const rgw& g, const rgwDevice* d);
// Removes every quick-help device without a link, last seen 2 hours ago or longer and with
// no session that is not ended. Returns whether one was removed. Caller holds `mu`.
bool quickPurgeLocked(rgw& g);
// A fresh code: six digits from the secure source, not beginning with 0, and used by no
// stored quick-help entry (valid or not, so an expired device that links again never shares
// its code with a new one). Caller holds `mu`.
std::string quickCodeLocked(const rgw& g);
// The same over another source of 32-bit numbers.
std::string quickCodeLocked(const rgw& g, const std::function<uint32_t()>& draw);

// POST "/api/quick" (public): {"hostname","os","user","version","pubKey"} registers a
// quick-help device; {"deviceId","code","ttlMin":30}, or 400, 423 (global stop), 429.
void hQuickStart(rgw& g, ResponseWriter& w, Request& r);
// GET "/api/quick/{code}" (signed): {"device": its view with "quick": true} for the one valid
// device with the code (blanks in it ignored); 404 otherwise, two valid devices included.
void hQuickLookup(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
// GET "/download/schnellhilfe.exe" and "/download/schnellhilfe-mac": the Windows program as
// "TOLVI-Schnellhilfe.exe" and the macOS app as "TOLVI-Schnellhilfe-Mac.zip", each carrying
// {"mode":"schnellhilfe","server": the gateway's address}; 404 without the program.
void hQuickDownload(rgw& g, ResponseWriter& w, Request& r);
void hQuickDownloadMac(rgw& g, ResponseWriter& w, Request& r);

// The address handed out in the downloads: the public address when set, else the request's
// scheme and host; "https" from "X-Forwarded-Proto" only when the peer is a trusted proxy.
std::string quickServerURL(const rgw& g, const Request& r);

}  // namespace pelkar

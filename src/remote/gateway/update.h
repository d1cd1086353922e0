#pragma once
// Signed agent updates at the gateway: the key they are checked against, the manifests it
// serves beside the programs (checked and cached, so a mismatch shows in the log once), the
// macOS downloads and the macOS profile route. The gateway never signs anything itself.

#include <string>
#include <string_view>

#include "base/http/http.h"

namespace pelkar {

class rgw;

inline constexpr std::string_view kBadUpdateKey =
    "öffentlicher Aktualisierungsschlüssel ungültig (Base64, 32 Byte)";

// Sets the update key from its text (trimmed): empty means none; otherwise standard base64 of
// exactly 32 bytes, else Error(kBadUpdateKey) and the key stays as it was. Called at start-up.
void setUpdatePub(rgw& g, std::string_view b64);

// The SHA-256 of the whole file as 64 lower-case hex digits; Error when it cannot be read.
std::string fileSHA256(const std::string& path);

// The manifest answer for the program at `path`: its signed manifest checked under the
// gateway's key (signature and plausibility only), matched against the program's hash and
// size, with a "rotation.json" of the program's folder attached when its "new" is the
// gateway's key. Cached until the program (time or size), the manifest or the rotation file
// changes. Throws Error with the reason.
std::string signedManifest(rgw& g, const std::string& path);
// Logs "update.manifest" for the problem once per path and error text in the process's life.
void updWarn(rgw& g, const std::string& path, std::string_view err);

// GET "/download/manifest" and "/download/manifest-mac": the manifest of agentExe or agentMac;
// 404 "404 page not found" when the program is not configured or its manifest fails.
void hManifest(rgw& g, ResponseWriter& w, Request& r);
void hManifestMac(rgw& g, ResponseWriter& w, Request& r);
// GET "/download/agent.pkg" (agentPkg as "TOLVI-Fernwartung.pkg") and "/download/agent-mac"
// (agentMac as "Pelkar-macOS"); 404 without the file.
void hDownloadMac(rgw& g, ResponseWriter& w, Request& r);
// POST "/api/mac-profile" (signed): {"kind","server","token","pin","customer","customerId"};
// an empty pin is the gateway's CA fingerprint. Answers {"xml","kind"} and logs "mac.profile".
void hMacProfile(rgw& g, ResponseWriter& w, Request& r, const std::string& body);

// Start-up: one manifest for agentExe and one for agentMac when an update key is set, each
// failure logged as "update.manifest".
void checkManifestsAtStart(rgw& g);

}  // namespace pelkar

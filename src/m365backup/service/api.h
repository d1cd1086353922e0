#pragma once
// The signed HTTP API of the backup service: the JSON answer, the helpers the operations
// share, and the limits of the listener. The handler and the operations themselves are
// methods of mbService (process.h): the listener's routes "/healthz" and "/api/", the
// signature check and the dispatcher of the customer operations (api.cpp), the customer's
// set-up, update and status (tenants.cpp).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "m365backup/service/state.h"

namespace pelkar {

class CancelCtx;
class ResponseWriter;
class mbRepo;
class mbService;
struct mbSnapshot;
struct mbView;

// Request bodies are read up to this; a longer one is cut, so its signature fails.
inline constexpr size_t kMbBodyLimit = size_t(8) << 20;
inline constexpr std::chrono::seconds kMbHeaderTimeout{20};
inline constexpr std::chrono::seconds kMbReadTimeout{60};
inline constexpr std::chrono::seconds kMbShutdownGrace{30};

// Sets "Content-Type" (JSON, UTF-8) and "Cache-Control: no-store", then the status and the
// value (keys sorted, <, >, &, U+2028 and U+2029 escaped) with one line feed.
void mbJSON(ResponseWriter& w, int status, const Json& value);
// {"error": message} through mbJSON.
void mbJSONError(ResponseWriter& w, int status, const std::string& message);
// Writes the audit entry of a hand-out or refusal; false, with 500 "Protokolleintrag nicht
// geschrieben – Vorgang abgebrochen" answered, when it could not be written, so that nothing
// leaves the service unrecorded.
bool mbAuditOr500(mbService& svc, ResponseWriter& w, const std::string& customer,
                  const std::string& event, const std::string& actor, const std::string& detail);

// A restore into a target that is not the snapshot's own, which would copy a user's data where
// the caller can read it: refused unless the request's view shows the snapshot's content
// (level 2). The refusal is in the audit chain first (`event`, "<unit>: <what> ohne Einsicht
// abgelehnt"), then answered 403 "Einsicht nicht freigegeben – <into> nur in einer befristeten
// Einsichtssitzung mit Freigabe" (500 when the entry could not be written). True when the
// restore may go on.
struct mbForeignRestore {
  std::string_view event;  // "restore.denied"
  std::string_view what;   // "Rücksicherung in fremdes Ziel"
  std::string_view into;   // "Rücksicherung in ein anderes Ziel"
};
bool mbForeignRestoreOr403(mbService& svc, ResponseWriter& w, const mbView& view,
                           const mbSnapshot& snap, const std::string& customer,
                           const std::string& actor, const mbForeignRestore& texts);

// The refusals every restore into the tenant begins with: 405 for another method than POST,
// 403 while the policy keeps the write path off (naming `alternative`, the way out that stays
// open) or no write app is stored. True when the restore may go on.
bool mbRestoreAllowedOr4xx(ResponseWriter& w, const std::string& method, const mbTenant& t,
                           std::string_view alternative);

// The customer record a PUT body sends (keys matched without regard to case, unknown ones
// ignored) and the decoded document it came from; nothing for a body that is no such record,
// which the API answers 400 "ungültige Daten".
struct mbTenantPut {
  mbTenant record;
  Json doc;
};
std::optional<mbTenantPut> mbDecodeTenantPut(std::string_view body);

// The snapshot with exactly this id; Error "Stand nicht gefunden" when there is none, a
// listing error as it came.
mbSnapshot findSnapshot(const CancelCtx& ctx, mbRepo& repo, const std::string& id);

// A storage target as the outside system sees it: every field but the secret key, and
// "hasSecret" in its place.
Json mbStoragePublic(const mbStorageCfg& s);

// The entries trimmed of surrounding white space, empty ones dropped, order kept.
std::vector<std::string> mbCleanList(const std::vector<std::string>& list);

}  // namespace pelkar

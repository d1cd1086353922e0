#pragma once
// The console's views of the connected customers: identity security, mail security with the
// quarantine, retention and mailbox archives (read live from the tenant on each request), the
// outside backup status (asked of the backup service at most every 15 minutes and kept on the
// organisation) and the software and update inventories (from the store).
//
// A failed read of a tenant is missing data, not a failed request: a view of one customer
// answers with false flags and empty lists, a view over several customers marks that
// customer's "error". No store lock is held while a tenant or the backup service is asked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class CancelCtx;
class Routes;
struct Obj;
struct Perm;

// ---- choosing the customers ----

// The customer a view of one customer works on.
struct MailSecChoice {
  std::string id;
  std::string tenant;
  std::string domain;  // "tenantDomain", may be empty
  std::string mode;    // "m365Mode", "off" when unset
};
// The organisation named by the query key "org", else the first organisation with a tenant
// the caller sees. Nothing when the named object is no organisation, lies out of the caller's
// scope or has no tenant, or when no fallback exists. Opens one read transaction.
std::optional<MailSecChoice> mailSecOrg(App& app, const Request& q, const Perm& p);

struct ConnectedOrg {
  std::string id;
  std::string name;
  std::string tenant;
  std::string domain;
};
// The organisations with a tenant that the caller sees (only `filter` when it is not empty),
// by name in byte order. Opens one read transaction.
std::vector<ConnectedOrg> connectedOrgs(App& app, const Perm& p, std::string_view filter);

// ---- outside backup ----

// Lower-case product names that mark installed software as a backup product, in the order
// they are tried; the blank after "afi" belongs to the word.
extern const std::array<std::string_view, 16> backupKeywords;
// The first entry of `software` (a JSON list; each entry printed as text) that names a backup
// product, trimmed and in its own case; empty when none does or `software` is no list.
std::string detectBackup(const Json& software);

struct hornetWorkload {
  int64_t Protected = 0;
  int64_t Total = 0;
  int64_t Failed = 0;
};
struct hornetStatus {
  std::string LastBackup;  // RFC 3339
  std::string Result;      // "success", "warning", "failed" or what the service said
  hornetWorkload Mailboxes, OneDrive, SharePoint, Teams;
  std::vector<std::string> Errors;  // written as null when empty
  std::string Fetched;              // RFC 3339, UTC
  std::string Source;               // "Hornetsecurity" or "Simulator"
};
Json hornetToJson(const hornetStatus& s);
// Decodes the service's answer: keys matched ignoring case, unknown keys ignored. Throws
// Error when a known key holds a value of another kind.
hornetStatus hornetFromJson(const Json& v);

// The status the simulation mode shows, for an organisation copy carrying "displayName" and
// the organisation's counts, at `now`: the last backup at the 4-hour mark before now minus
// 30 minutes; the demo law firm shows two failed mailboxes.
hornetStatus hornetSim(const Obj& org, int64_t mailboxes, int64_t sites, int64_t users,
                       const Time& now);
// The status of one customer from the backup service (GET "/api/v0/365backup/customers/" +
// id + "/status" on its API host, or the test endpoint of attachBackup). Throws Error with the
// text to store: an id that is not 1–64 letters, digits, ".", "_" or "-" sends nothing. The
// key never appears in a text.
hornetStatus hornetLive(App& app, const CancelCtx& ctx, const std::string& key,
                        const std::string& customerId, const Time& now);
// Fetches and stores the status of every organisation the caller sees that has a key and a
// status older than 15 minutes (all of them when `force`). Each result is stored in a write
// transaction of its own; a failure keeps the previous status and sets "hornetError".
void refreshBackup(App& app, const CancelCtx& ctx, bool force, const Perm& p);

// The module's attach step: reads PELKAR_HORNET_ENDPOINT once (a loopback address only, for
// tests; throws Error otherwise so that no server starts with it).
void attachBackup(App& app);

// ---- handlers (writer, request, caller) ----

void hIdentitySecurity(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hMailSecurity(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hQuarantineAction(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hRetention(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hArchiveOverview(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hArchiveEnable(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hBackupOverview(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hBackupConnect(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hM365Software(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hM365Updates(App& app, ResponseWriter& w, Request& q, const Perm& p);

// GET "/api/identity/security", "/api/mail/security", "/api/retention", "/api/archive",
// "/api/backup", "/api/m365/software", "/api/m365/updates"; POST "/api/mail/quarantine",
// "/api/archive/enable", "/api/backup/{id}/connect"; all for console callers.
void addViewRoutes(Routes& r);

}  // namespace pelkar

#pragma once
// Switching baseline variants on in a customer's tenant: the console's two routes (chosen
// variants, everything still open), the one function that activates a variant, and the shared
// steps its areas use (create and assign an Intune policy, find or create a group, switch a
// conditional-access policy by name).
//
// Threads: everything here talks to Microsoft and may take minutes; none of it may run inside
// a store transaction. The activation table is built once by its start-up step and only read
// afterwards. Errors of the tenant come back as the client's Error texts, unchanged.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/http/http.h"
#include "base/json.h"
#include "m365/baseline/routes.h"

namespace pelkar {

class App;
class CancelCtx;
class MSClient;
class Routes;
struct BaselineReq;
struct BaselineVariant;
struct Perm;
struct MsList;
struct Actor;
class Tx;

// What one activation gives back: the text to show (kept when the activation failed too), the
// error when it failed, and what the organisation's history entry adds behind the variant.
struct ActResult {
  std::string text;
  std::optional<std::string> error;
  std::string histNote;
  bool ok() const { return !error; }
};

// Everything one activation works with, derived once before its action runs.
struct ActCall {
  const CancelCtx& ctx;
  MSClient& client;
  const std::string& tenant;
  const BaselineReq& req;
  const BaselineVariant& v;
  const std::string& mode;
  const std::string& group;
  const std::vector<std::string>& mailboxes;
  const actExtra& facts;
  std::string name;     // the tenant object's display name
  std::string desc;     // its description
  std::string caState;  // "enabled" or "enabledForReportingButNotEnforced"

  // One Graph call; `path` starts at the version ("/v1.0/…", "/beta/…"). Throws the client's
  // Error.
  Json graph(std::string_view method, std::string_view path, const Json* body = nullptr) const;
  MsList list(std::string_view path) const;
  // One Exchange Online cmdlet with its parameters.
  Json exo(std::string_view cmdlet, const Json& params) const;
};

using ActFn = std::function<ActResult(const ActCall&)>;
using ActTable = std::map<std::string, ActFn, std::less<>>;

inline constexpr std::string_view kCAReport = "enabledForReportingButNotEnforced";
inline constexpr std::string_view kCAOn = "enabled";
inline constexpr std::string_view kBgGroupName =
    "Pelkar – Notfallkonten (Ausnahme bedingter Zugriff)";
inline constexpr std::string_view kBgGroupDesc =
    "Notfallkonten – von allen Richtlinien für bedingten Zugriff ausgenommen (Pelkar)";

// Switches one variant on (never "breakglass", which the routes handle). A failure of the
// tenant is the result's error, never an exception; an id without an action answers
// "Für diese Einstellung ist keine automatische Aktivierung hinterlegt".
ActResult activateVariant(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
                          const BaselineReq& r, const BaselineVariant& v, const std::string& mode,
                          const std::string& group, const std::vector<std::string>& mailboxes,
                          const actExtra& facts);

// Creates an Intune policy under base + "/deviceManagement/" + collection with the call's
// name and description and assigns it to the call's group, else to all devices. A failed
// creation is the error; a failed assignment only changes the text.
ActResult createAndAssign(const ActCall& a, std::string_view base, std::string_view collection,
                          Json settings);
// A setting changed with one call: `text` comes back, with the call's error when it failed.
ActResult actSetting(const ActCall& a, std::string_view method, std::string_view path,
                     const Json& body, std::string text);
// The assignment body: the group, else all devices.
Json assignTarget(const std::string& group);

// The group whose display name is exactly `name`, else a new security group (dynamic when a
// membership rule is given). Throws the client's Error.
struct GroupRef {
  std::string id;
  bool created = false;
};
GroupRef ensureGroup(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
                     const std::string& name, const std::string& desc, const std::string& rule);
// The mail nickname of a group: lower case, runs of anything but a–z and 0–9 as one "-",
// trimmed of "-".
std::string groupNickname(std::string_view name);

// Puts the first policy of `existing` named exactly `name` into `state` (no call when it is
// there already); false when there is none. Throws the switch's Error.
bool upsertCA(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
              const std::string& name, std::string_view state, const Json& existing);

// The template ids of the 13 administrator roles that admin policies include.
const std::vector<std::string>& adminRoleIDs();
// The activation table: variant id to its action.
const ActTable& activationTable();

// The areas' entries of the table, added by the start-up step.
void addIntuneActions(ActTable& t);
void addAppActions(ActTable& t);
void addCAActions(ActTable& t);
void addEntraActions(ActTable& t);
void addExoActions(ActTable& t);
// The start-up step: adminRoleIDs and the activation table.
void buildActivation();

// POST "/api/policies/activate" and "/api/policies/activate-all" behind the console wrapper,
// each answered as a long request (server/long_requests.h).
void activateRoutes(Routes& r);
void hPoliciesActivate(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hPoliciesActivateAll(App& app, ResponseWriter& w, Request& q, const Perm& p);

// Two emergency-access Global Administrators in the tenant: existing ones (found by name in
// the role) join the group; missing ones are created under the initial domain with a password
// that is sealed into the vault first, so that no administrator exists whose password nobody
// keeps. Each new account's password lies sealed under "cred:" + its Credential's id. The
// group id may be empty. Returns the text; throws Error (the vault's "Tresor-Schlüssel fehlt"
// before any account is made).
std::string ensureBreakglass(App& app, const CancelCtx& ctx, MSClient& client,
                             const std::string& tenant, const std::string& orgID,
                             const std::string& groupID, const Actor& actor);
// n random characters from genPassword's sets (results of genPassword joined and cut).
std::string genLongPassword(size_t n, RandomFill fill = secureRandomFill);

// The banned words of a customer: words of its name and of its domain's first label (4 to
// 16 code points, lower case, no legal forms), then the fixed common words; no duplicates.
std::vector<std::string> bannedWords(const actExtra& facts);
// Writes the tenant's password-rule setting with the customer's words added behind the words
// the tenant already bans.
ActResult activateBannedPasswords(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
                                  const actExtra& facts);

// What both routes share: the caller's right ("admin" or "advop", else ApiError 403), the
// request body as an object (else 400 "ungültige Anfrage"), its mode ("", "report" or "on",
// else 400 before any tenant call) and the customer as read before any tenant call (400
// "Kunde nicht mit Microsoft 365 verbunden" when unknown, not visible or without tenant).
void requireActivator(const Perm& p);
Json activationBody(const Request& q);
std::string activationMode(const Json& body);
// A text member of the body, matched without regard to case as the decoder does; "" when
// absent or null, ApiError 400 when it is no text.
std::string bodyString(const Json& body, std::string_view key);
struct ActTarget {
  std::string orgID;
  std::string tenant;
  std::string name;
  std::vector<std::string> mailboxes;
  actExtra facts;
};
ActTarget readActTarget(const Tx& tx, const std::string& orgID, const Perm& p);
// Requirement title + " (" + platform + ")": how the history names an activated variant.
std::string actListEntry(const BaselineReq& r, const BaselineVariant& v);

}  // namespace pelkar

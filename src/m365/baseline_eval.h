#pragma once
// The baseline's part of every tenant sync: the tenant-wide settings it reads in the fetch
// phase (no store lock), and the evaluation that gives every catalogue variant a state inside
// the sync's write transaction (no network, no file, no other lock) and stores the customer's
// "baseline" and "platforms".

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "m365/baseline_state.h"
#include "m365/sync_data.h"

namespace pelkar {

class App;
class CancelCtx;
class MSClient;
class Tx;
struct BlIntunePattern;
struct Obj;

// ---- fetch phase ----

// One Graph object: the decoded answer, or nothing after its cut error text went to `errs`
// under `key`.
using BaselineGet = std::function<std::optional<Json>(std::string_view key, std::string_view url)>;
// One Exchange Online cmdlet without parameters: its rows (absent after a failure, whose cut
// text went to `errs` under `key`, and when the answer carried no rows).
using BaselineEx =
    std::function<std::optional<JsonList>(std::string_view key, std::string_view cmdlet)>;

// The twelve reads in their order, then fetchBaselineExt. Never fails.
void fetchBaseline(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);
// The extension's reads, the expiry data and the mail DNS facts of the verified custom domains.
void fetchBaselineExt(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                      baselineData& b, const BaselineGet& get, const BaselineEx& ex);

// The expiry data belongs to the service-provider operations, a folder above this one: it
// fills these slots once at start-up. Empty slots leave `exp` empty and write nothing.
struct ExpirySlots {
  std::function<void(const CancelCtx&, MSClient&, std::string_view tenant, baselineData&,
                     const BaselineGet&)>
      fetch;
  std::function<void(Tx&, Obj& org, const baselineData&)> compute;
};
// The first call fills the slots for the process; later calls change nothing, so every App's
// attach step may make it.
void fillExpirySlots(ExpirySlots slots);
// Null until filled.
const ExpirySlots* expirySlots();

// ---- recognition ----

// The conditional-access variants in their fixed order.
const std::array<std::string_view, 12>& caVariantIDs();
// The variants one conditional-access policy provides, in rule order; its state and its
// exclusions play no part.
std::vector<std::string> caClass(const Json& policy);

// One Intune policy of the customer as lower-case text.
struct polText {
  std::string name, typ, plat, text;
};
std::vector<polText> orgPolicies(const Tx& tx, std::string_view orgID);
// Whether the policy provides the variant the pattern stands for.
bool policyCovers(const polText& p, std::string_view variantID, const BlIntunePattern& pat);

// The licence features of the customer's synced licences, and whether any licence is synced.
std::pair<std::set<std::string, std::less<>>, bool> orgLicFeatures(const Tx& tx,
                                                                   std::string_view orgID);
bool hasLicense(const std::set<std::string, std::less<>>& features, std::string_view licence);

// ---- evaluation ----

using BlStates = std::map<std::string, blState, std::less<>>;

// Every variant's state from the record and the customer's synced objects, stored as the
// organisation's "baseline" and "platforms". Reads the "posture" the posture step wrote just
// before. Never fails.
void computeBaseline(App& app, Tx& tx, Obj& org, const m365Data& d);
// The expiry data, the manual variants and the extension's rules, into `states`.
void computeBaselineExt(App& app, Tx& tx, Obj& org, const m365Data& d, BlStates& states);

// Fills the App's baseline evaluation slot (tenantEvaluation).
void attachBaselineEvaluation(App& app);

}  // namespace pelkar

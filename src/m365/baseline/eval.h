#pragma once
// The baseline's part of every tenant sync after the fetch phase (m365/sync/baseline_fetch.h):
// the evaluation that gives every catalogue variant a state inside the sync's write
// transaction (no network, no file, no other lock) and stores the customer's "baseline" and
// "platforms".

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "m365/baseline/state.h"
#include "m365/sync/data.h"

namespace pelkar {

class App;
class Tx;
struct BlIntunePattern;
struct Obj;

// ---- the state builders of both evaluation files ----

// A decided state; `partial` marks a requirement met only in part.
blState known(bool ok, std::string detail, bool partial = false);
// A state the answers leave open (not readable, not determinable).
blState undecided(std::string detail);
// The fetch error recorded for `key`, empty when there is none.
std::string errOf(const baselineData& b, std::string_view key);
// Met when every row passes and there is at least one; open when the rows were not read.
template <typename Pass>
blState allRows(const baselineData& b, const std::optional<JsonList>& rows, std::string_view key,
                Pass pass, std::string_view ok, std::string_view fail) {
  if (!rows) return undecided("nicht lesbar: " + errOf(b, key));
  bool all = !rows->empty();
  for (const Json& r : *rows) all = all && pass(r);
  return known(all, std::string(all ? ok : fail));
}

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

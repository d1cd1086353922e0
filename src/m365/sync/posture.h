#pragma once
// The customer's security checklist ("posture"): some thirty items with a verdict (or none,
// when the input was not readable) and a German one-line detail, rebuilt as a whole at the
// end of every apply run and read by the guides, the baseline and the compliance views.

#include <string>
#include <string_view>
#include <vector>

#include "m365/sync/data.h"

namespace re2 {
class RE2;
}

namespace pelkar {

class App;
class Tx;
struct Obj;

// The start-up step that compiles the patterns recognising device policies.
inline constexpr int kPolicyPatterns = 39;
void buildPolicyPatterns();
const re2::RE2& reRemovable();
const re2::RE2& reLAPS();
const re2::RE2& reAV();
const re2::RE2& reFirewall();
const re2::RE2& reBitLocker();

// The display names of the organisation's Intune policies (not removed, creation order,
// duplicates kept) whose name or one of whose settings lines the pattern finds.
std::vector<std::string> policyMatch(const Tx& tx, std::string_view oid, const re2::RE2& pattern);

// Writes the organisation's "posture" from its synced objects and this sync's rows.
void computePosture(App& app, Tx& tx, Obj& org, const m365Data& d);
// Joins computePosture to every apply run (an attach step).
void attachPosture(App& app);

}  // namespace pelkar

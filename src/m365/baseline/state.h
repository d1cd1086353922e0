#pragma once
// A customer's baseline as the console, the compliance evaluation and the reports read it:
// the state of each variant with manual confirmations applied, the check of one requirement
// and the weighted score with its next steps.
//
// The sync's evaluation stores the tenant's states in the organisation's "baseline" property;
// technicians' confirmations live in "baselineManual". Everything here only reads the
// organisation and the catalogue (m365/baseline/baseline.h) and takes no lock: callers run it
// inside their own read or write transaction, whose time (Tx::now) decides how old a confirmation
// is, so a score and the states beside it come from the same moment.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/timeutil.h"

namespace pelkar {

struct Obj;
class Tx;

// The state of one variant for one customer.
struct blState {
  bool OK = false;
  bool Known = false;
  bool NA = false;
  bool Partial = false;
  std::string Detail;
  std::string Lic;     // the licence the customer lacks for the variant
  std::string Manual;  // "Bestätigt von …" when a confirmation is applied
};

// "ok", "known" and "detail" always; "na" and "partial" when true; "lic" and "manual" when
// not empty.
void to_json(nlohmann::json& j, const blState& s);

// The variant is in place: known, ok and not only partly.
inline bool blDone(const blState& s) {
  return s.Known && s.OK && !s.Partial;
}

// The stored state of the variant ("Noch kein Abgleich" without one), then
// blManualOverlay.
blState blGet(const Tx& tx, const Obj& org, std::string_view variantID);

// The state with the customer's confirmation of the variant applied. A confirmation completes
// an unknown state of any catalogue variant, but overrides a state read from the tenant only
// for manual variants; one older than 365 days turns the state unknown with a request to
// check again.
blState blManualOverlay(const Tx& tx, const Obj& org, std::string_view variantID, blState s);

// The compliance result of the check whose id is a requirement id: `status` ("pass", "fail",
// "partial", "manual_open" or "na") and `value` from the requirement's variants. False, and
// both untouched, when no requirement has that id.
bool evalBaselineCheck(const Tx& tx, const Obj& org, std::string_view checkID, std::string& status,
                       std::string& value);

// The customer's score: {"pct", "counts", "baseTotal", "baseOK", "next", "openSteps"}.
nlohmann::json baselineScore(const Tx& tx, const Obj& org);

}  // namespace pelkar

/*
 * Small lookups that turn compliance data into what a caller may see or print. They keep no state
 * and change nothing they are handed by reference; unknown codes and unmapped frameworks give an
 * empty result instead of an error.
 */
#include "compliance/api_support.h"

#include <fmt/format.h>

#include "base/text.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {

// An unknown id, an object of another class and a customer outside the caller's view all give the
// same null, so the caller cannot tell them apart.
const Obj* visibleCustomer(const Tx& tx, std::string_view id, const Perm& p) {
  const Obj* o = tx.Get(id);
  if (o == nullptr || o->Class != "Organisation" || !p.SeesOrg(o->ID)) return nullptr;
  return o;
}

bool mapsFramework(const ComplianceCheck& c, std::string_view framework) {
  const auto it = c.Maps.find(std::string(framework));
  // A framework listed with no controls counts as not mapped.
  return it != c.Maps.end() && !it->second.empty();
}

std::vector<CheckResult> resultsFor(std::vector<CheckResult> results, std::string_view framework) {
  if (framework.empty()) return results;
  std::erase_if(results, [&](const CheckResult& r) { return !mapsFramework(r, framework); });
  return results;
}

std::string controlsText(const ComplianceCheck& c, std::string_view framework) {
  const auto it = c.Maps.find(std::string(framework));
  if (it == c.Maps.end()) return {};
  return join(it->second, ", ");
}

// The labels are string literals, so the returned views stay valid after `resp` is gone.
std::string_view respLabelDE(std::string_view resp) {
  if (resp == "msp") return "Wir (IT-Dienstleister)";
  if (resp == "customer") return "Kunde (organisatorisch)";
  if (resp == "shared") return "Gemeinsam";
  return {};
}

std::string_view kindLabelDE(std::string_view kind) {
  if (kind == "technical") return "Technisch gemessen";
  if (kind == "organizational") return "Organisatorisch";
  if (kind == "provider") return "Dienstleister-Nachweis";
  return {};
}

std::string_view kindLabelPdfDE(std::string_view kind) {
  if (kind == "technical") return "gemessen";
  if (kind == "organizational") return "organisatorisch";
  if (kind == "provider") return "Dienstleister";
  return {};
}

std::string affectedNames(const CheckResult& r) {
  constexpr size_t kShown = 12;
  std::string out;
  for (size_t i = 0; i < r.Affected.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    const auto it = r.Affected[i].find("name");
    // An entry without a name still takes its place, leaving a gap between the commas. The
    // remainder counts entries, not names: 15 affected print twelve places and "(+3)".
    if (it != r.Affected[i].end()) out += it->second;
  }
  if (r.Affected.size() > kShown) out += fmt::format(" … (+{})", r.Affected.size() - kShown);
  return out;
}

}  // namespace pelkar

#pragma once
// What the compliance routes and documents share: the customer an id names for a caller, the
// results one framework selects, and the German labels and affected-object text that the
// CSV export and the evidence PDF print alike.

#include <string>
#include <string_view>
#include <vector>

#include "compliance/catalog.h"

namespace pelkar {

class Tx;
struct Obj;
struct Perm;

// The customer with this id when it is an "Organisation" the caller sees, deleted or not
// (snapshots and evidence stay reachable for a customer in the bin); else null.
const Obj* visibleCustomer(const Tx& tx, std::string_view id, const Perm& p);

// Whether the check maps at least one control of `framework`.
bool mapsFramework(const ComplianceCheck& c, std::string_view framework);
// The results whose check maps `framework`, in their order; all of them when it is empty.
std::vector<CheckResult> resultsFor(std::vector<CheckResult> results, std::string_view framework);
// The control ids the check maps for `framework`, joined with ", "; "" when none.
std::string controlsText(const ComplianceCheck& c, std::string_view framework);

// Responsibility to its label: "msp" "Wir (IT-Dienstleister)", "customer" "Kunde
// (organisatorisch)", "shared" "Gemeinsam"; anything else "".
std::string_view respLabelDE(std::string_view resp);
// Kind to its label in the CSV and the console ("Technisch gemessen", "Organisatorisch",
// "Dienstleister-Nachweis") and, shorter, in the PDF ("gemessen", "organisatorisch",
// "Dienstleister"); anything else "".
std::string_view kindLabelDE(std::string_view kind);
std::string_view kindLabelPdfDE(std::string_view kind);

// The names of the affected objects in order, joined with ", ": at most twelve, then
// " … (+N)" for the N beyond them; "" when there are none.
std::string affectedNames(const CheckResult& r);

}  // namespace pelkar

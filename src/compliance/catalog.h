#pragma once
// The compliance catalogue: the check points every customer is measured against, the control
// registers of the frameworks, and how controls that no check covers are explained.
//
// Every table is built by the start-up steps (base/tables.h) and only read afterwards, from
// any thread, without a lock. The catalogue is assembled in this order: the subsystem's own
// static checks, then checks registered before the start-up (registerComplianceCheck), then
// the security baseline's hand-over (one technical check per requirement), then the CIS
// Microsoft 365 step, which gives every check with a row of the baseline's CIS mapping its
// "cism365" controls, and last the TOM step, which inserts the automatic checks ahead of the
// service provider's own evidence, marks the checks they now measure technical and adds the
// "tom" controls.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

// Framework id to the control ids of that framework the check addresses.
using CheckMaps = std::map<std::string, std::vector<std::string>>;

struct ComplianceCheck {
  std::string ID;
  std::string Cat;  // "category"
  std::string Title;
  std::string Desc;
  std::string Kind;  // "technical", "organizational" or "provider"
  std::string Resp;  // "responsible": "msp", "shared" or "customer"
  std::string Sev;   // "severity"
  CheckMaps Maps;
};

// The JSON form: "id", "category", "title", "desc", "kind", "responsible", "severity" and
// "maps" (an object of framework id to control ids, {} when there are none).
void to_json(nlohmann::json& j, const ComplianceCheck& c);

struct Obj;

// An object that makes a check fail: {"id", "name" (its display name), "class"}.
using AffectedEntry = std::map<std::string, std::string>;
using AffectedMapper = std::function<AffectedEntry(const Obj&)>;
// The usual mapper: the object's id, display name and class name.
AffectedEntry affectedEntry(const Obj& o);

// One check's result for one customer: a copy of the check with what the evaluation found.
struct CheckResult : ComplianceCheck {
  // "pass", "fail", "partial", "na", "manual_open", "customer", "manual_done", "manual_na".
  std::string Status;
  std::string Value;   // the measured value or explanation beside the status
  std::string Detail;  // a further hint
  std::vector<AffectedEntry> Affected;
  // The manual evidence: its note, who recorded it, and when (RFC 3339 as stored).
  std::string Note;
  std::string By;
  std::string At;
  // The policy note that covers the check.
  std::string PolicyKey;
  std::string PolicyTitle;

  // `good` of `total` objects meet the check: "na" with "Keine <unit>" when there are none to
  // measure (Affected untouched), else "<good> von <total> <unit>", "pass" when `bad` is
  // empty, "partial" when some are good, "fail" otherwise; `bad` is appended to Affected in
  // order.
  void set(int good, int total, std::string_view unit, std::span<const Obj* const> bad,
           const AffectedMapper& map = affectedEntry);
  // For a check whose every finding is a fault: "fail" with "<badCount> <unit>", else "pass"
  // with "Keine <unit>", also when nothing was there to measure (`total` is not read). `bad`
  // is appended to Affected in order.
  void setZeroGood(int badCount, int total, std::string_view unit, std::span<const Obj* const> bad,
                   const AffectedMapper& map = affectedEntry);
};

// The check's keys, then "status", "value" and "detail" always; "affected", "note", "by",
// "at", "policyKey" and "policyTitle" only when not empty.
void to_json(nlohmann::json& j, const CheckResult& r);

// The German label of a result status; empty for a status it does not know.
std::string_view statusLabelDE(std::string_view status);

// One control of a framework's register.
struct ctrlDef {
  std::string ID;
  std::string Title;
  std::string Theme;
};

// Why a control no check covers needs none.
struct disp {
  std::string Status;  // "customer", "na", "msp" …
  std::string Reason;
};

const std::vector<ComplianceCheck>& complianceCatalog();
// Check id to its check in complianceCatalog.
const std::map<std::string, const ComplianceCheck*, std::less<>>& catalogByID();
// Framework id to its control register (compliance/registers.h builds them).
const std::map<std::string, std::vector<ctrlDef>, std::less<>>& controlRegistry();
// Control id to its explanation.
const std::map<std::string, disp, std::less<>>& dispositions();

// The automatic checks until the TOM step moves them into the catalogue; empty afterwards.
const std::vector<ComplianceCheck>& autoChecks();
// The checks declared organisational that the TOM step makes technical.
const std::set<std::string, std::less<>>& nowTechnical();
// Check id to the comma-separated "tom" controls the TOM step gives it.
const std::map<std::string, std::string, std::less<>>& tomMap();

// Adds a check ahead of the start-up steps, for a subsystem (or a test) whose checks belong
// in the catalogue after the subsystem's own and before the baseline's. Only before
// initTables; never from a thread.
void registerComplianceCheck(ComplianceCheck c);

// The start-up steps.
inline constexpr int kComplianceTables = 6;
inline constexpr int kExtBaselineChecks = 101;
inline constexpr int kExtCisM365 = 103;
// One check per baseline requirement, in catalogue order.
void handOverBaselineChecks();
// The framework "cism365": its row, its name, its register, the dispositions of its
// uncovered controls and the "cism365" controls of the checks the mapping names.
void registerCisM365Framework();
inline constexpr int kExtTOM = 104;
// The static checks with the checks registered so far, the automatic checks, nowTechnical
// and tomMap.
void buildCheckCatalog();
// The automatic checks move into the catalogue ahead of the first "Dienstleister-Nachweise"
// check (at the end when there is none); the checks of nowTechnical become technical and the
// checks of tomMap get their "tom" controls.
void assembleTOMChecks();

}  // namespace pelkar

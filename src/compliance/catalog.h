#pragma once
// The compliance catalogue: the check points every customer is measured against, the control
// registers of the frameworks, and how controls that no check covers are explained.
//
// Every table is built by the start-up steps (base/tables.h) and only read afterwards, from
// any thread, without a lock. The checks of other subsystems enter in this order: checks
// registered before the start-up (registerComplianceCheck), then the security baseline's hand-
// over (one technical check per requirement), then the CIS Microsoft 365 step, which gives
// every check with a row of the baseline's CIS mapping its "cism365" controls.

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// One check's result for one customer.
struct CheckResult {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::string Status;  // "pass", "fail", "partial", "na", "manual_done", "manual_open", …
  std::string Value;
};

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

// Adds a check ahead of the start-up steps, for a subsystem (or a test) whose checks belong
// in the catalogue before the baseline's. Only before initTables; never from a thread.
void registerComplianceCheck(ComplianceCheck c);

// The start-up steps.
inline constexpr int kExtBaselineChecks = 101;
inline constexpr int kExtCisM365 = 103;
// One check per baseline requirement, in catalogue order.
void handOverBaselineChecks();
// The framework "cism365": its row, its name, its register, the dispositions of its
// uncovered controls and the "cism365" controls of the checks the mapping names.
void registerCisM365Framework();

}  // namespace pelkar

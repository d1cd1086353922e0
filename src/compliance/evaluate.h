#pragma once
// A customer's compliance results over the whole catalogue (compliance/catalog.h).

#include <span>
#include <string>
#include <vector>

#include "compliance/catalog.h"

namespace pelkar {

class Tx;
struct Obj;

// One result per check of complianceCatalog, in catalogue order. Technical checks are
// measured on the customer's synchronised users, devices and mailboxes and its tenant values
// (and are "na" for a customer without a Microsoft 365 tenant, except the backup checks);
// the others take the recorded manual evidence, else what the baseline and the approved
// documents derive (compliance/derived.h), else "customer" or "manual_open" by who is
// responsible. Each result names the first policy note that covers it. Only reads, inside the
// caller's transaction; missing or ill-typed values read as empty, and nothing fails.
std::vector<CheckResult> evalCompliance(const Tx& tx, const Obj& org);

// Whether `user` is one of the customer's accounts as the technical checks count them:
// synchronised from the tenant and still there, and no emergency-access (break-glass)
// account, recognised by name as the baseline recognises them. Emergency accounts have no
// second factor by design, so every count of the customer's accounts (the check "mfa-all",
// the policy notes, the templates, the organisation portal) leaves them out the same way.
bool countedAccount(const Obj& user);
// A counted account that is enabled: the population of "mfa-all".
bool countedActiveAccount(const Obj& user);

// A policy note as the evaluation names it beside each check it covers.
struct PolicyNoteRef {
  std::string Key;
  std::string Title;
  std::vector<std::string> Checks;
};
// The policy notes, in their table order: a check's PolicyKey and PolicyTitle come from the
// first note whose Checks name it. The notes belong to the service provider's operations, a
// folder above, which sets them when an App is attached; until then no result names a note.
// Replaces what was set before; safe from any thread, and an evaluation already running keeps
// the notes it started with.
void setPolicyNotes(std::span<const PolicyNoteRef> notes);

// Start-up step: the Microsoft 365 subsystem reaches evalCompliance through its link.
void registerComplianceLink();

}  // namespace pelkar

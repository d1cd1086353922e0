#pragma once
// Organisational and provider checks decided from the security baseline's requirements
// (checkBaseline) and from the customer's approved audit documents (checkDocs).

namespace pelkar {

class Tx;
struct Obj;
struct CheckResult;

// True when the check is decided here; then Status and Value are set. False sets no status,
// but Value may hold the document part ("Dokumente: Freigabe fehlt – …"), which stays.
bool deriveCheck(const Tx& tx, const Obj& org, CheckResult& r);

}  // namespace pelkar

#pragma once
// The technical checks measured from what the Microsoft 365 sync, the backup connector and the
// endpoint agent store on a customer and its objects: the baseline's requirements, the
// posture checklist, backup, restore test, security incidents, private devices, removable
// media and shared folders. Missing or ill-typed inputs read as empty, false or the zero time
// and lead to an open or failed result, never to an error.

namespace pelkar {

class Tx;
struct Obj;
struct CheckResult;

// True when `r`'s check is measured here: then Status and, as the check needs, Value, Detail
// and Affected are set (Affected appended to). False, for "defender" and every other check
// not measured here, leaves `r` untouched, and the evaluation's own rules decide. "Now" is
// tx.now(); dates in the values are in the server's local zone. Only reads, inside the
// caller's transaction.
bool evalAuto(const Tx& tx, const Obj& org, CheckResult& r);

}  // namespace pelkar

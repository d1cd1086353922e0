#pragma once
// The technical checks measured from what the Microsoft 365 sync, the backup connector and the
// endpoint agent store on a customer and its objects: the baseline's requirements, the
// posture checklist, backup, restore test and security incidents.

namespace pelkar {

class Tx;
struct Obj;
struct CheckResult;

// True when `r`'s check is measured here: then Status and, as the check needs, Value, Detail
// and Affected are set. False leaves `r` untouched, and the evaluation's own rules decide.
// Only reads, inside the caller's transaction.
bool evalAuto(const Tx& tx, const Obj& org, CheckResult& r);

}  // namespace pelkar

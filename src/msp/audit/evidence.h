#pragma once
// The evidence lines under a policy note: a few short sentences about one customer computed
// from the store (how many active users registered a second factor, when the last restore
// test was, how many changes carry a review decision …), each marked ok, warn or info.
//
// Everything here only reads, inside the caller's transaction; "now" is the transaction's.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class Tx;
struct Obj;

struct evLine {
  std::string Text;
  std::string Status;  // "ok", "warn", "fail" or "info"
};

using ObjPred = std::function<bool(const Obj&)>;

// The live objects of `cls` whose first "org" id is exactly `orgID`, whose "m365Removed" is
// not true and, with a predicate, which it accepts.
int64_t countWhere(const Tx& tx, std::string_view cls, std::string_view orgID,
                   const ObjPred& pred = nullptr);

// True when `t` is set and less than `days` whole days lie between it and `now`; a time in
// the future counts.
bool withinDays(const Time& t, int64_t days, const Time& now);

// The documented review decisions on a change, from its review activities (first
// "parentWorkItem" id the change's, in Live order; found through the store's index of
// relations): "Name: genehmigt am 02.03.2026" per decided reviewer, joined with "; "; empty
// when nobody decided.
std::string crApproval(const Tx& tx, const Obj& change);

// The statuses that end a work item, as the change and maintenance evidence count them.
bool finishedStatus(std::string_view status);

// The evidence of one topic for the organisation object.
using EvidenceFn = std::vector<evLine> (*)(const Tx& tx, const Obj& org);
std::vector<evLine> evPasswords(const Tx& tx, const Obj& org);
std::vector<evLine> evChanges(const Tx& tx, const Obj& org);
std::vector<evLine> evPatching(const Tx& tx, const Obj& org);
std::vector<evLine> evBackup(const Tx& tx, const Obj& org);
std::vector<evLine> evLogging(const Tx& tx, const Obj& org);
std::vector<evLine> evRemoteSupport(const Tx& tx, const Obj& org);
std::vector<evLine> evDevices(const Tx& tx, const Obj& org);
std::vector<evLine> evLifecycle(const Tx& tx, const Obj& org);

}  // namespace pelkar

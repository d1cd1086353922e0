#pragma once
// The "archive/…" operations of the signed API. `apiArchive` (api.cpp) takes the
// steps every operation shares (actor, privacy view, the customer's archive lock, opening the
// archive) and then hands one mbArcCall to the operation: status, seals, seal and import stay
// in api.cpp, the readers under privacy views are in views.cpp, holds,
// extension, private marking and deletion in holds.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/url.h"
#include "base/timeutil.h"
#include "m365backup/service/privacy.h"

namespace pelkar {

class CancelCtx;
class Request;
class ResponseWriter;
class mbArc;
class mbService;
struct mbArcFilter;
struct mbArcHold;
struct mbTenant;

// One request as the operation sees it; the archive is open and its lock is held for as long
// as the operation runs, and the operation writes exactly one answer.
struct mbArcCall {
  mbService& svc;
  ResponseWriter& w;
  Request& r;
  const mbTenant& t;
  const nlohmann::json& body;  // an object; an empty one for a body that is none
  const Values& query;
  const CancelCtx& ctx;
  std::string actor;
  mbView view;  // present == false: the request carries no view
  mbArc& arc;
};

// The readers of a request's values; none of them trims.
// The first query value of `key`, else the body's member when it is a JSON string, else "".
std::string mbArcText(const nlohmann::json& body, const Values& query, std::string_view key);
// The body's member when it is an array, each element as text (strings unchanged, other
// values in base's goPrint form); the query is not read.
std::vector<std::string> mbArcList(const nlohmann::json& body, std::string_view key);
// True only for the body's JSON true.
bool mbArcFlag(const nlohmann::json& body, std::string_view key);
// The filter of search, export and extend: the body by the filter's JSON keys (members of the
// wrong type skipped), then the query's seven text fields, then "auditor" for the text "1".
mbArcFilter mbArcFilterOf(const nlohmann::json& body, const Values& query);

// The handler registered as "archive" in the service's API extensions.
void apiArchive(mbService& svc, ResponseWriter& w, Request& r, const mbTenant& t,
                const std::string& op, const nlohmann::json& body, const Values& query);

// views.cpp
void arcItem(mbArcCall& c);
void arcRaw(mbArcCall& c);
void arcSearch(mbArcCall& c);
void arcExport(mbArcCall& c);

// holds.cpp: legal holds set and released, retention extended, the private mark, and
// deletion with a reason and a second person, each proved in "archiv/loeschprotokoll.enc".
// A storage lock or hold that could not be changed leaves the index on the protective side
// (held, or kept longer) and is named in the answer's "failed" with "ok" false.
void arcHold(mbArcCall& c);
void arcExtend(mbArcCall& c);
void arcPrivate(mbArcCall& c);
void arcDelete(mbArcCall& c);
void arcDeletions(mbArcCall& c);

// The checks of those operations, free of any archive, so that every request text can be put
// through them (the fuzz target does).
// Why a new hold may not be stored (the 400 answer's text), or "" when it may: no reason
// (trimmed), a scope other than "", "all", "mailbox", "range" and "items", and values with
// which the hold would cover nothing (a mailbox that is empty when trimmed, a range bound that
// is no date YYYY-MM-DD or a first day after the last, no item that is not blank). An empty
// scope means "all".
std::string mbArcHoldRefusal(const mbArcHold& h);
// A new hold as the request names it: scope ("all" when empty), value, bounds, items and the
// trimmed reason; the rest of the record is the caller's.
mbArcHold mbArcHoldOf(const nlohmann::json& body, const Values& query);
// The new retention end of an extension "until" the given day: that day (YYYY-MM-DD, a real
// calendar date) at 23:59:59 UTC; none for any other text, and none without a reason
// (trimmed), which the request then lacks.
std::optional<Time> mbArcExtendEnd(std::string_view until, std::string_view reason);
// Whether a deletion has its reason and its second person: reason, actor and approver not
// blank, and the approver, both trimmed and without regard to case, another name than the
// actor.
bool mbArcFourEyes(std::string_view actor, std::string_view approver, std::string_view reason);

}  // namespace pelkar

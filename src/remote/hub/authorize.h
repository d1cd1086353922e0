#pragma once
// Judging a remote-support start against the customer's remote-control policy, copying the
// policy into the session, and the console's policy routes.
//
// Calling order of every start route: find the customer id; rcAuthorize; on a refusal
// writeRCErr (after the route's own security-log event); else, with the hub's lock held,
// create or update the session and rcApply with the returned policy and the changed request.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "remote/hub/policy.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Tx;
struct rcSession;

// The part of a start request that the policy judges.
struct rcStartReq {
  std::string Reason;
  std::string WorkItem;
  bool ViewOnly = false;
  bool Emergency = false;
};
// Reads the four keys of a start body (matched without regard to case); members of another
// kind are left at their zero values.
rcStartReq rcStartReqFrom(const Json& body);

// A refusal: the HTTP status and the body, which always holds "error" (also the what()) and
// for some refusals one flag more.
class rcStartErr : public Error {
 public:
  rcStartErr(int status, Json body)
      : Error(body.value("error", "")), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const Json& body() const { return body_; }

 private:
  int status_;
  Json body_;
};

// Writes a refusal with its own status and body; any other error as 400 {"error": text}.
void writeRCErr(ResponseWriter& w, const std::exception& e);

struct rcAuthorized {
  rcPolicy policy;
  std::string name;  // the customer's display name; empty for an empty or unknown id
  std::optional<rcStartErr> refusal;
};

// Checks a start by the technician `p` for customer `orgID` at `now`, in one read
// transaction and nothing else (writes neither the store nor the log). Trims and cuts the
// request's reason to 300 characters; forces ViewOnly when the policy allows no control,
// on success only. The policy and the name are filled on every path. `unattended`: nobody
// accepts the session at the device.
rcAuthorized rcAuthorize(App& app, const Perm& p, std::string_view orgID, rcStartReq& req,
                         bool unattended, const Time& now);

// Copies the policy and the request into `s`; with the hub's lock held.
void rcApply(rcSession& s, const rcPolicy& pol, std::string_view orgID, const rcStartReq& req);

// The customer of the computer that a helper reported: the first "org" of the oldest live
// WindowsComputer, else MobileDevice, whose "displayName" equals the name (trimmed, without
// regard to case); empty when none matches. Inside the caller's transaction.
std::string deviceOrgByName(const Tx& tx, std::string_view name);

// GET and PUT "/api/rc/policy" (console).
void hRCPolicy(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar

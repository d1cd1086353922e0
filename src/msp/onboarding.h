#pragma once
// The onboarding checklist of a new customer: 23 fixed items in five phases, nineteen of them
// checked against the customer's data on every request, four confirmed by a person; any item
// may be confirmed by hand with a note. Only the confirmations ("onboarding") and the
// completion date ("onboardingDone") are stored on the customer; progress is computed afresh.
//
// obItems is filled at program start (the audit-document checks are bound by the table step)
// and only read afterwards. The checks only read, inside the caller's transaction.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

class App;
class Request;
class ResponseWriter;
class Routes;
class Tx;
struct Obj;
struct Perm;

// The objects that checks count, grouped once per request: each class asked for is walked
// once, its live objects grouped by their first "org" id in Live order, so a listing of many
// customers does not walk a class once per customer. A view of one customer (`one`) reads
// that customer's objects and the texts asked for from the store's indexes instead, and
// answers for no other customer.
class obView {
 public:
  explicit obView(const Tx& tx, std::string_view one = {}) : tx_(tx), one_(one) {}
  const Tx& tx() const { return tx_; }
  // The one customer the view was made for; empty: every customer.
  std::string_view one() const { return one_; }
  // The customer's live objects of the class, in Live order.
  std::span<const Obj* const> of(std::string_view cls, std::string_view org) const;
  // The live objects of the class whose text property `prop` is `value`, in Live order.
  std::span<const Obj* const> withText(std::string_view cls, std::string_view prop,
                                       std::string_view value) const;

 private:
  using Groups = std::map<std::string, std::vector<const Obj*>, std::less<>>;
  const Tx& tx_;
  const std::string one_;
  mutable std::map<std::string, Groups, std::less<>> byOrg_;
  mutable std::map<std::string, Groups, std::less<>> byText_;
};

struct obResult {
  bool done = false;
  std::string detail;
};
using obCheck = std::function<obResult(const obView&, const Obj& org)>;

struct obItem {
  std::string Key;
  std::string Group;
  std::string Title;
  std::string Why;
  std::string Nav;
  bool Manual = false;
  obCheck check;  // empty for the manual items
};

// The 23 items in checklist order.
const std::vector<obItem>& obItems();
// Binds the audit-document check to "avv", "betrieb" and "notfall"; run by the table step,
// after the audit-document register exists.
void bindObAuditDocs();

// The number of the customer's objects of the class that `keep` accepts (all without it).
int64_t obCount(const obView& v, std::string_view cls, std::string_view org,
                const std::function<bool(const Obj&)>& keep = {});
// The value when it is text, else empty text.
std::string asStr(const Json* v);
// The check of the audit document `key`: "hochgeladen: " and the file name when valid.
obCheck obAuditDoc(std::string_view key);

// The customer's entry with its "items", every check run inside v's transaction.
Json onboardingOf(const obView& v, const Obj& org);

// GET /api/onboarding?org= and POST /api/onboarding/confirm.
void hOnboarding(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hOnboardingConfirm(App& app, ResponseWriter& w, Request& q, const Perm& p);
void onboardingRoutes(Routes& r);

}  // namespace pelkar

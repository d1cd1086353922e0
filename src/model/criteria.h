#pragma once
// The one filter language for objects: views, queues, groups, subscriptions, workflows,
// service levels and the query API. A criterion names a field, an operator and a value; a
// list matches when every criterion does. Evaluation only reads the caller's transaction,
// holds no state, takes no lock and opens no transaction; malformed input never fails but
// degrades (an unknown operator matches nothing, an unknown field reads as empty).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "store/obj.h"

namespace pelkar {

class Store;
class Tx;

// Operators: "eq" (also ""), "ne", "in", "notin", "lt", "le", "gt", "ge", "contains",
// "notcontains", "empty", "notempty", "under". Values "@me", "@now", "@today[±N]" are
// resolved; the field "@slo" tests the worst service-level status against the raw value.
struct Criterion {
  std::string Field;
  std::string Op;
  std::string Value;

  // {"field","op","value"}, all three always.
  void writeJson(JsonWriter& w) const;
  // Decodes one record as encoding/json would (keys matched regardless of case, null or
  // missing members empty). Throws Error when the record or a member has the wrong kind.
  static Criterion fromJson(const Json& v);
};

// The context of one evaluation. `me` is the current user's id (empty for automatic
// callers, so that "@me" is the empty text); `now` the evaluation time; `tx` the caller's
// transaction, needed for related names ("contains"), list hierarchies ("under") and
// "@slo" (without it those parts fall back as documented in criteria.cpp).
struct evalCtx {
  std::string me;
  Time now;
  const Tx* tx = nullptr;
  // Service levels, and with them "@slo", exist only where the application holds the store
  // (see model/events.h); elsewhere "@slo" matches nothing.
  bool serviceLevels = false;
  // Set while service-level instances are computed: an "@slo" inside the criteria of an
  // objective's queue would compute that objective again without end, so it matches nothing.
  bool inServiceLevels = false;
};

// The context of a rule that runs inside `tx` for the user `me` (empty for automatic
// callers): the transaction's time, and service levels where the application holds the store.
evalCtx evalCtxFor(const Tx& tx, std::string me = {});

bool matchOne(const Obj& o, const Criterion& c, const evalCtx& ctx);
// matchOne for each in order, stopping at the first that fails; an empty list matches.
bool matchAll(const Obj& o, const std::vector<Criterion>& cs, const evalCtx& ctx);
// Criteria prepared once for many evaluations (a subscription's, checked at every event):
// matchAll of the same criteria, without looking up operators and reading values anew each
// time; a value naming the user or the time ("@…") is resolved for each context. One
// instance serves one thread at a time.
class PreparedCriteria {
 public:
  PreparedCriteria();
  explicit PreparedCriteria(std::vector<Criterion> cs);
  PreparedCriteria(PreparedCriteria&&) noexcept;
  PreparedCriteria& operator=(PreparedCriteria&&) noexcept;
  ~PreparedCriteria();

  const std::vector<Criterion>& criteria() const;
  bool match(const Obj& o, const evalCtx& ctx);

 private:
  struct Matchers;
  std::unique_ptr<Matchers> m_;
};

// The live objects of the document whose class passes classMatches(cls) and that match
// all criteria, newest Created first, equal times by id. Walks the classes `cls` names
// (every object for the empty name), not the document.
std::vector<const Obj*> queryObjects(const Tx& tx, std::string_view cls,
                                     const std::vector<Criterion>& cs, const evalCtx& ctx);
// The objects of queryObjects in the same order, handed to `each` one at a time until it
// answers false; the criteria are evaluated only up to the last object taken, for a caller
// that needs the first few. `each` must not change the transaction.
void queryEach(const Tx& tx, std::string_view cls, const std::vector<Criterion>& cs,
               const evalCtx& ctx, const std::function<bool(const Obj&)>& each);
// A place in a query's answer order: just behind the object of that creation time and id,
// neither of which ever changes, so that a walk taken up in a later transaction goes on there.
struct AnswerPlace {
  Time created;
  std::string id;
};
// As queryEach, as one part of a walk taken up in several transactions: it hands out only the
// objects after `place` (all when it is empty), and asks `pause` (when given) before each
// candidate it looks at, the first one too; once that answers true, it stops before that
// candidate and answers true, with `place` behind the last candidate it looked at, for the
// next part to go on from (a pause that answers true at once makes no headway). False when
// the walk ended: every object handed out, or `each` answered false. A query an index answers seeks
// its place in the index (a logarithm), so the parts together cost what one walk costs; one that no
// index answers looks at every object of its classes and therefore never pauses.
bool queryPart(const Tx& tx, std::string_view cls, const std::vector<Criterion>& cs,
               const evalCtx& ctx, std::optional<AnswerPlace>& place,
               const std::function<bool()>& pause, const std::function<bool(const Obj&)>& each);
// Keeps the fields that views and queries mostly filter by (the state, the kind, whom an item
// is assigned to or planned for) indexed in the store for every class that has them, so that
// queryObjects and queryEach take the candidates of an "eq", "ne", "in" or "notin" on them
// from the index, newest first, instead of a walk of the class; they answer the same. Call
// once, outside every transaction.
void indexQueryFields(Store& store);
// Stored criteria (a property "criteria"): a list of records; anything else is no
// criterion at all, elements that are no object are dropped.
std::vector<Criterion> criteriaFromAny(const Json& v);

// The text a criterion compares: the display id for "id", the class, the creator's id,
// creation and modification time (UTC, whole seconds), a relation's ids joined by ",",
// else the property's text (numbers never in exponent form at the top level).
std::string fieldValue(const Obj& o, std::string_view key);
// The display names of the objects in relation `rel`, joined by ", "; empty without tx.
std::string fieldLabelValue(const Obj& o, std::string_view rel, const Tx* tx);
// "@me", "@now" and "@today…" replaced (exact, case-sensitive forms only).
std::string resolveValue(std::string_view v, const evalCtx& ctx);
// -1, 0, 1: numbers numerically, else RFC 3339 times chronologically, else lower-cased
// texts byte by byte.
int cmpVals(std::string_view a, std::string_view b);
// Whether list item `item` is `parent` or lies below it, in the selection list that field
// `field` of class `cls` names (ids compared exactly).
bool listIsUnder(const Tx* tx, std::string_view field, std::string_view cls, std::string_view item,
                 std::string_view parent);

}  // namespace pelkar

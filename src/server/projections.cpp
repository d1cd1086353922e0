#include "server/projections.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "base/timeutil.h"
#include "model/activities.h"
#include "model/agent_key.h"
#include "model/classes.h"
#include "model/history.h"
#include "model/slo.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The form's nested lists hold at most this many work items of a configuration item.
constexpr size_t kMaxWorkItems = 200;

bool workOrActivityKind(const Class* c) {
  return c && (c->kind == "workitem" || c->kind == "activity");
}

bool readable(const Perm* caller, const Obj& o) {
  return !caller || caller->CanRead(o);
}

// The worst service-level status: the first instance, then any of strictly higher rank.
std::string worstSLO(const std::vector<SLOInst>& insts) {
  auto rank = [](std::string_view s) {
    if (s == "breached") return 3;
    if (s == "warning") return 2;
    if (s == "active") return 1;
    return 0;
  };
  std::string worst;
  bool taken = false;
  for (const SLOInst& i : insts) {
    if (!taken || rank(i.Status) > rank(worst)) {
      worst = i.Status;
      taken = true;
    }
  }
  return worst;
}

// Whether the row shows a service level.
bool rowHasSLO(const Obj& o) {
  return workOrActivityKind(classByName(o.Class)) && !isActivity(o.Class);
}

// A member put among the properties in its place in the order, in place of a property of the
// same name; no key: none.
struct Extra {
  std::string_view key;
  const Json* value = nullptr;
};

// The properties as an object: all of them as they are (a form), or those a row shows with
// its long texts cut (a row).
void writeProps(JsonWriter& w, const Props& props, bool row, Extra extra = {}) {
  w.beginObject();
  bool extraDone = extra.key.empty();
  const auto& skip = heavy();
  for (const auto& [k, v] : props) {
    const std::string_view key = k.view();
    if (!extraDone && key >= extra.key) {
      w.key(extra.key);
      w.value(*extra.value);
      extraDone = true;
      if (key == extra.key) continue;
    }
    if (row && skip.count(key)) continue;
    w.key(key);
    if (!row || !v.is_string()) {
      w.value(v);
      continue;
    }
    const std::string& text = v.get_ref<const std::string&>();
    if (text.size() <= kRowTextMax && validUtf8(text)) {
      w.string(text);
    } else {
      w.string(cutText(text, kRowTextMax));
    }
  }
  if (!extraDone) {
    w.key(extra.key);
    w.value(*extra.value);
  }
  w.endObject();
}

// Members of an object written in ascending order of their keys among the members another
// writer writes in that order: before(key) writes those that come before `key`, rest() the
// ones left. Each may be added in any order; none has a key the other writer writes.
class Members {
 public:
  explicit Members(JsonWriter& w) : w_(w) {}
  void add(std::string_view key, std::function<void()> write) {
    list_.push_back({key, std::move(write)});
  }
  void before(std::string_view key) { writeUpTo(&key); }
  void rest() { writeUpTo(nullptr); }

 private:
  struct Member {
    std::string_view key;
    std::function<void()> write;
  };
  // Those before `*key`, or all with no key.
  void writeUpTo(const std::string_view* key) {
    if (!sorted_) {
      std::sort(list_.begin(), list_.end(),
                [](const Member& a, const Member& b) { return a.key < b.key; });
      sorted_ = true;
    }
    for (; next_ < list_.size() && (!key || list_[next_].key < *key); ++next_) {
      w_.key(list_[next_].key);
      list_[next_].write();
    }
  }
  JsonWriter& w_;
  std::vector<Member> list_;
  size_t next_ = 0;
  bool sorted_ = false;
};

// A row: its members in ascending order of key, as a map of it is encoded, with `more` (a
// form's) among them. `props()` writes the value of "p", `rels()` the members of "r" (the
// references of the relations); `slo` is its service level, where it shows one. Reads
// nothing but the object and what these write.
template <class WriteProps, class WriteRels>
void writeRowObject(JsonWriter& w, const Obj& o, const WriteProps& props, const WriteRels& rels,
                    const std::optional<std::string>& slo, Members* more) {
  auto key = [&](std::string_view k) {
    if (more) more->before(k);
    w.key(k);
  };
  w.beginObject();
  key("class");
  w.string(o.Class);
  key("created");
  w.time(o.Created);
  if (o.Deleted) {
    key("deleted");
    w.boolean(true);
    key("deletedAt");
    if (o.DeletedAt) {
      w.time(*o.DeletedAt);
    } else {
      w.null();
    }
    key("deletedBy");
    w.string(o.DeletedBy);
  }
  key("displayId");
  w.string(displayID(o));
  key("displayName");
  w.string(displayName(&o));
  key("id");
  w.string(o.ID);
  key("modified");
  w.time(o.Modified);
  key("p");
  props();
  key("r");
  w.beginObject();
  rels();
  w.endObject();
  if (slo) {
    key("slo");
    w.string(*slo);
  }
  if (more) more->rest();
  w.endObject();
}

// How a row writes its references: in a listing in their own field order, in a form (its
// nested rows too) in ascending order, as every other member of a form.
enum class RefOrder { Own, Sorted };

void writeRef(JsonWriter& w, const RelRef& ref, RefOrder order) {
  if (order == RefOrder::Own) return ref.write(w);
  w.beginObject();
  w.key("class");
  w.string(ref.cls);
  w.key("id");
  w.string(ref.id);
  w.key("name");
  w.string(ref.name);
  w.endObject();
}

void writeRels(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller, RefOrder order) {
  for (const auto& [name, ids] : o.Rel) {
    if (ids.empty()) continue;
    w.key(name.view());
    w.beginArray();
    for (const RelRef& ref : refs(tx, ids, caller)) writeRef(w, ref, order);
    w.endArray();
  }
}

}  // namespace

void RelRef::write(JsonWriter& w) const {
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.key("class");
  w.string(cls);
  w.endObject();
}

const std::set<std::string, std::less<>>& heavy() {
  static const std::set<std::string, std::less<>> keys{
      "inv",     "mstate", "values",         "activities",
      "prompts", "rules",  "endUserContent", "analystContent"};
  return keys;
}

std::string cutText(std::string_view s, size_t max) {
  if (s.size() <= max) return validUtf8(s) ? std::string(s) : toValidUtf8(s);
  return toValidUtf8(cutUtf8(s, max)) + "…";
}

std::vector<RelRef> refs(const Tx& tx, const std::vector<std::string>& ids, const Perm* caller) {
  std::vector<RelRef> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    const Obj* x = tx.Get(id);
    if (!x) continue;
    out.push_back(RelRef{x->ID, readable(caller, *x) ? displayName(x) : std::string(), x->Class});
  }
  return out;
}

// The references of one transaction and caller by id, as refs gives them, each looked up once.
class RefCache {
 public:
  RefCache() { refs_.reserve(256); }
  // The reference of the id, or null where refs leaves it out; it stays where it is.
  const RelRef* take(const Tx& tx, std::string_view id, const Perm* caller) {
    if (id.empty()) return nullptr;
    auto it = refs_.find(id);
    if (it == refs_.end()) {
      std::optional<RelRef> ref;
      if (const Obj* x = tx.Get(id)) {
        ref = RelRef{x->ID, readable(caller, *x) ? displayName(x) : std::string(), x->Class};
      }
      it = refs_.emplace(std::string(id), std::move(ref)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::unordered_map<std::string, std::optional<RelRef>, TextHash, std::equal_to<>> refs_;
};

void writeLite(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller) {
  const std::optional<std::string> slo =
      rowHasSLO(o) ? std::optional(worstSLO(sloInstances(tx, o, tx.now()))) : std::nullopt;
  writeRowObject(
      w, o, [&] { writeProps(w, o.P, true); }, [&] { writeRels(w, tx, o, caller, RefOrder::Own); },
      slo, nullptr);
}

LiteRows::LiteRows(const Tx& tx, const Perm* caller)
    : plan_(SLOPlan::current(tx)),
      now_(tx.now()),
      caller_(caller),
      refs_(std::make_unique<RefCache>()) {}

LiteRows::~LiteRows() = default;

LiteRows::Row LiteRows::take(const Tx& tx, const Obj& o) {
  // A copy of what the row shows of the object is cheaper than its text, which is written
  // after the lock.
  Row row;
  Obj& c = row.obj;
  c.ID = o.ID;
  c.Class = o.Class;
  c.Num = o.Num;
  const auto& skip = heavy();
  for (const auto& [k, v] : o.P) {
    if (!skip.count(k.view())) c.P.emplace(k, v);
  }
  c.Created = o.Created;
  c.Modified = o.Modified;
  c.Deleted = o.Deleted;
  c.DeletedAt = o.DeletedAt;
  c.DeletedBy = o.DeletedBy;
  for (const auto& [name, ids] : o.Rel) {
    if (ids.empty()) continue;
    auto& [_, refs] = row.rels.emplace_back(name, std::vector<const RelRef*>());
    refs.reserve(ids.size());
    for (const std::string& id : ids) {
      if (const RelRef* ref = refs_->take(tx, id, caller_)) refs.push_back(ref);
    }
  }
  row.slo = rowHasSLO(o);
  if (row.slo) row.pick = plan_->pick(tx, o, now_);
  return row;
}

std::string LiteRows::finish(const Row& row) const {
  std::string text;
  JsonWriter w(text);
  const std::optional<std::string> slo =
      row.slo ? std::optional(worstSLO(plan_->instances(row.pick, now_))) : std::nullopt;
  writeRowObject(
      w, row.obj, [&] { writeProps(w, row.obj.P, true); },
      [&] {
        for (const auto& [name, refs] : row.rels) {
          w.key(name.view());
          w.beginArray();
          for (const RelRef* ref : refs) ref->write(w);
          w.endArray();
        }
      },
      slo, nullptr);
  return text;
}

Json lite(const Tx& tx, const Obj& o, const Perm* caller) {
  std::string text;
  JsonWriter w(text);
  writeLite(w, tx, o, caller);
  return parseJson(text);
}

namespace {

// The objects of the list the caller may read, in their order.
std::vector<const Obj*> readableOf(const std::vector<const Obj*>& objs, const Perm& caller) {
  std::vector<const Obj*> out;
  for (const Obj* x : objs) {
    if (caller.CanRead(*x)) out.push_back(x);
  }
  return out;
}

// Of a work item: the objects of "dependents", or none where the list is null.
std::optional<std::vector<const Obj*>> dependentsOf(const Tx& tx, const Obj& o) {
  if (o.Class == "Problem") return tx.Referrers("Incident", "problem", o.ID);
  if (o.Class == "Incident") return tx.Referrers("Incident", "parent", o.ID);
  return std::nullopt;
}

// Of a work item: the work items and activities that name it among their related items.
std::vector<RelRef> relatedBackOf(const Tx& tx, const Obj& o, const Perm& caller) {
  std::vector<RelRef> back;
  for (const Obj* x : tx.AllReferrers("relatedItems", o.ID)) {
    if (x->Deleted || x->ID == o.ID || !workOrActivityKind(classByName(x->Class))) continue;
    if (!caller.CanRead(*x)) continue;
    // A list that names the item twice refers back twice.
    for (const std::string& id : x->Rel.find("relatedItems")->second) {
      if (id == o.ID) back.push_back(RelRef{x->ID, displayName(x), x->Class});
    }
  }
  return back;
}

// Of a configuration item or customer: its newest work items the caller may read.
std::vector<const Obj*> workItemsOf(const Tx& tx, const Obj& o, const Perm& caller) {
  static constexpr std::string_view kRels[] = {"affectedItems", "affectedServices", "affectedUser",
                                               "org"};
  // The referrers of any of the relations, each once and by id: the order the sort below
  // starts from decides among items created at the same instant.
  std::vector<const Obj*> any;
  for (std::string_view rel : kRels) {
    std::vector<const Obj*> more = tx.AllReferrers(rel, o.ID);
    any.insert(any.end(), more.begin(), more.end());
  }
  std::sort(any.begin(), any.end(), [](const Obj* a, const Obj* b) {
    return a->ID != b->ID ? a->ID < b->ID : std::less<const Obj*>()(a, b);
  });
  any.erase(std::unique(any.begin(), any.end()), any.end());
  std::vector<const Obj*> found;
  for (const Obj* x : any) {
    if (x->Deleted || isActivity(x->Class) || !workOrActivityKind(classByName(x->Class))) continue;
    if (caller.CanRead(*x)) found.push_back(x);
  }
  std::sort(found.begin(), found.end(),
            [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
  if (found.size() > kMaxWorkItems) found.resize(kMaxWorkItems);
  return found;
}

// Of a computer: its alerts, by the first computer they name.
std::vector<const Obj*> alertsOf(const Tx& tx, const Obj& o) {
  std::vector<const Obj*> mine;
  for (const Obj* a : tx.Referrers("Alert", "computer", o.ID)) {
    if (a->R1("computer") == o.ID) mine.push_back(a);
  }
  return mine;
}

bool hasPassword(const Tx& tx, const Obj& user) {
  auto it = tx.D().Secrets.find("pw:" + user.ID);
  return it != tx.D().Secrets.end() && !it->second.empty();
}

// A row nested in a form: the list row with its references in the form's order; an
// activity's (`reviewers`) carries its reviewers uncut, null when it has none.
void writeNestedRow(JsonWriter& w, const Tx& tx, const Obj& x, const Perm& caller, bool reviewers) {
  static const Json kNull;
  const Json* rv = nullptr;
  if (reviewers) {
    auto it = x.P.find("reviewers");
    rv = it == x.P.end() ? &kNull : &it->second;
  }
  const std::optional<std::string> slo =
      rowHasSLO(x) ? std::optional(worstSLO(sloInstances(tx, x, tx.now()))) : std::nullopt;
  writeRowObject(
      w, x,
      [&] {
        writeProps(w, x.P, true, rv ? Extra{"reviewers", rv} : Extra{});
      },
      [&] { writeRels(w, tx, x, &caller, RefOrder::Sorted); }, slo, nullptr);
}

// Rows of the objects, null for none.
void writeRows(JsonWriter& w, const Tx& tx, const std::vector<const Obj*>& objs, const Perm& caller,
               bool reviewers = false) {
  if (objs.empty()) return w.null();
  w.beginArray();
  for (const Obj* x : objs) writeNestedRow(w, tx, *x, caller, reviewers);
  w.endArray();
}

// The service levels with their members in ascending order, as every object of a form.
void writeSlos(JsonWriter& w, const std::vector<SLOInst>& slos) {
  if (slos.empty()) return w.null();
  w.beginArray();
  for (const SLOInst& i : slos) {
    w.beginObject();
    if (i.End) {
      w.key("end");
      w.time(*i.End);
    }
    w.key("metric");
    w.string(i.Metric);
    w.key("name");
    w.string(i.Name);
    if (!i.Problem.empty()) {
      w.key("problem");
      w.string(i.Problem);
    }
    w.key("slo");
    w.string(i.SLO);
    w.key("start");
    w.time(i.Start);
    w.key("status");
    w.string(i.Status);
    w.key("target");
    w.time(i.Target);
    w.key("warn");
    w.time(i.Warn);
    w.endObject();
  }
  w.endArray();
}

void writeHistory(JsonWriter& w, const Obj& o) {
  if (o.History.empty()) return w.null();
  w.beginArray();
  for (const Hist& h : o.History) {
    w.beginObject();
    w.key("at");
    w.time(h.At);
    w.key("by");
    w.string(h.By.view());
    if (!h.Changes.empty()) {
      w.key("changes");
      w.beginArray();
      for (const Change& c : h.Changes) {
        w.beginObject();
        w.key("f");
        w.string(c.Field);
        w.key("n");
        w.value(c.New);
        w.key("o");
        w.value(c.Old);
        w.endObject();
      }
      w.endArray();
    }
    if (!h.What.empty()) {
      w.key("what");
      w.string(h.What.view());
    }
    w.endObject();
  }
  w.endArray();
}

void writeLog(JsonWriter& w, const Obj& o) {
  if (o.Log.empty()) return w.null();
  w.beginArray();
  for (const LogEntry& l : o.Log) {
    w.beginObject();
    w.key("at");
    w.time(l.At);
    w.key("by");
    w.string(l.By.view());
    w.key("by_id");
    w.string(l.ByID.view());
    w.key("id");
    w.string(l.ID.view());
    w.key("kind");
    w.string(l.Kind.view());
    if (l.Minutes != 0) {
      w.key("minutes");
      w.integer(l.Minutes);
    }
    w.key("private");
    w.boolean(l.Private);
    w.key("text");
    w.string(l.Text);
    w.endObject();
  }
  w.endArray();
}

void writeAttachments(JsonWriter& w, const Obj& o) {
  if (o.Attachments.empty()) return w.null();
  w.beginArray();
  for (const Attachment& a : o.Attachments) {
    w.beginObject();
    w.key("at");
    w.time(a.At);
    w.key("by");
    w.string(a.By);
    w.key("id");
    w.string(a.ID);
    w.key("name");
    w.string(a.Name);
    w.key("size");
    w.integer(a.Size);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

void writeFull(JsonWriter& w, const Tx& tx, const Obj& o, const Perm& caller) {
  const Class* c = classByName(o.Class);
  // A work item's service levels cost more than the rest of it: worked out once, for its
  // row and its parts.
  std::optional<std::vector<SLOInst>> slos;
  if (workOrActivityKind(c)) slos = sloInstances(tx, o, tx.now());
  // The agent key enrols computers for the customer, so only administrators see it.
  std::optional<Json> agent;
  if (o.Class == "Organisation" && caller.Profiles.contains("admin")) {
    if (std::string key = agentKey(tx, o.ID); !key.empty()) agent = std::move(key);
  }

  // What the form adds to the row; each member finds its place by its key.
  Members more(w);
  more.add("history", [&] { writeHistory(w, o); });
  more.add("log", [&] { writeLog(w, o); });
  more.add("attachments", [&] { writeAttachments(w, o); });
  more.add("createdBy", [&] { w.string(nameOf(tx, o.CreatedBy)); });
  if (slos) {
    more.add("slos", [&] { writeSlos(w, *slos); });
    more.add("activityList",
             [&] { writeRows(w, tx, readableOf(activities(tx, o), caller), caller, true); });
    more.add("dependents", [&] {
      if (auto dependents = dependentsOf(tx, o)) {
        writeRows(w, tx, readableOf(*dependents, caller), caller);
      } else {
        w.null();
      }
    });
    more.add("relatedBack", [&] {
      const std::vector<RelRef> back = relatedBackOf(tx, o, caller);
      if (back.empty()) return w.null();
      w.beginArray();
      for (const RelRef& ref : back) writeRef(w, ref, RefOrder::Sorted);
      w.endArray();
    });
  }
  if ((c && c->kind == "ci") || o.Class == "Organisation") {
    more.add("workItems", [&] { writeRows(w, tx, workItemsOf(tx, o, caller), caller); });
  }
  if (o.Class == "WindowsComputer") {
    more.add("alerts", [&] { writeRows(w, tx, readableOf(alertsOf(tx, o), caller), caller); });
  }
  if (o.Class == "User") more.add("hasPassword", [&] { w.boolean(hasPassword(tx, o)); });

  // The row's "p" holds every property, uncut.
  const std::optional<std::string> slo =
      rowHasSLO(o) ? std::optional(worstSLO(*slos)) : std::nullopt;
  writeRowObject(
      w, o,
      [&] {
        writeProps(w, o.P, false, agent ? Extra{"agentKey", &*agent} : Extra{});
      },
      [&] { writeRels(w, tx, o, &caller, RefOrder::Sorted); }, slo, &more);
}

}  // namespace pelkar

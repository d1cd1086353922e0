#include "server/projections.h"

#include <algorithm>
#include <cmath>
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

Json orNull(Json list) {
  if (list.is_array() && list.empty()) return nullptr;
  return list;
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

Json changesJson(const std::vector<Change>& cs) {
  Json out = Json::array();
  for (const Change& c : cs) out.push_back({{"f", c.Field}, {"o", c.Old}, {"n", c.New}});
  return out;
}

Json historyJson(const Obj& o) {
  Json out = Json::array();
  for (const Hist& h : o.History) {
    Json e = {{"at", formatRFC3339Nano(h.At)}, {"by", h.By}};
    if (!h.What.empty()) e["what"] = h.What;
    if (!h.Changes.empty()) e["changes"] = changesJson(h.Changes);
    out.push_back(std::move(e));
  }
  return orNull(std::move(out));
}

Json logJson(const Obj& o) {
  Json out = Json::array();
  for (const LogEntry& l : o.Log) {
    Json e = {{"id", l.ID},          {"at", formatRFC3339Nano(l.At)},
              {"by", l.By},          {"by_id", l.ByID},
              {"kind", l.Kind},      {"text", l.Text},
              {"private", l.Private}};
    if (l.Minutes != 0) e["minutes"] = l.Minutes;
    out.push_back(std::move(e));
  }
  return orNull(std::move(out));
}

Json attachmentsJson(const Obj& o) {
  Json out = Json::array();
  for (const Attachment& a : o.Attachments) {
    out.push_back({{"id", a.ID},
                   {"name", a.Name},
                   {"size", a.Size},
                   {"at", formatRFC3339Nano(a.At)},
                   {"by", a.By}});
  }
  return orNull(std::move(out));
}

Json slosJson(const std::vector<SLOInst>& insts) {
  std::string text;
  JsonWriter w(text);
  w.beginArray();
  for (const SLOInst& i : insts) i.writeJson(w);
  w.endArray();
  return orNull(parseJson(text));
}

// The objects of the list the caller may read, in their order.
std::vector<const Obj*> readableOf(const std::vector<const Obj*>& objs, const Perm& caller) {
  std::vector<const Obj*> out;
  for (const Obj* x : objs) {
    if (caller.CanRead(*x)) out.push_back(x);
  }
  return out;
}

Json rowsOf(const Tx& tx, const std::vector<const Obj*>& objs, const Perm& caller) {
  Json out = Json::array();
  for (const Obj* x : readableOf(objs, caller)) out.push_back(lite(tx, *x, &caller));
  return orNull(std::move(out));
}

// The parts of a form beside the object's own fields, as lists of what they show; the tree
// and the streamed form take them from here alike.

// Of a work item: the rows of "dependents", or none where the list is null.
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

void addWorkItemParts(const Tx& tx, const Obj& o, const Perm& caller,
                      const std::vector<SLOInst>& slos, Json& out) {
  out["slos"] = slosJson(slos);

  Json acts = Json::array();
  for (const Obj* a : readableOf(activities(tx, o), caller)) {
    Json row = lite(tx, *a, &caller);
    auto rv = a->P.find("reviewers");
    row["p"]["reviewers"] = rv == a->P.end() ? Json(nullptr) : rv->second;
    acts.push_back(std::move(row));
  }
  out["activityList"] = orNull(std::move(acts));

  if (auto dependents = dependentsOf(tx, o)) {
    out["dependents"] = rowsOf(tx, *dependents, caller);
  } else {
    out["dependents"] = nullptr;
  }

  Json back = Json::array();
  for (const RelRef& ref : relatedBackOf(tx, o, caller)) back.push_back(ref.toJson());
  out["relatedBack"] = orNull(std::move(back));
}

void addConfigItemParts(const Tx& tx, const Obj& o, const Perm& caller, Json& out) {
  Json rows = Json::array();
  for (const Obj* x : workItemsOf(tx, o, caller)) rows.push_back(lite(tx, *x, &caller));
  out["workItems"] = orNull(std::move(rows));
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

Json RelRef::toJson() const {
  std::string text;
  JsonWriter w(text);
  write(w);
  return parseJson(text);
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::optional<RelRef>, Hash, std::equal_to<>> refs_;
};

namespace {

// The row up to its service level, left open; `writeRels` writes the members of its "r", the
// references of its relations. Without `props` the row leaves its properties out, for a
// caller that sets them itself. Reads nothing but the object.
void writeRowHead(JsonWriter& w, const Obj& o, bool props, const std::function<void()>& writeRels) {
  // Keys in ascending order, as a map of the row is encoded; references keep their own
  // field order.
  w.beginObject();
  w.key("class");
  w.string(o.Class);
  w.key("created");
  w.time(o.Created);
  if (o.Deleted) {
    w.key("deleted");
    w.boolean(true);
    w.key("deletedAt");
    if (o.DeletedAt) {
      w.time(*o.DeletedAt);
    } else {
      w.null();
    }
    w.key("deletedBy");
    w.string(o.DeletedBy);
  }
  w.key("displayId");
  w.string(displayID(o));
  w.key("displayName");
  w.string(displayName(&o));
  w.key("id");
  w.string(o.ID);
  w.key("modified");
  w.time(o.Modified);

  if (props) {
    w.key("p");
    w.beginObject();
    const auto& skip = heavy();
    for (const auto& [k, v] : o.P) {
      if (skip.count(k.view())) continue;
      w.key(k.view());
      if (!v.is_string()) {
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
    w.endObject();
  }

  w.key("r");
  w.beginObject();
  writeRels();
  w.endObject();
}

// Whether the row shows a service level.
bool rowHasSLO(const Obj& o) {
  return workOrActivityKind(classByName(o.Class)) && !isActivity(o.Class);
}

// `slos`: the object's service levels when the caller has them already, else null.
void writeRow(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller,
              const std::vector<SLOInst>* slos, bool props) {
  writeRowHead(w, o, props, [&] {
    for (const auto& [name, ids] : o.Rel) {
      if (ids.empty()) continue;
      w.key(name.view());
      w.beginArray();
      for (const RelRef& ref : refs(tx, ids, caller)) ref.write(w);
      w.endArray();
    }
  });
  if (rowHasSLO(o)) {
    w.key("slo");
    w.string(worstSLO(slos ? *slos : sloInstances(tx, o, tx.now())));
  }
  w.endObject();
}

}  // namespace

void writeLite(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller) {
  writeRow(w, tx, o, caller, nullptr, true);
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
  writeRowHead(w, row.obj, true, [&] {
    for (const auto& [name, refs] : row.rels) {
      w.key(name.view());
      w.beginArray();
      for (const RelRef* ref : refs) ref->write(w);
      w.endArray();
    }
  });
  // As writeRow ends the row.
  if (row.slo) {
    w.key("slo");
    w.string(worstSLO(plan_->instances(row.pick, now_)));
  }
  w.endObject();
  return text;
}

Json lite(const Tx& tx, const Obj& o, const Perm* caller) {
  std::string text;
  JsonWriter w(text);
  writeLite(w, tx, o, caller);
  return parseJson(text);
}

Json full(const Tx& tx, const Obj& o, const Perm& caller) {
  const Class* c = classByName(o.Class);
  // A work item's service levels cost more than the rest of it: worked out once, for its
  // row and its parts. The row's shortened properties would only be replaced below.
  std::optional<std::vector<SLOInst>> slos;
  if (workOrActivityKind(c)) slos = sloInstances(tx, o, tx.now());
  std::string text;
  JsonWriter w(text);
  writeRow(w, tx, o, &caller, slos ? &*slos : nullptr, false);
  Json out = parseJson(text);
  Json p = Json::object();
  for (const auto& [k, v] : o.P) p[k.str()] = v;
  // The agent key enrols computers for the customer, so only administrators see it.
  if (o.Class == "Organisation" && caller.Profiles.contains("admin")) {
    if (std::string key = agentKey(tx, o.ID); !key.empty()) p["agentKey"] = std::move(key);
  }
  out["p"] = std::move(p);
  out["history"] = historyJson(o);
  out["log"] = logJson(o);
  out["attachments"] = attachmentsJson(o);
  out["createdBy"] = nameOf(tx, o.CreatedBy);

  if (slos) addWorkItemParts(tx, o, caller, *slos, out);
  if ((c && c->kind == "ci") || o.Class == "Organisation") addConfigItemParts(tx, o, caller, out);
  if (o.Class == "WindowsComputer") out["alerts"] = rowsOf(tx, alertsOf(tx, o), caller);
  if (o.Class == "User") out["hasPassword"] = hasPassword(tx, o);
  return out;
}

namespace {

// writeFull gives the bytes that encoding full()'s tree gives: the members of every object in
// ascending byte order, and, where full() reads a part back from written text (its row, the
// nested rows, references and service levels), what that reading makes of it: an invalid
// byte of a text becomes U+FFFD itself, where the writer alone would escape it.

// Each byte that starts no valid UTF-8 sequence as U+FFFD, as the parser reads the writer's
// escape of it.
std::string readBack(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

// A text of a part full() reads back.
void textBack(JsonWriter& w, std::string_view s) {
  if (validUtf8(s)) {
    w.string(s);
  } else {
    w.string(readBack(s));
  }
}

// Whether a value reads back into a tree that encodes as the value does: its texts and keys
// valid UTF-8 (an invalid key could also move), no -0 (read back as the integer 0), no
// number that cannot be written at all.
bool readsBackSame(const Json& root) {
  if (root.is_string()) return validUtf8(root.get_ref<const std::string&>());
  if (!root.is_structured()) {
    if (!root.is_number_float()) return true;
    const double d = root.get<double>();
    return std::isfinite(d) && !(d == 0 && std::signbit(d));
  }
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (const auto& [k, e] : v->get_ref<const Json::object_t&>()) {
        if (!validUtf8(k)) return false;
        todo.push_back(&e);
      }
    } else if (v->is_array()) {
      for (const Json& e : *v) todo.push_back(&e);
    } else if (!readsBackSame(*v)) {
      return false;
    }
  }
  return true;
}

// Whether the names of the relations that a row shows read back as written.
bool relNamesReadBack(const Obj& o) {
  for (const auto& [name, ids] : o.Rel) {
    if (!ids.empty() && !validUtf8(name.view())) return false;
  }
  return true;
}

// Whether the row of `o` reads back as the streamed row writes it.
bool rowReadsBack(const Obj& o) {
  if (!relNamesReadBack(o)) return false;
  const auto& skip = heavy();
  for (const auto& [k, v] : o.P) {
    if (skip.count(k.view())) continue;
    if (!validUtf8(k.view())) return false;
    // A text of a row is always written valid.
    if (!v.is_string() && !readsBackSame(v)) return false;
  }
  return true;
}

// A member put among the properties in its place in the order, in place of a property of the
// same name; no key: none.
struct Extra {
  std::string_view key;
  const Json* value = nullptr;
};

// The properties as an object: all of them as they are (the form), or those a row shows with
// its texts cut (a row).
void writeProps(JsonWriter& w, const Props& props, bool row, Extra extra) {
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

// A reference as read back: its members in ascending order.
void writeRefBack(JsonWriter& w, const RelRef& ref) {
  w.beginObject();
  w.key("class");
  textBack(w, ref.cls);
  w.key("id");
  textBack(w, ref.id);
  w.key("name");
  textBack(w, ref.name);
  w.endObject();
}

// The "r" of a row as read back.
void writeRelsBack(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller) {
  w.beginObject();
  for (const auto& [name, ids] : o.Rel) {
    if (ids.empty()) continue;
    w.key(name.view());
    w.beginArray();
    for (const RelRef& ref : refs(tx, ids, caller)) writeRefBack(w, ref);
    w.endArray();
  }
  w.endObject();
}

void writeDeletedBack(JsonWriter& w, const Obj& o) {
  if (!o.Deleted) return;
  w.key("deleted");
  w.boolean(true);
  w.key("deletedAt");
  if (o.DeletedAt) {
    w.time(*o.DeletedAt);
  } else {
    w.null();
  }
  w.key("deletedBy");
  textBack(w, o.DeletedBy);
}

// A nested row of the form: lite's row as read back; an activity's (`reviewers`) shows its
// reviewers uncut, null when it has none.
void writeNestedRow(JsonWriter& w, const Tx& tx, const Obj& x, const Perm& caller, bool reviewers) {
  static const Json kNull;
  const Json* rv = nullptr;
  if (reviewers) {
    auto it = x.P.find("reviewers");
    rv = it == x.P.end() ? &kNull : &it->second;
  }
  if (!rowReadsBack(x)) {
    Json row = lite(tx, x, &caller);
    if (rv) row["p"]["reviewers"] = *rv;
    w.value(row);
    return;
  }
  w.beginObject();
  w.key("class");
  textBack(w, x.Class);
  w.key("created");
  w.time(x.Created);
  writeDeletedBack(w, x);
  w.key("displayId");
  textBack(w, displayID(x));
  w.key("displayName");
  textBack(w, displayName(&x));
  w.key("id");
  textBack(w, x.ID);
  w.key("modified");
  w.time(x.Modified);
  w.key("p");
  writeProps(w, x.P, true, rv ? Extra{"reviewers", rv} : Extra{});
  w.key("r");
  writeRelsBack(w, tx, x, &caller);
  if (rowHasSLO(x)) {
    w.key("slo");
    textBack(w, worstSLO(sloInstances(tx, x, tx.now())));
  }
  w.endObject();
}

// Rows of the objects, null for none.
void writeRows(JsonWriter& w, const Tx& tx, const std::vector<const Obj*>& objs, const Perm& caller,
               bool reviewers = false) {
  if (objs.empty()) return w.null();
  w.beginArray();
  for (const Obj* x : objs) writeNestedRow(w, tx, *x, caller, reviewers);
  w.endArray();
}

void writeSlosBack(JsonWriter& w, const std::vector<SLOInst>& slos) {
  if (slos.empty()) return w.null();
  w.beginArray();
  for (const SLOInst& i : slos) {
    w.beginObject();
    if (i.End) {
      w.key("end");
      w.time(*i.End);
    }
    w.key("metric");
    textBack(w, i.Metric);
    w.key("name");
    textBack(w, i.Name);
    if (!i.Problem.empty()) {
      w.key("problem");
      textBack(w, i.Problem);
    }
    w.key("slo");
    textBack(w, i.SLO);
    w.key("start");
    w.time(i.Start);
    w.key("status");
    textBack(w, i.Status);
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
  // A relation whose name reads back otherwise would also move among the others.
  if (!relNamesReadBack(o)) return w.value(full(tx, o, caller));
  const Class* c = classByName(o.Class);
  // As full() works them out once for the row and the parts.
  std::optional<std::vector<SLOInst>> slos;
  if (workOrActivityKind(c)) slos = sloInstances(tx, o, tx.now());
  std::optional<Json> key;
  if (o.Class == "Organisation" && caller.Profiles.contains("admin")) {
    if (std::string k = agentKey(tx, o.ID); !k.empty()) key = std::move(k);
  }

  // The members in ascending order, as the tree encodes them.
  w.beginObject();
  if (slos) {
    w.key("activityList");
    writeRows(w, tx, readableOf(activities(tx, o), caller), caller, true);
  }
  if (o.Class == "WindowsComputer") {
    w.key("alerts");
    writeRows(w, tx, readableOf(alertsOf(tx, o), caller), caller);
  }
  w.key("attachments");
  writeAttachments(w, o);
  w.key("class");
  textBack(w, o.Class);
  w.key("created");
  w.time(o.Created);
  w.key("createdBy");
  w.string(nameOf(tx, o.CreatedBy));
  writeDeletedBack(w, o);
  if (slos) {
    w.key("dependents");
    if (auto dependents = dependentsOf(tx, o)) {
      writeRows(w, tx, readableOf(*dependents, caller), caller);
    } else {
      w.null();
    }
  }
  w.key("displayId");
  textBack(w, displayID(o));
  w.key("displayName");
  textBack(w, displayName(&o));
  if (o.Class == "User") {
    w.key("hasPassword");
    w.boolean(hasPassword(tx, o));
  }
  w.key("history");
  writeHistory(w, o);
  w.key("id");
  textBack(w, o.ID);
  w.key("log");
  writeLog(w, o);
  w.key("modified");
  w.time(o.Modified);
  w.key("p");
  writeProps(w, o.P, false, key ? Extra{"agentKey", &*key} : Extra{});
  w.key("r");
  writeRelsBack(w, tx, o, &caller);
  if (slos) {
    w.key("relatedBack");
    const std::vector<RelRef> back = relatedBackOf(tx, o, caller);
    if (back.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (const RelRef& ref : back) writeRefBack(w, ref);
      w.endArray();
    }
  }
  if (rowHasSLO(o)) {
    w.key("slo");
    textBack(w, worstSLO(*slos));
  }
  if (slos) {
    w.key("slos");
    writeSlosBack(w, *slos);
  }
  if ((c && c->kind == "ci") || o.Class == "Organisation") {
    w.key("workItems");
    writeRows(w, tx, workItemsOf(tx, o, caller), caller);
  }
  w.endObject();
}

}  // namespace pelkar

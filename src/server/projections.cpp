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

Json rowsOf(const Tx& tx, const std::vector<const Obj*>& objs, const Perm& caller) {
  Json out = Json::array();
  for (const Obj* x : objs) {
    if (caller.CanRead(*x)) out.push_back(lite(tx, *x, &caller));
  }
  return orNull(std::move(out));
}

void addWorkItemParts(const Tx& tx, const Obj& o, const Perm& caller,
                      const std::vector<SLOInst>& slos, Json& out) {
  out["slos"] = slosJson(slos);

  Json acts = Json::array();
  for (const Obj* a : activities(tx, o)) {
    if (!caller.CanRead(*a)) continue;
    Json row = lite(tx, *a, &caller);
    auto rv = a->P.find("reviewers");
    row["p"]["reviewers"] = rv == a->P.end() ? Json(nullptr) : rv->second;
    acts.push_back(std::move(row));
  }
  out["activityList"] = orNull(std::move(acts));

  if (o.Class == "Problem") {
    out["dependents"] = rowsOf(tx, tx.Referrers("Incident", "problem", o.ID), caller);
  } else if (o.Class == "Incident") {
    out["dependents"] = rowsOf(tx, tx.Referrers("Incident", "parent", o.ID), caller);
  } else {
    out["dependents"] = nullptr;
  }

  Json back = Json::array();
  for (const Obj* x : tx.AllReferrers("relatedItems", o.ID)) {
    if (x->Deleted || x->ID == o.ID || !workOrActivityKind(classByName(x->Class))) continue;
    if (!caller.CanRead(*x)) continue;
    // A list that names the item twice refers back twice.
    for (const std::string& id : x->Rel.find("relatedItems")->second) {
      if (id == o.ID) back.push_back(RelRef{x->ID, displayName(x), x->Class}.toJson());
    }
  }
  out["relatedBack"] = orNull(std::move(back));
}

void addConfigItemParts(const Tx& tx, const Obj& o, const Perm& caller, Json& out) {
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
  Json rows = Json::array();
  for (const Obj* x : found) rows.push_back(lite(tx, *x, &caller));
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
  if (o.Class == "WindowsComputer") {
    std::vector<const Obj*> mine;
    for (const Obj* a : tx.Referrers("Alert", "computer", o.ID)) {
      if (a->R1("computer") == o.ID) mine.push_back(a);
    }
    out["alerts"] = rowsOf(tx, mine, caller);
  }
  if (o.Class == "User") {
    auto it = tx.D().Secrets.find("pw:" + o.ID);
    out["hasPassword"] = it != tx.D().Secrets.end() && !it->second.empty();
  }
  return out;
}

}  // namespace pelkar

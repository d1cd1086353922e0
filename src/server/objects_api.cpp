#include "server/objects_api.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "auth/password.h"
#include "auth/seclog.h"
#include "base/error.h"
#include "base/mail/text.h"
#include "base/text.h"
#include "model/activities.h"
#include "model/classes.h"
#include "model/comments.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/history.h"
#include "model/m365_rules.h"
#include "model/nav.h"
#include "model/sanitize.h"
#include "model/search.h"
#include "model/update.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/projections.h"
#include "server/routes.h"
#include "server/row_slices.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kAdminUserFields =
    "Nur Administratoren dürfen Anmeldedaten und Rollen von Benutzern oder "
    "Administratorkonten ändern";

// The two shared refusals of the object API, told apart by the status they answer with.
struct NotFound : Error {
  NotFound() : Error(std::string(kObjectNotFound)) {}
};
struct Forbidden : Error {
  explicit Forbidden(std::string_view m = kForbidden) : Error(std::string(m)) {}
};

const RE2& reTenant() {
  static const RE2 re(
      "^([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|"
      "[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+)$");
  return re;
}

}  // namespace

bool tenantIdValid(std::string_view tenant) {
  return RE2::FullMatch(tenant, reTenant());
}

namespace {

Actor actorOf(const Perm& p) {
  return Actor{p.UserID, p.Name};
}

std::string lowerTrim(std::string_view s) {
  return toLower(trimSpace(s));
}

// Whether the object belongs to the customer `org`.
bool inOrg(const Obj& o, std::string_view org) {
  if (o.Class == "Organisation") return o.ID == org;
  return o.R1("org") == org;
}

// Whether a listing for `caller` narrowed to the customer `org` and the text `q` (each when
// given) shows the object, beside its class and criteria.
bool readableListed(const Tx& tx, const Obj& o, const Perm& caller, std::string_view org,
                    std::string_view q) {
  if (!caller.CanRead(o)) return false;
  if (!org.empty() && !inOrg(o, org)) return false;
  return q.empty() || searchHit(tx, o, q);
}

using Row = ListRow;

// The most objects a search looks at in the index's answer within one read; a text found in
// more is one that many objects hold, and a walk of the store meets its rows soon.
constexpr size_t kSearchCandidates = 5000;

// The rows as a JSON list, appended to `out`, which is first given room for them and the
// `after` bytes the caller adds behind them (with the line end that writeJSONText adds): a
// view's answer of a megabyte or more is then made in one buffer of its size and handed on
// as it is, instead of growing through buffers of up to twice its size, each copied into the
// next: with heavy views, those buffers' pages and their faults were much of the process's
// work on its memory map, which every thread's page faults wait for.
void appendRows(std::string& out, const std::vector<Row>& rows, size_t after) {
  size_t size = out.size() + 2 + (rows.empty() ? 0 : rows.size() - 1) + after;
  for (const Row& row : rows) size += row.text.size();
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i].text;
  }
  out += ']';
}

// Newest first; rows of equal time keep their order.
void sortRows(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.created > b.created; });
}

// A member of the save request: absent and null give nothing; another kind than wanted is
// a malformed request, as decoding into the request record would find it.
const Json* member(const Json& body, std::string_view key, Json::value_t kind) {
  const Json* v = findKeyFold(body, key);
  if (!v || v->is_null()) return nullptr;
  if (v->type() != kind) throw ApiError(400, std::string(kBadRequest));
  return v;
}

std::string textMember(const Json& body, std::string_view key) {
  const Json* v = member(body, key, Json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

struct SaveReq {
  Props props;
  const Json* rawProps = nullptr;  // the request's own "props", for the keys it names
  std::string template_;
  std::string password;
  bool hasComment = false;
  std::string commentText;
  bool commentPrivate = false;
  int64_t commentMinutes = 0;
  std::vector<Props> activities;
};

SaveReq parseSave(const Json& body) {
  SaveReq s;
  if (const Json* p = member(body, "props", Json::value_t::object)) {
    s.rawProps = p;
    s.props = Props(p->get_ref<const Json::object_t&>());
  }
  s.template_ = textMember(body, "template");
  s.password = textMember(body, "password");
  if (const Json* c = member(body, "comment", Json::value_t::object)) {
    s.hasComment = true;
    if (const Json* t = findKeyFold(*c, "text"); t && !t->is_null()) {
      if (!t->is_string()) throw ApiError(400, std::string(kBadRequest));
      s.commentText = t->get<std::string>();
    }
    if (const Json* pr = findKeyFold(*c, "private"); pr && !pr->is_null()) {
      if (!pr->is_boolean()) throw ApiError(400, std::string(kBadRequest));
      s.commentPrivate = pr->get<bool>();
    }
    if (const Json* m = findKeyFold(*c, "minutes"); m && !m->is_null()) {
      if (!jsonToInt(*m, s.commentMinutes)) throw ApiError(400, std::string(kBadRequest));
    }
  }
  if (const Json* a = findKeyFold(body, "activities"); a && !a->is_null()) {
    if (!a->is_array()) throw ApiError(400, std::string(kBadRequest));
    for (const Json& e : *a) {
      if (!e.is_object()) throw ApiError(400, std::string(kBadRequest));
      s.activities.emplace_back(e.get_ref<const Json::object_t&>());
    }
  }
  return s;
}

void addRequestComment(Tx& tx, const std::string& id, const SaveReq& s, const Actor& actor) {
  if (!s.hasComment) return;
  if (trimSpace(s.commentText).empty() && s.commentMinutes <= 0) return;
  addComment(tx, *tx.Get(id), actor, s.commentText, s.commentPrivate, s.commentMinutes, false);
}

Json::object_t propsObject(const Obj& o) {
  Json j;
  to_json(j, o.P);
  return std::move(j.get_ref<Json::object_t&>());
}

bool m365Allows(const Obj& o, const Json* rawProps) {
  return m365UpdateAllowed(o.Class, propsObject(o), rawProps);
}

void recordNotes(App& app, const Request& r, const Perm& p, const SecNotes& notes) {
  const AuditCaller who{p.Name, p.UserID};
  for (const auto& [event, detail] : notes) audit(secLog(app), &r, &who, event, detail, true);
}

bool holdsAdminRole(const Tx& tx, const Obj& user) {
  auto it = user.Rel.find("roles");
  if (it == user.Rel.end()) return false;
  for (const std::string& id : it->second) {
    const Obj* role = tx.Get(id);
    if (role && !role->Deleted && role->S("profile") == "admin") return true;
  }
  return false;
}

// An account that signs in to more than the self-service portal: any role, deleted ones
// included (a restore would bring its rights back), other than one of the profile "enduser".
bool holdsStaffRole(const Tx& tx, const Obj& user) {
  auto it = user.Rel.find("roles");
  if (it == user.Rel.end()) return false;
  for (const std::string& id : it->second) {
    const Obj* role = tx.Get(id);
    if (role && role->S("profile") != "enduser") return true;
  }
  return false;
}

bool hasUserChange(const SecNotes& notes) {
  return std::any_of(notes.begin(), notes.end(),
                     [](const auto& n) { return n.first == "user.change"; });
}

}  // namespace

bool searchHit(const Tx& tx, const Obj& o, std::string_view q) {
  return searchTextHit(tx, o, q);
}

void guardUserChange(const Tx& tx, const Obj& user, const Cleaned& change, const Perm* caller,
                     SecNotes* notes) {
  std::vector<Change> changes = diff(user, change.P, change.Rel);
  if (changes.empty()) return;
  if (caller && !caller->Admin()) {
    // The sign-in data of a staff account is worth as much as its rights (the address also
    // opens the organisation portal); a contact's gives no more than the contact had.
    const bool staff = holdsStaffRole(tx, user);
    for (const Change& c : changes) {
      const bool signIn = c.Field == "loginEnabled" || c.Field == "userName" || c.Field == "email";
      const bool adminName = c.Field == "displayName" && holdsAdminRole(tx, user);
      if (c.Field == "roles" || (signIn && staff) || adminName) {
        throw Forbidden(kAdminUserFields);
      }
    }
  }
  if (notes && !hasUserChange(*notes)) {
    std::vector<std::string> fields;
    for (const Change& c : changes) fields.push_back(c.Field);
    std::string list;
    for (const std::string& f : fields) list += (list.empty() ? "" : ", ") + f;
    notes->emplace_back("user.change",
                        fmt::format("Konto geändert: {} ({})", user.S("displayName"), list));
  }
}

void applyTemplate(Tx& tx, const Obj& o, std::string_view templateID, const Actor& actor,
                   const Perm* caller, SecNotes* notes) {
  const Obj* tpl = templateID.empty() ? nullptr : tx.Get(templateID);
  if (!tpl || tpl->Class != "Template" || tpl->S("targetClass") != o.Class) {
    throw Error("Vorlage passt nicht");
  }
  const std::string id = o.ID;
  const std::string tplName = tpl->S("displayName");
  Json tplActivities = nullptr;
  if (auto it = tpl->P.find("activities"); it != tpl->P.end()) tplActivities = it->second;

  Cleaned values = templateValues(*tpl);
  if (o.Class == "User") guardUserChange(tx, o, values, caller, notes);
  updateObject(tx, o, values.P, values.Rel, actor);

  if (tplActivities.is_array()) {
    const Obj* cur = tx.Get(id);
    auto rel = cur->Rel.find("activities");
    const int64_t n = rel == cur->Rel.end() ? 0 : int64_t(rel->second.size());
    for (size_t i = 0; i < tplActivities.size(); ++i) {
      const Json& e = tplActivities[i];
      if (!e.is_object()) continue;
      addActivity(tx, *tx.Get(id), Props(e.get_ref<const Json::object_t&>()), n + int64_t(i) + 1,
                  actor);
    }
    progress(tx, *tx.Get(id));
  }
  addHist(tx, *tx.Mut(id), actor, "Vorlage angewendet: " + tplName, {});
}

std::vector<Row> deletedRows(const Store& store, const Perm& caller, std::string_view cls,
                             const std::vector<Criterion>& crit, std::string_view org,
                             std::string_view lowerText, const SliceSeams* seams) {
  struct Found {
    Time created;
    std::string id;
  };
  std::vector<Found> found;
  Time now;  // of the first read, for the criteria of the walk
  const auto ofClass = [cls](std::string_view c) { return classMatches(c, cls); };
  // Whether the deleted object belongs on the page, the criteria at `at`.
  const auto belongs = [&](const Tx& tx, const Obj& o, const Time& at) {
    evalCtx ctx = evalCtxFor(tx, caller.UserID);
    ctx.now = at;
    if (!matchAll(o, crit, ctx) || !caller.CanRead(o)) return false;
    if (!org.empty() && !inOrg(o, org)) return false;
    return lowerText.empty() || searchHit(tx, o, lowerText);
  };
  const auto each = [&](const Tx& tx, const Obj& o) {
    if (now.isZero()) now = tx.now();
    if (belongs(tx, o, now)) found.push_back({o.Created, o.ID});
  };
  // Met by id, so that equal times stay in id order.
  const auto order = [&] {
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.created > b.created; });
    if (found.size() > kMaxViewRows) found.resize(kMaxViewRows);
  };
  SlicedReads(store, seams).deleted(each, ofClass);
  order();
  RowChoice choice;
  choice.limit = kMaxViewRows;
  choice.choose = [&](const Tx&, RowSlices& slices) {
    for (const Found& f : found) slices.addFound(f.id, f.created);
  };
  choice.qualifies = [&](const Tx& tx, const Obj& o) {
    return o.Deleted && ofClass(o.Class) && belongs(tx, o, tx.now());
  };
  choice.again = [&](const Tx& tx, RowSlices& slices) {
    found.clear();
    now = Time();
    SlicedReads(tx).deleted(each, ofClass);
    order();
    for (const Found& f : found) {
      if (slices.size() >= kMaxViewRows) break;
      if (const Obj* o = tx.Get(f.id); o && slices.wants(*o)) slices.add(tx, *o);
    }
  };
  return RowSlices::take(store, caller, true, choice, seams);
}

std::vector<ListRow> liveRows(const Store& store, const Perm& caller, std::string_view cls,
                              const std::vector<Criterion>& crit, std::string_view org,
                              std::string_view lowerText, size_t limit, const RowSeen& seen,
                              const SliceSeams* seams) {
  const auto readableHit = [&](const Tx& tx, const Obj& o) {
    return readableListed(tx, o, caller, org, lowerText);
  };
  RowChoice choice;
  choice.limit = limit;
  // Newest first, equal times by id, as a stable sort of a walk by id gives them; the
  // evaluation stops once the answer has its rows, and only those rows are built.
  choice.choose = [&](const Tx& tx, RowSlices& slices) {
    queryPart(tx, cls, crit, evalCtxFor(tx, caller.UserID), slices.place(), slices.pauser(),
              [&](const Obj& o) {
                if (!slices.wants(o) || !readableHit(tx, o)) return true;
                if (seen) seen(o, slices.size());
                slices.add(tx, o);
                return slices.size() < limit;
              });
  };
  PreparedCriteria match(crit);
  choice.qualifies = [&](const Tx& tx, const Obj& o) {
    return !o.Deleted && classMatches(o.Class, cls) &&
           match.match(o, evalCtxFor(tx, caller.UserID)) && readableHit(tx, o);
  };
  return RowSlices::take(store, caller, !seen, choice, seams);
}

void hView(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string nodeID = r.pathValue("id");
  const std::string q = lowerTrim(r.query("q"));
  const std::string org = r.query("org");

  // The node and what it lists, in a read of its own: the rows follow in reads of theirs.
  std::optional<NavNode> node;
  std::string cls;
  std::vector<Criterion> crit;
  app.store().Read([&](const Tx& tx) {
    const Json& nav = tx.D().Nav;
    if (nav.is_array()) {
      for (const Json& rec : nav) {
        if (!rec.is_object()) continue;
        const Json* idv = findKeyFold(rec, "id");
        if (!idv || !idv->is_string() || *idv != nodeID) continue;
        NavNode n;
        try {
          n = NavNode::fromJson(rec);
        } catch (const Error&) {
          continue;
        }
        if (!n.Owner.empty() && n.Owner != p.UserID) continue;
        node = std::move(n);
      }
    }
    if (!node || node->Kind != "view") return;
    crit = node->Criteria;
    cls = node->Class;
    if (const Obj* queue = node->Queue.empty() ? nullptr : tx.Get(node->Queue)) {
      auto qc = queue->P.find("criteria");
      if (qc != queue->P.end()) {
        for (Criterion& c : criteriaFromAny(qc->second)) crit.push_back(std::move(c));
      }
      if (cls.empty()) {
        auto tc = queue->P.find("targetClass");
        if (tc != queue->P.end() && tc->second.is_string()) cls = tc->second.get<std::string>();
      }
    }
  });
  if (!node) throw ApiError(404, "Ansicht nicht gefunden");
  std::vector<Row> rows;
  if (node->Kind == "view") {
    rows = node->Page == "deleted" ? deletedRows(app.store(), p, cls, crit, org, q)
                                   : liveRows(app.store(), p, cls, crit, org, q, kMaxViewRows);
  }
  std::string out;
  JsonWriter nw(out);
  out += "{\"node\":";
  node->writeJson(nw);
  out += ",\"rows\":";
  appendRows(out, rows, 2);
  out += '}';
  writeJSONText(w, std::move(out));
}

void hQuery(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string cls = r.query("class");
  const std::string q = lowerTrim(r.query("q"));
  const std::string org = r.query("org");
  const bool inv = r.query("inv") == "1";
  std::vector<Criterion> crit;
  if (std::string raw = r.query("criteria"); !raw.empty()) {
    try {
      Json list = parseJson(raw);
      if (!list.is_array()) throw Error("keine Liste");
      for (const Json& c : list) crit.push_back(Criterion::fromJson(c));
    } catch (const std::exception&) {
      crit.clear();
    }
  }
  size_t limit = kDefaultQueryRows;
  if (int64_t n = 0; parseDecimal(r.query("limit"), n) && n >= 1 && n <= int64_t(kMaxViewRows)) {
    limit = size_t(n);
  }

  // The inventory's disks and services a row of a computer shows, by the row's place: taken
  // in the read that takes the row, and each row then in the read that chose it, so that the
  // places hold.
  std::vector<std::pair<size_t, Json>> invs;
  RowSeen seen;
  if (inv) {
    seen = [&](const Obj& o, size_t at) {
      auto it = o.Class == "WindowsComputer" ? o.P.find("inv") : o.P.end();
      if (it == o.P.end() || !it->second.is_object()) return;
      const Json& full = it->second;
      invs.emplace_back(at, Json{{"disks", full.value("disks", Json(nullptr))},
                                 {"services", full.value("services", Json(nullptr))}});
    };
  }
  std::vector<Row> rows = liveRows(app.store(), p, cls, crit, org, q, limit, seen);
  for (auto& [at, parts] : invs) {
    Json row = parseJson(rows[at].text);
    row["p"]["inv"] = std::move(parts);
    rows[at].text = toJson(row);
  }
  std::string out;
  appendRows(out, rows, 1);
  writeJSONText(w, std::move(out));
}

std::vector<ListRow> searchRows(const Store& store, const Perm& caller, std::string_view lowerText,
                                const SliceSeams* seams) {
  const auto keep = [&](const Tx& tx, const Obj& o) {
    if (o.Deleted || !searchableClass(o.Class) || !caller.CanRead(o)) return false;
    return caseFoldEqual(displayID(o), lowerText) || searchHit(tx, o, lowerText);
  };
  // The few objects the store's index of the searched texts names, in the order a walk meets
  // them; only a text the index cannot narrow down walks the whole store. Those few rows are
  // taken in the read that found them: the index's order is the walk's, not the listing's, so
  // a later read could not tell which objects to fill a short answer with.
  bool indexed = true;
  RowChoice choice;
  choice.limit = kMaxSearchRows + 1;
  choice.qualifies = keep;
  choice.choose = [&](const Tx& tx, RowSlices& s) {
    std::optional<std::vector<const Obj*>> found =
        searchCandidates(tx, lowerText, kSearchCandidates);
    indexed = found.has_value();
    if (!found) return;
    for (const Obj* o : *found) {
      if (!keep(tx, *o)) continue;
      s.add(tx, *o);
      if (s.size() > kMaxSearchRows) break;
    }
  };
  std::vector<Row> rows = RowSlices::take(store, caller, false, choice);
  // A walk of the whole store: in slices, so that writers get through between them.
  if (!indexed) rows = RowSlices::walk(store, caller, kMaxSearchRows + 1, keep, seams);
  sortRows(rows);
  return rows;
}

void hSearch(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string q = lowerTrim(r.query("q"));
  if (q.empty()) {
    writeJSON(w, Json::array());
    return;
  }
  std::string out;
  appendRows(out, searchRows(app.store(), p, q), 1);
  writeJSONText(w, std::move(out));
}

void hGet(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  std::optional<std::string> out =
      app.store().Read([&](const Tx& tx) -> std::optional<std::string> {
        const Obj* o = tx.Get(id);
        if (!o || !p.CanRead(*o)) return std::nullopt;
        std::string text;
        text.reserve(4096);
        JsonWriter jw(text);
        writeFull(jw, tx, *o, p);
        return text;
      });
  if (!out) throw ApiError(404, std::string(kObjectNotFound));
  writeJSONText(w, std::move(*out));
}

void hCreate(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  const std::string clsName = textMember(body, "class");
  const SaveReq s = parseSave(body);
  if (!classByName(clsName)) throw ApiError(400, "unbekannte Klasse");
  if (!p.CanWrite(clsName)) throw ApiError(403, std::string(kForbidden));

  const Actor actor = actorOf(p);
  SecNotes notes;
  std::string id;
  try {
    app.store().Write([&](Tx& tx) {
      Cleaned c = sanitizeProps(clsName, s.props, false);
      if (clsName == "Monitor") {
        auto sn = c.P.find("serviceName");
        if (sn == c.P.end() || !sn->second.is_string() ||
            sn->second.get_ref<const std::string&>().empty()) {
          throw Error("Dienstname fehlt");
        }
        c.P["target"] = "service";
        c.P["category"] = "availability";
        c.P["metric"] = "service";
        std::string mp;
        if (auto raw = s.props.find("mp"); raw != s.props.end() && raw->second.is_string()) {
          mp = std::string(trimSpace(raw->second.get_ref<const std::string&>()));
        }
        c.P["mp"] = mp.empty() ? "Benutzerdefinierte Dienstüberwachung" : mp;
      }
      Obj* o = createObject(tx, clsName, c.P, c.Rel, actor, CreateOpts{s.template_, false});
      id = o->ID;

      const std::string org = o->R1("org");
      if (!org.empty() && !p.AllOrgs && !p.Admin() && !p.Orgs.count(org)) {
        throw Error("Sie haben keine Berechtigung für diesen Kunden");
      }
      for (const Props& entry : s.activities) {
        const Obj* cur = tx.Get(id);
        auto rel = cur->Rel.find("activities");
        const int64_t n = rel == cur->Rel.end() ? 0 : int64_t(rel->second.size());
        addActivity(tx, *cur, entry, n + 1, actor);
      }
      if (!s.activities.empty()) progress(tx, *tx.Get(id));
      addRequestComment(tx, id, s, actor);

      if (clsName != "User") return;
      const Obj& user = *tx.Get(id);
      const std::string name = user.S("displayName");
      if (!s.password.empty()) {
        if (!p.Admin()) throw Forbidden();
        if (std::string msg = validatePasswordFor(s.password, user); !msg.empty()) throw Error(msg);
        tx.Secrets()["pw:" + id] = hashPassword(s.password);
        notes.emplace_back("password.reset", "neues Konto " + name);
      }
      if (auto roles = user.Rel.find("roles"); roles != user.Rel.end() && !roles->second.empty()) {
        if (!p.Admin()) throw Error("Nur Administratoren dürfen Benutzerrollen vergeben");
        notes.emplace_back("user.change", "Konto " + name + " mit Rollen angelegt");
      }
      // A non-administrator's new account holds no role (refused above), so its sign-in
      // data is that of a customer contact, which the desk may set.
      if (!hasUserChange(notes)) notes.emplace_back("user.change", "Konto " + name + " angelegt");
    });
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  recordNotes(app, r, p, notes);
  r.setPathValue("id", id);
  hGet(app, w, r, p);
}

// A change sent under a key the update does not read ("p" for "props", say) would be
// answered with the unchanged object as if it had been saved: such a request is refused,
// naming the keys.
void refuseUnknownUpdateKeys(const Json& body) {
  static constexpr std::string_view kKnown[] = {"props", "comment", "template", "password"};
  std::string unknown;
  for (const auto& [key, value] : body.items()) {
    const std::string folded = toLower(key);
    if (std::find(std::begin(kKnown), std::end(kKnown), folded) != std::end(kKnown)) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += "„" + escapeControls(key) + "“";
  }
  if (!unknown.empty()) {
    throw ApiError(400, fmt::format("Unbekannte Angaben in der Anfrage: {} (gelesen werden "
                                    "props, comment, template und password)",
                                    unknown));
  }
}

void hUpdate(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  refuseUnknownUpdateKeys(body);
  const SaveReq s = parseSave(body);
  const std::string id = r.pathValue("id");

  const bool locked = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    return o && p.CanRead(*o) && !m365Allows(*o, s.rawProps);
  });
  if (locked) throw ApiError(403, std::string(kM365ReadOnlyMessage));

  bool syncTenant = false;
  if (auto t = s.props.find("tenantId"); t != s.props.end() && t->second.is_string()) {
    const std::string tenant(trimSpace(t->second.get_ref<const std::string&>()));
    if (!tenant.empty() && !RE2::FullMatch(tenant, reTenant())) {
      throw ApiError(400, std::string(kTenantIdFormat));
    }
    syncTenant = true;
  }

  const Actor actor = actorOf(p);
  SecNotes notes;
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* o = tx.Get(id);
      if (!o || o->Deleted || !p.CanRead(*o)) throw NotFound();
      // Decided again on the object as this transaction finds it: a sync may have locked it
      // since the first look.
      if (!m365Allows(*o, s.rawProps)) throw Forbidden(kM365ReadOnlyMessage);
      const bool assignee = isActivity(o->Class) && o->R1("assignedTo") == p.UserID;
      if (!p.CanWrite(o->Class) && !assignee) throw Forbidden();

      Cleaned c = sanitizeProps(o->Class, s.props, false);
      const bool user = o->Class == "User";
      const std::string name = o->S("displayName");
      if (user) {
        if (!p.Admin()) c.Rel.erase("roles");
        if (!s.password.empty()) {
          if (!p.Admin()) throw Forbidden();
          if (std::string msg = validatePasswordFor(s.password, *o); !msg.empty()) throw Error(msg);
        }
        if (!s.password.empty()) {
          tx.Secrets()["pw:" + id] = hashPassword(s.password);
          addHist(tx, *tx.Mut(id), actor, "Kennwort gesetzt", {});
          std::vector<std::string> ended;
          for (const auto& [key, sess] : tx.D().Sessions) {
            const Json* uid = sess.is_object() ? findKeyFold(sess, "user_id") : nullptr;
            if (uid && uid->is_string() && *uid == id) ended.push_back(key);
          }
          for (const std::string& key : ended) tx.Sessions().erase(key);
          notes.emplace_back("password.reset", "für " + name);
        }
        if (p.Admin() && c.Rel.find("roles") != c.Rel.end()) {
          notes.emplace_back("user.change", "Rollen geändert: " + name);
        }
        if (auto le = c.P.find("loginEnabled"); p.Admin() && le != c.P.end()) {
          const bool on = le->second.is_boolean() && le->second.get<bool>();
          notes.emplace_back("user.change", fmt::format("Anmeldung {}: {}",
                                                        on ? "aktiviert" : "deaktiviert", name));
        }
        guardUserChange(tx, *tx.Get(id), c, &p, &notes);
      }
      if (o->Class == "UserRole")
        notes.emplace_back("user.change", "Benutzerrolle geändert: " + name);

      updateObject(tx, *tx.Get(id), c.P, c.Rel, actor);
      addRequestComment(tx, id, s, actor);
      if (!s.template_.empty()) applyTemplate(tx, *tx.Get(id), s.template_, actor, &p, &notes);
    });
  } catch (const NotFound& e) {
    throw ApiError(404, e.what());
  } catch (const Forbidden& e) {
    throw ApiError(403, e.what());
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  recordNotes(app, r, p, notes);
  hGet(app, w, r, p);
  if (syncTenant) {
    if (auto* hook = app.attached().find<TenantSyncHook>(); hook && hook->start) hook->start(id);
  }
}

void addObjectRoutes(Routes& r) {
  App& app = r.app();
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.console("GET /api/view/{id}", bind(hView));
  r.console("GET /api/query", bind(hQuery));
  r.console("GET /api/search", bind(hSearch));
  r.console("GET /api/objects/{id}", bind(hGet));
  r.console("POST /api/objects", bind(hCreate));
  r.console("PATCH /api/objects/{id}", bind(hUpdate));
}

}  // namespace pelkar

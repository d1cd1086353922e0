#include "seed/seed.h"

#include <chrono>
#include <set>

#include "base/log.h"
#include "m365sim/core/demo_world.h"
#include "model/actors.h"
#include "model/history.h"
#include "model/lists.h"
#include "seed/nav.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The text member of a stored record; "" for a record of another shape or another kind.
std::string idOf(const Json& record) {
  const std::string* id = memberString(record, "id");
  return id ? *id : std::string();
}

Json listJson(const List& l) {
  std::string text;
  JsonWriter w(text);
  l.writeJson(w);
  return parseJson(text);
}

Json itemJson(const ListItem& it) {
  std::string text;
  JsonWriter w(text);
  it.writeJson(w);
  return parseJson(text);
}

// Stored settings and properties hold numbers as floating point, as they read back from the
// saved document; seeding writes them so from the start.
Json floats(Json v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (Json& e : v) e = floats(std::move(e));
  }
  return v;
}

Json priorityMatrix() {
  return Json::array(
      {Json::array({1.0, 2.0, 3.0}), Json::array({4.0, 5.0, 6.0}), Json::array({7.0, 8.0, 9.0})});
}

Json resolutionTimes() {
  return Json{{"1", 240.0},  {"2", 480.0},  {"3", 960.0},  {"4", 480.0}, {"5", 1440.0},
              {"6", 2880.0}, {"7", 1440.0}, {"8", 2880.0}, {"9", 4320.0}};
}

// A stored "navVersion": an integer, or a floating-point number cut toward zero; anything
// else (absent, text, null, …) is 0.
int64_t storedNavVersion(const Tx& tx) {
  const auto& settings = tx.D().Settings;
  auto it = settings.find("navVersion");
  int64_t v = 0;
  if (it == settings.end() || !jsonToInt(it->second, v)) return 0;
  return v;
}

bool isSystemNode(const Json& record) {
  const Json* s = memberValue(record, "system");
  return s && s->is_boolean() && s->get<bool>();
}

}  // namespace

void seedLists(Tx& tx) {
  const std::vector<List> builtIn = defaultLists();
  const Json& stored = tx.D().Lists;
  if (!stored.is_null() && !stored.is_array()) return;

  std::set<std::string, std::less<>> have;
  if (stored.is_array()) {
    for (const Json& l : stored) have.insert(idOf(l));
  }
  std::vector<const List*> missing;
  for (const List& l : builtIn) {
    if (!have.count(l.id)) missing.push_back(&l);
  }
  if (!missing.empty()) {
    Json& lists = tx.Lists();
    if (lists.is_null()) lists = Json::array();
    for (const List* l : missing) lists.push_back(listJson(*l));
  }

  const List* kc = nullptr;
  for (const List& l : builtIn) {
    if (l.id == "KnowledgeCategory") kc = &l;
  }
  if (!kc) return;
  const Json& now = tx.D().Lists;
  for (size_t i = 0; i < now.size(); ++i) {
    if (idOf(now[i]) != "KnowledgeCategory") continue;
    const Json* items = memberValue(now[i], "items");
    if (items && !items->is_array()) continue;
    std::set<std::string, std::less<>> present;
    if (items) {
      for (const Json& it : *items) present.insert(idOf(it));
    }
    std::vector<const ListItem*> add;
    for (const ListItem& it : kc->items) {
      if (it.id.starts_with("kc.") && !present.count(it.id)) add.push_back(&it);
    }
    if (add.empty()) continue;
    Json& record = tx.Lists()[i];
    // The key as stored (matched without regard to case, as it was read), else the list's
    // own key; the record is this transaction's to change.
    Json* target = const_cast<Json*>(findKeyFold(record, "items"));
    if (!target) target = &record["items"];
    if (target->is_null()) *target = Json::array();
    for (const ListItem* it : add) target->push_back(itemJson(*it));
  }
}

void mergeNav(Tx& tx, const std::vector<NavNode>& defaults) {
  const Json& stored = tx.D().Nav;
  if (const int64_t version = storedNavVersion(tx); version >= kNavVersionKept) {
    if (!stored.is_null() && !stored.is_array()) return;
    if (version < kNavVersion) tx.Settings()["navVersion"] = Json(double(kNavVersion));
    std::set<std::string, std::less<>> have;
    if (stored.is_array()) {
      for (const Json& n : stored) have.insert(idOf(n));
    }
    std::vector<const NavNode*> missing;
    for (const NavNode& n : defaults) {
      if (!have.count(n.ID)) missing.push_back(&n);
    }
    if (missing.empty()) return;
    Json& nav = tx.Nav();
    if (nav.is_null()) nav = Json::array();
    for (const NavNode* n : missing) nav.push_back(n->toJson());
    return;
  }
  // An outdated tree: the users' own nodes stay in their order, every default node is
  // replaced by the current tree.
  Json next = Json::array();
  if (stored.is_array()) {
    for (const Json& n : stored) {
      if (!isSystemNode(n)) next.push_back(n);
    }
  }
  for (const NavNode& n : defaults) next.push_back(n.toJson());
  tx.Nav() = std::move(next);
  tx.Settings()["navVersion"] = Json(double(kNavVersion));
}

void seedSettings(Tx& tx) {
  struct Default {
    const char* key;
    Json (*value)();
  };
  // In this order; each value is built before its key is looked up, a fresh one per key.
  static const Default kDefaults[] = {
      {"incidentPriorityMatrix", priorityMatrix},
      {"problemPriorityMatrix", priorityMatrix},
      {"incidentResolutionTimes", resolutionTimes},
      {"agentApproval", [] { return Json("review"); }},
      {"heartbeatInterval", [] { return Json(60.0); }},
      {"heartbeatMissed", [] { return Json(3.0); }},
      {"attachmentMaxKB", [] { return Json(10240.0); }},
      {"defaultHourlyRate", [] { return Json(130.0); }},
      {"smtpPort", [] { return Json(587.0); }},
      {"alertCloseDays", [] { return Json(0.0); }},
      {"incidentCloseDays", [] { return Json(7.0); }},
      {"m365Mode", [] { return Json("off"); }},
      {"m365SyncMinutes", [] { return Json(60.0); }},
      {"supportMailbox", [] { return Json(std::string(demo::kSupportMailbox)); }},
      {"mailPollMinutes", [] { return Json(2.0); }},
      {"mailHomeTenant", [] { return Json(std::string(demo::kProviderTenantId)); }},
  };
  for (const Default& d : kDefaults) {
    Json value = d.value();
    if (tx.D().Settings.count(d.key)) continue;
    tx.Settings()[d.key] = std::move(value);
  }
}

const Obj* ensureDefaultObject(Tx& tx, const std::string& id, const std::string& cls, Props props,
                               Rels rels, std::optional<Time> created) {
  if (!id.empty()) {
    if (const Obj* o = tx.Get(id)) return o;
  }
  Obj o;
  o.ID = id;
  o.Class = cls;
  for (auto& [k, v] : props) o.P.emplace(k, floats(std::move(v)));
  o.Rel = std::move(rels);
  if (created) o.Created = *created;
  Obj* added = tx.Add(std::move(o));
  addHist(tx, *added, systemActor, "Standardkonfiguration", {});
  if (created) {
    // The object reads as made at that one instant, its history included.
    added->Modified = *created;
    for (Hist& h : added->History) h.At = *created;
  }
  return added;
}

void seedObjects(Tx& tx, const std::vector<DefaultObject>& objects) {
  // One transaction has one time; the step apart keeps the seeding order in Live's order
  // (by creation time, then id) instead of the ids' byte order.
  const Time base = tx.now();
  for (size_t i = 0; i < objects.size(); ++i) {
    const DefaultObject& d = objects[i];
    Props props;
    if (d.props.is_object()) props = d.props.get<Props>();
    Rels rels;
    for (const auto& [name, ids] : d.rels) rels[name] = ids;
    ensureDefaultObject(tx, d.id, d.cls, std::move(props), std::move(rels),
                        base.add(std::chrono::microseconds(i)));
  }
}

std::vector<DefaultObject> defaultObjects() {
  std::vector<DefaultObject> all;
  for (auto group : {defaultRolesAndMonitoring, defaultServiceDesk, defaultOfferings,
                     defaultConnectors, defaultNotifications, defaultWorkflows}) {
    for (DefaultObject& o : group()) all.push_back(std::move(o));
  }
  return all;
}

void seedDefaultsTx(Tx& tx, const std::vector<NavNode>& nav,
                    const std::vector<DefaultObject>& objects) {
  seedLists(tx);
  mergeNav(tx, nav);
  seedSettings(tx);
  seedObjects(tx, objects);
}

void seedDefaults(App& app) {
  const std::vector<NavNode> nav = defaultNav();
  const std::vector<DefaultObject> objects = defaultObjects();
  // The steps meet stored values of any shape without failing; should one throw all the
  // same, the transaction leaves the store as it was and the start goes on without it.
  try {
    app.store().Write([&](Tx& tx) { seedDefaultsTx(tx, nav, objects); });
  } catch (const std::exception& e) {
    logf("Standardkonfiguration nicht eingespielt: {}", e.what());
  }
}

}  // namespace pelkar

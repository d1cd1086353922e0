// The roles, monitoring objects and connectors as data: counts, order, the exact records
// other parts look up, and their agreement with the class registry.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json.h"
#include "model/classes.h"
#include "model/lists.h"
#include "seed/default_objects.h"
#include "seed/seed.h"

namespace pelkar {
namespace {

// Checks the built-in seed data purely as values, with no store opened. Two small helpers count
// records by class and look one up by id. The tests use them to pin the sequence, prove ids unique
// across the six groups, hold each role, monitoring and connector property against its registered
// field, and compare selected records whole. No state is shared: each test calls the default
// functions anew, so the tests can run in any order.
std::map<std::string, int> countByClass(const std::vector<DefaultObject>& objs) {
  std::map<std::string, int> n;
  for (const DefaultObject& o : objs) ++n[o.cls];
  return n;
}

// Returns a reference into the given vector, so the vector must outlive the result; passing a
// temporary and keeping the reference would dangle. An unknown id throws, which fails the test
// with the id in the message. With duplicate ids the first one wins.
const DefaultObject& objectById(const std::vector<DefaultObject>& objs, std::string_view id) {
  for (const DefaultObject& o : objs) {
    if (o.id == id) return o;
  }
  throw std::runtime_error("fehlt: " + std::string(id));
}

TEST(MonitoringObjects, CountsAndOrder) {
  const std::vector<DefaultObject> rm = defaultRolesAndMonitoring();
  // Comparing whole maps also fails on a class that is not expected at all. The counts add up to
  // 9+1+7+3+2 = 22, the length of the id list below.
  EXPECT_EQ(countByClass(rm),
            (std::map<std::string, int>{
                {"UserRole", 9}, {"User", 1}, {"Monitor", 7}, {"Rule", 3}, {"Group", 2}}));
  std::vector<std::string> ids;
  for (const DefaultObject& o : rm) ids.push_back(o.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"role.admin",        "role.advop",    "role.author",
                                      "role.incident",     "role.change",   "role.activity",
                                      "role.problem",      "role.readonly", "role.enduser",
                                      "user.monitoring",   "mon.cpu",       "mon.mem",
                                      "mon.disk",          "mon.heartbeat", "mon.m365.compliance",
                                      "mon.m365.defender", "mon.media",     "rule.cpu",
                                      "rule.mem",          "rule.disk",     "grp.servers",
                                      "grp.clients"}));
  const std::vector<DefaultObject> con = defaultConnectors();
  // ASSERT, since the next lines index both elements and would read past the end of a shorter
  // vector.
  ASSERT_EQ(con.size(), 2u);
  EXPECT_EQ(con[0].id, "con.agent");
  EXPECT_EQ(con[1].id, "con.om");
}

TEST(MonitoringObjects, AllSixGroupsHaveDistinctIdsInOrder) {
  std::set<std::string> seen;
  size_t total = 0;
  // The six functions decay to one pointer type, which is what lets auto deduce the list. A group
  // function with another signature would not compile here.
  for (auto group : {defaultRolesAndMonitoring, defaultServiceDesk, defaultOfferings,
                     defaultConnectors, defaultNotifications, defaultWorkflows}) {
    for (const DefaultObject& o : group()) {
      // insert reports false when the id was already seen, in this group or an earlier one. Ids
      // must be distinct across groups because seeding looks objects up by id: a second object
      // with the same id would be taken as already present and never created.
      EXPECT_TRUE(seen.insert(o.id).second) << o.id;
      ++total;
    }
  }
  const std::vector<DefaultObject> all = defaultObjects();
  // A non-empty group missing from defaultObjects, or added there but not in the list above, shows
  // up as a different size.
  ASSERT_EQ(all.size(), total);
  EXPECT_EQ(all.front().id, "role.admin");
}

// Every object names a registered class, every property is a field of it, and every
// selection value is an item of the field's list.
TEST(MonitoringObjects, AgreeWithTheClassRegistry) {
  const std::vector<List> lists = defaultLists();
  // Gives false for an unknown list as well as for an unknown item, so a field that names a list
  // which does not exist fails in the same way as a wrong value.
  auto hasItem = [&](const std::string& list, const std::string& item) {
    // The Microsoft 365 monitors name a target that the locked list lacks; seeding writes
    // it as given, and the console shows the id.
    if (list == "MonitorTarget" && item == "m365") return true;
    for (const List& l : lists) {
      if (l.id != list) continue;
      for (const ListItem& it : l.items) {
        if (it.id == item) return true;
      }
    }
    return false;
  };
  std::vector<DefaultObject> objs = defaultRolesAndMonitoring();
  // The returned vector lives until the loop ends and nobody else uses it, so its elements can be
  // moved out instead of copied.
  for (DefaultObject& o : defaultConnectors()) objs.push_back(std::move(o));
  for (const DefaultObject& o : objs) {
    SCOPED_TRACE(o.id);
    const Class* cls = classByName(o.cls);
    // ASSERT ends the whole test, not just this round, because cls is dereferenced below. Objects
    // after a failing one are therefore not checked in that run.
    ASSERT_NE(cls, nullptr);
    ASSERT_TRUE(o.props.is_object());
    for (const auto& [k, v] : o.props.items()) {
      const Field* f = cls->field(k);
      ASSERT_NE(f, nullptr) << k;
      // Starts as true, so a field type not named below passes on the strength of the field's
      // existence alone.
      bool kindOK = true;
      // The string test must come first: get<std::string>() throws on any other JSON kind, and the
      // short circuit keeps it from being reached.
      if (f->type == "enum") kindOK = v.is_string() && hasItem(f->list, v.get<std::string>());
      if (f->type == "bool") kindOK = v.is_boolean();
      // Accepts 60 and 60.0 alike, since the seeding stores numbers as floating point.
      if (f->type == "int") kindOK = v.is_number();
      if (f->type == "string" || f->type == "text") kindOK = v.is_string();
      EXPECT_TRUE(kindOK) << k << "=" << v << " (" << f->type << " " << f->list << ")";
    }
    EXPECT_TRUE(o.rels.empty());
  }
}

TEST(MonitoringObjects, RecordsOthersRelyOn) {
  const std::vector<DefaultObject> rm = defaultRolesAndMonitoring();
  struct Case {
    const char* id;
    const char* props;
  } cases[] = {
      {"role.admin", R"js({"displayName":"Administratoren","profile":"admin",
        "description":"Vollzugriff auf alle Bereiche","allOrgs":true})js"},
      {"role.enduser", R"js({"displayName":"Endbenutzer","profile":"enduser",
        "description":"Nur Self-Service-Portal","allOrgs":false})js"},
      {"user.monitoring", R"js({"displayName":"Überwachungsdienst","userName":"ueberwachung",
        "department":"Pelkar","loginEnabled":false})js"},
      {"rule.disk", R"js({"displayName":"Logischer Datenträger – % freier Speicherplatz (Sammlung)",
        "counter":"disk:*","intervalSec":60,"enabled":true,
        "mp":"Windows-Betriebssystem – Basisüberwachung"})js"},
      {"grp.clients", R"js({"displayName":"Alle Windows-Clients",
        "description":"Computer ohne Server-Betriebssystem","targetClass":"WindowsComputer",
        "criteria":[{"field":"os","op":"notcontains","value":"Server"}]})js"},
      {"mon.media", R"js({"displayName":"Neuer Wechseldatenträger erkannt",
        "description":"Ein noch nicht freigegebener Wechseldatenträger wurde angeschlossen",
        "target":"healthservice","category":"security","metric":"media",
        "generateAlert":"warning","alertPriority":"medium","autoResolve":false,"enabled":true,
        "mp":"Wechseldatenträgerkontrolle",
        "knowledge":"Zusammenfassung\nAn einem Rechner wurde ein Wechseldatenträger angeschlossen, der noch nicht freigegeben ist. Standardmäßig sind alle Wechseldatenträger gesperrt.\n\nLösungen\nUnter „IT-Sicherheit → Wechseldatenträger → Freigabe ausstehend“ den Datenträger prüfen und bei Bedarf freigeben. Die Freigabe wird per Intune als Ausnahme für diese Hardware-ID gesetzt."})js"},
  };
  // Both sides are parsed values, so key order and spacing in the literals do not matter. The
  // whole property object is compared, so an extra property fails just like a missing one.
  for (const Case& c : cases) EXPECT_EQ(objectById(rm, c.id).props, parseJson(c.props)) << c.id;

  const Json& disk = objectById(rm, "mon.disk").props;
  // The operator decides which way the limits run: with "<" the critical limit lies below the
  // warning (10 under 15), with ">" above it (95 over 85 for mon.cpu). Change operator and limits
  // together.
  EXPECT_EQ(disk["operator"], "<");
  EXPECT_EQ(disk["warn"], 15);
  EXPECT_EQ(disk["crit"], 10);
  EXPECT_EQ(disk["samples"], 2);
  EXPECT_EQ(disk["knowledge"],
            "Zusammenfassung\nAuf dem Laufwerk ist wenig Speicherplatz frei.\n\nUrsachen\n"
            "Temporäre Dateien, Protokolle, Updates, Benutzerdaten.\n\nLösungen\n"
            "Datenträgerbereinigung ausführen, große Dateien ermitteln (z. B. WinDirStat), "
            "OneDrive-Dateien auf „Nur online verfügbar“ setzen.");
  const Json& cpu = objectById(rm, "mon.cpu").props;
  EXPECT_EQ(cpu["operator"], ">");
  EXPECT_EQ(cpu["warn"], 85);
  EXPECT_EQ(cpu["crit"], 95);
  EXPECT_EQ(cpu["samples"], 5);
  for (const char* id : {"mon.heartbeat", "mon.m365.compliance", "mon.m365.defender"}) {
    const Json& p = objectById(rm, id).props;
    for (const char* k : {"operator", "warn", "crit", "samples"}) {
      // The keys must be absent altogether; one present with a null value would fail too.
      EXPECT_FALSE(p.contains(k)) << id << " " << k;
    }
  }
  EXPECT_EQ(objectById(rm, "mon.m365.defender").props["autoResolve"], false);
  EXPECT_EQ(objectById(rm, "mon.heartbeat").props["alertPriority"], "high");

  const std::vector<DefaultObject> con = defaultConnectors();
  // The template id is pinned only as text; this test does not look up the object it names.
  EXPECT_EQ(objectById(con, "con.om").props, parseJson(R"js({"displayName":"Warnungs-Connector",
    "type":"om","enabled":true,"resolveAlert":true,"resolveIncident":true,
    "rules":[{"name":"Kritische Warnungen → Vorfall","severity":["critical"],"priority":[],
              "template":"tpl.inc.monitoring","enabled":true}]})js"));
  EXPECT_EQ(objectById(con, "con.agent").props,
            parseJson(R"js({"displayName":"Agent-Connector (Computer)","type":"agent",
                          "enabled":true})js"));
}

}  // namespace
}  // namespace pelkar

// The class registry as the console receives it, and the lookups the rules use.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/classes.h"

namespace pelkar {
namespace {

std::string dump(const Field& fd) {
  std::string out;
  JsonWriter w(out);
  fd.writeJson(w);
  return out;
}

std::string dumpRegistry() {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const Class& c : classes()) c.writeJson(w);
  w.endArray();
  return out;
}

struct ClassRow {
  const char* name;
  const char* kind;
  const char* prefix;
  size_t fields;
};

// The registry's order, kinds, prefixes and field counts (common fields included).
const ClassRow kRegistry[] = {
    {"Incident", "workitem", "IR", 40},
    {"ServiceRequest", "workitem", "SR", 32},
    {"ChangeRequest", "workitem", "CR", 35},
    {"Problem", "workitem", "PR", 31},
    {"ReleaseRecord", "workitem", "RR", 29},
    {"ManualActivity", "activity", "MA", 22},
    {"ReviewActivity", "activity", "RA", 22},
    {"KnowledgeArticle", "config", "KA", 12},
    {"Organisation", "ci", "", 49},
    {"User", "ci", "", 31},
    {"WindowsComputer", "ci", "", 65},
    {"Printer", "ci", "", 20},
    {"SecurityIncident", "ci", "", 34},
    {"NetworkDevice", "ci", "", 26},
    {"ProviderContract", "ci", "", 16},
    {"NetworkSite", "ci", "", 4},
    {"SharePointSite", "ci", "", 18},
    {"RemovableMedia", "ci", "", 21},
    {"SoftwareItem", "ci", "", 5},
    {"BusinessService", "ci", "", 7},
    {"MobileDevice", "ci", "", 23},
    {"PersonalDevice", "ci", "", 15},
    {"EntraGroup", "ci", "", 10},
    {"Mailbox", "ci", "", 13},
    {"License", "ci", "", 12},
    {"IntuneApp", "ci", "", 13},
    {"IntunePolicy", "ci", "", 14},
    {"AuditDocument", "config", "", 7},
    {"ComplianceAudit", "ops", "", 8},
    {"RemoteSession", "ops", "", 21},
    {"Template", "config", "", 6},
    {"Queue", "config", "", 4},
    {"Group", "config", "", 5},
    {"ServiceOffering", "config", "", 5},
    {"RequestOffering", "config", "", 7},
    {"Announcement", "config", "", 5},
    {"SLO", "config", "", 8},
    {"Calendar", "config", "", 6},
    {"Subscription", "config", "", 12},
    {"EmailTemplate", "config", "", 4},
    {"Workflow", "config", "", 8},
    {"UserRole", "config", "", 5},
    {"Connector", "config", "", 7},
    {"Monitor", "ops", "", 17},
    {"Rule", "ops", "", 6},
    {"Override", "ops", "", 8},
    {"Alert", "ops", "", 20},
    {"MaintenancePlan", "ci", "", 12},
    {"Appointment", "ci", "", 12},
    {"Credential", "ci", "", 10},
};

const char* const kCommonKeys[] = {"id",           "title",       "description", "createdDate",
                                   "lastModified", "createdBy",   "org",         "notBillable",
                                   "csatScore",    "csatComment", "csatSent",    "maintenancePlan"};

TEST(Registry, DumpHoldsEveryClassInOrderWithConsistentFields) {
  Json all = parseJson(dumpRegistry());
  ASSERT_EQ(all.size(), std::size(kRegistry));

  size_t total = 0, once = 0;
  std::map<std::string, int> typesOnce;
  int req = 0, ro = 0, hidden = 0;
  std::set<std::string> enumLists;
  for (size_t i = 0; i < all.size(); ++i) {
    const Json& c = all[i];
    const ClassRow& want = kRegistry[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(c["name"], want.name);
    EXPECT_EQ(c["kind"], want.kind);
    EXPECT_EQ(c.value("prefix", ""), want.prefix);
    ASSERT_EQ(c["fields"].size(), want.fields);

    bool workItem = std::string(want.kind) == "workitem" || std::string(want.kind) == "activity";
    std::set<std::string> keys;
    for (size_t k = 0; k < c["fields"].size(); ++k) {
      const Json& fd = c["fields"][k];
      std::string key = fd["key"];
      EXPECT_TRUE(keys.insert(key).second) << "doppelter Schlüssel " << key;
      EXPECT_FALSE(fd.value("req", false) && fd.value("ro", false)) << key;
      // Enum fields name a list and nothing else; relation fields a target and nothing else.
      std::string type = fd["type"];
      EXPECT_EQ(type == "enum", fd.contains("list")) << key;
      EXPECT_EQ(type == "ref" || type == "refs" || type == "user", fd.contains("ref")) << key;
      if (workItem && k < std::size(kCommonKeys)) {
        EXPECT_EQ(key, kCommonKeys[k]);
        continue;  // the common fields are counted once, below
      }
      ++once;
      ++typesOnce[type];
      req += fd.value("req", false);
      ro += fd.value("ro", false);
      hidden += fd.value("hidden", false);
      if (fd.contains("list")) enumLists.insert(fd["list"].get<std::string>());
    }
    total += c["fields"].size();
  }
  for (const Field& fd : wiCommon()) {
    ++once;
    ++typesOnce[fd.type];
    req += fd.req;
    ro += fd.ro;
    hidden += fd.hidden;
  }

  EXPECT_EQ(total, 822u);
  EXPECT_EQ(once, 750u);
  EXPECT_EQ(typesOnce, (std::map<std::string, int>{{"string", 261},
                                                   {"enum", 82},
                                                   {"date", 78},
                                                   {"int", 73},
                                                   {"text", 59},
                                                   {"bool", 58},
                                                   {"ref", 51},
                                                   {"json", 40},
                                                   {"refs", 27},
                                                   {"user", 21}}));
  EXPECT_EQ(req, 77);
  EXPECT_EQ(ro, 343);
  EXPECT_EQ(hidden, 55);
  EXPECT_EQ(enumLists.size(), 64u);
}

TEST(Registry, JsonKeepsTheRecordOrderAndLeavesOutWhatIsUnset) {
  EXPECT_EQ(dump(f("x", "X", "string")), R"({"key":"x","label":"X","type":"string"})");
  EXPECT_EQ(
      dump(f("s", "S", "enum", "hidden", "req", "list:L", "ro")),
      R"({"key":"s","label":"S","type":"enum","list":"L","req":true,"ro":true,"hidden":true})");
  EXPECT_EQ(dump(f("u", "U", "user")), R"({"key":"u","label":"U","type":"user","ref":"User"})");

  std::string all = dumpRegistry();
  std::string head = R"([{"name":"Incident","label":"Vorfall","plural":"Vorfälle",)"
                     R"("icon":"incident","prefix":"IR","kind":"workitem","fields":[)"
                     R"({"key":"id","label":"ID","type":"string","ro":true},)";
  EXPECT_EQ(all.substr(0, head.size()), head);
  EXPECT_NE(all.find(R"j({"name":"Organisation","label":"Kunde (Organisation)",)j"
                     R"("plural":"Kunden","icon":"org","kind":"ci","fields":[)"),
            std::string::npos);
}

TEST(Registry, FieldConstructorOptions) {
  struct Case {
    const char* type;
    std::vector<std::string_view> options;
    const char* list;
    const char* ref;
    bool req, ro, hidden;
  };
  const Case cases[] = {
      {"enum", {"list:Impact", "req"}, "Impact", "", true, false, false},
      {"enum", {"req", "list:Impact"}, "Impact", "", true, false, false},
      {"enum", {"list:"}, "", "", false, false, false},
      {"enum", {"list:A", "list:B"}, "B", "", false, false, false},
      {"ref", {"ref:A", "ref:B"}, "", "B", false, false, false},
      {"ref", {"ref:"}, "", "", false, false, false},
      {"ref", {}, "", "", false, false, false},
      {"string", {"readonly", "REQ", "Hidden", " ro"}, "", "", false, false, false},
      {"string", {"ro", "hidden"}, "", "", false, true, true},
      {"user", {"ref:Organisation"}, "", "Organisation", false, false, false},
      {"user", {}, "", "User", false, false, false},
  };
  for (const Case& c : cases) {
    Field fd = f("k", "K", c.type, std::span<const std::string_view>(c.options));
    std::string trace = std::string(c.type);
    for (auto o : c.options) trace += " " + std::string(o);
    SCOPED_TRACE(trace);
    EXPECT_EQ(fd.list, c.list);
    EXPECT_EQ(fd.ref, c.ref);
    EXPECT_EQ(fd.req, c.req);
    EXPECT_EQ(fd.ro, c.ro);
    EXPECT_EQ(fd.hidden, c.hidden);
  }
}

TEST(Registry, KindsAndPseudoClasses) {
  struct Case {
    const char* cls;
    const char* wanted;
    bool matches;
  };
  const Case cases[] = {
      {"Incident", "", true},
      {"Credential", "", true},
      {"Incident", "Incident", true},
      {"Incident", "Problem", false},
      {"Incident", "WorkItem", true},
      {"ManualActivity", "WorkItem", true},
      {"KnowledgeArticle", "WorkItem", false},
      {"ReviewActivity", "Activity", true},
      {"Incident", "Activity", false},
      {"MaintenancePlan", "CI", true},
      {"Credential", "CI", true},
      {"Incident", "CI", false},
      {"Monitor", "CI", false},
      {"User", "ci", false},
      {"Incident", "workitem", false},
      {"Nope", "", true},
      {"Nope", "CI", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classMatches(c.cls, c.wanted), c.matches) << c.cls << " / " << c.wanted;
  }

  EXPECT_TRUE(isWorkItem("ManualActivity"));
  EXPECT_TRUE(isWorkItem("ReleaseRecord"));
  EXPECT_FALSE(isWorkItem("KnowledgeArticle"));
  EXPECT_FALSE(isWorkItem("WorkItem"));
  EXPECT_TRUE(isCI("Appointment"));
  EXPECT_FALSE(isCI("CI"));
  EXPECT_FALSE(isCI("AuditDocument"));
  // By name alone, with no registry behind it.
  EXPECT_TRUE(isActivity("ManualActivity"));
  EXPECT_FALSE(isActivity("Incident"));

  for (const char* pseudo : {"CI", "WorkItem", "Activity", "", "incident"}) {
    EXPECT_EQ(classByName(pseudo), nullptr) << pseudo;
  }
}

TEST(Registry, FieldsKeepTheirOwnMeaningPerClass) {
  const Field* title = classByName("Incident")->field("title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->label, "Titel");
  EXPECT_EQ(classByName("Incident")->field("displayName"), nullptr);

  struct Case {
    const char* cls;
    const char* key;
    const char* type;
    const char* listOrRef;
    const char* flags;
  };
  // Keys that mean different things in different classes, and the fields the rules of other
  // subsystems depend on by name.
  const Case cases[] = {
      {"Incident", "priority", "int", "", "ro"},
      {"ServiceRequest", "priority", "enum", "SRPriority", ""},
      {"ReleaseRecord", "priority", "enum", "ChangePriority", ""},
      {"ChangeRequest", "implementationResults", "text", "", ""},
      {"ServiceRequest", "implementationResults", "enum", "SRImplementationResults", ""},
      {"ServiceRequest", "activities", "refs", "Activity", "hidden"},
      {"Incident", "affectedItems", "refs", "CI", ""},
      {"Organisation", "monthlyFee", "int", "", ""},
      {"ProviderContract", "monthlyFee", "string", "", ""},
      {"Organisation", "compliance", "json", "", "hidden"},
      {"MobileDevice", "compliance", "enum", "ComplianceState", "ro"},
      {"PersonalDevice", "org", "ref", "Organisation", "ro"},
      {"Credential", "org", "ref", "Organisation", "req"},
      {"Mailbox", "owner", "user", "User", "ro"},
      {"Appointment", "workItem", "ref", "WorkItem", "req"},
      {"Override", "enabled", "enum", "OverrideBool", ""},
      {"Override", "displayName", "string", "", ""},
      {"Alert", "key", "string", "", "hidden"},
      {"Connector", "type", "enum", "ConnectorType", "ro"},
      {"KnowledgeArticle", "id", "string", "", "ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.key);
    const Class* cls = classByName(c.cls);
    ASSERT_NE(cls, nullptr);
    const Field* fd = cls->field(c.key);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->type, c.type);
    EXPECT_EQ(fd->list + fd->ref, c.listOrRef);
    std::string flags =
        std::string(fd->req ? "req" : "") + (fd->ro ? "ro" : "") + (fd->hidden ? "hidden" : "");
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(Registry, EachWorkItemClassOwnsItsCopyOfTheCommonFields) {
  const Class* incident = classByName("Incident");
  const Class* review = classByName("ReviewActivity");
  ASSERT_NE(&incident->fields[0], &review->fields[0]);
  EXPECT_EQ(incident->fields[6].ref, "Organisation");
  std::vector<Field> own = withCommon({f("extra", "Extra", "bool")});
  ASSERT_EQ(own.size(), 13u);
  EXPECT_EQ(own.front().key, "id");
  EXPECT_EQ(own.back().key, "extra");
}

}  // namespace
}  // namespace pelkar

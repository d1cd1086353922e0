// The default service-desk objects: their order, their fit to the class registry and the
// selection lists, and that the work-item rules read their structured values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/classes.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/lists.h"
#include "model/sanitize.h"
#include "model/slo.h"
#include "model/status.h"
#include "seed/default_objects.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// One factory of default objects together with the exact ids and classes it must return, in order.
// The name only labels failures.
struct Group {
  const char* name;
  std::vector<DefaultObject> (*make)();
  std::vector<std::pair<std::string, std::string>> expected;  // id, class
};

// The table is built once, on the first call, and then shared. all() walks it too, so a group
// added here is also covered by the tests that check each object, while the total in the order
// test has to be raised by hand.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"service desk",
       defaultServiceDesk,
       {{"cal.business", "Calendar"},    {"cal.247", "Calendar"},
        {"q.inc.high", "Queue"},         {"q.inc.std", "Queue"},
        {"q.inc.all", "Queue"},          {"q.sr.all", "Queue"},
        {"slo.inc.high", "SLO"},         {"slo.inc.std", "SLO"},
        {"slo.inc.resp", "SLO"},         {"slo.sr", "SLO"},
        {"tpl.inc.default", "Template"}, {"tpl.inc.monitoring", "Template"},
        {"tpl.inc.portal", "Template"},  {"tpl.inc.password", "Template"},
        {"tpl.inc.printer", "Template"}, {"tpl.sr.newuser", "Template"},
        {"tpl.sr.software", "Template"}, {"tpl.sr.access", "Template"},
        {"tpl.sr.hardware", "Template"}, {"tpl.cr.standard", "Template"},
        {"tpl.cr.patch", "Template"},    {"tpl.pr.default", "Template"},
        {"tpl.rr.default", "Template"}}},
      {"offerings",
       defaultOfferings,
       {{"so.support", "ServiceOffering"},
        {"so.workplace", "ServiceOffering"},
        {"ro.incident", "RequestOffering"},
        {"ro.password", "RequestOffering"},
        {"ro.newuser", "RequestOffering"},
        {"ro.software", "RequestOffering"},
        {"ro.access", "RequestOffering"},
        {"ro.hardware", "RequestOffering"}}},
      {"notifications",
       defaultNotifications,
       {{"mail.assigned", "EmailTemplate"},
        {"mail.resolved", "EmailTemplate"},
        {"mail.review", "EmailTemplate"},
        {"mail.alert", "EmailTemplate"},
        {"sub.assigned", "Subscription"},
        {"sub.resolved", "Subscription"},
        {"sub.review", "Subscription"},
        {"sub.alert", "Subscription"}}},
      {"workflows", defaultWorkflows, {{"wf.mail", "Workflow"}}},
  };
  return g;
}

// Joins the groups in table order. Each factory returns its vector by value, so the objects can be
// moved out of that temporary and the next call still gets a full set.
std::vector<DefaultObject> all() {
  std::vector<DefaultObject> out;
  for (const Group& g : groups()) {
    for (DefaultObject& o : g.make()) out.push_back(std::move(o));
  }
  return out;
}

// Linear search that returns a reference into `objs`, so the vector has to outlive the result; the
// tests keep it in a local. An unknown id throws with its name, so callers need no null check.
const DefaultObject& byID(const std::vector<DefaultObject>& objs, std::string_view id) {
  for (const DefaultObject& o : objs) {
    if (o.id == id) return o;
  }
  throw Error("missing default object " + std::string(id));
}

// Depth-first search: an item matches at any level of the tree, not just at the top.
bool itemIn(const std::vector<ListItem>& items, std::string_view id) {
  for (const ListItem& it : items) {
    if (it.id == id || itemIn(it.children, id)) return true;
  }
  return false;
}

bool listExists(std::string_view listID) {
  for (const List& l : defaultLists()) {
    if (l.id == listID) return true;
  }
  return false;
}

// False for an unknown list as well as for an unknown item, so an enum field that names a list
// which does not exist fails the same check.
bool listHas(std::string_view listID, std::string_view item) {
  for (const List& l : defaultLists()) {
    if (l.id == listID && itemIn(l.items, item)) return true;
  }
  return false;
}

// Checks one value against the registry's field: its JSON kind, and for enum fields that
// the value is an item of the field's list. Numbers are stored as floating point.
void expectFits(const Field& f, const Json& v, const std::string& where) {
  // Adds the object and key, such as "slo.sr.warningMinutes", to each failure below, because the
  // checks themselves do not say which value they looked at.
  SCOPED_TRACE(where + "." + f.key);
  if (f.type == "string" || f.type == "text") {
    EXPECT_TRUE(v.is_string());
  } else if (f.type == "bool") {
    EXPECT_TRUE(v.is_boolean());
  } else if (f.type == "int") {
    // The JSON kind is checked here, not just the number: an integer 1080 would fail where 1080.0
    // passes.
    EXPECT_TRUE(v.is_number_float());
  } else if (f.type == "enum") {
    // A fatal check, since reading a non-string as std::string on the next line would throw. It
    // leaves this helper only; the calling test goes on.
    ASSERT_TRUE(v.is_string());
    EXPECT_TRUE(listHas(f.list, v.get<std::string>()))
        << v.get<std::string>() << " is no item of " << f.list;
  } else if (f.type == "json") {
    EXPECT_TRUE(v.is_array() || v.is_object());
  } else {
    // Reached by "ref" and "refs" fields, whose ids belong in `rels` and not in `props`, and by
    // any field type not handled above.
    ADD_FAILURE() << "a " << f.type << " field belongs into the relations";
  }
}

// Every key of `values` is a field of class `cls` and fits it.
void expectFieldsOf(std::string_view cls, const Json& values, const std::string& where) {
  const Class* c = classByName(cls);
  // The fatal checks here return from the helper but do not stop the caller, so a caller that goes
  // on to use the class needs its own null check.
  ASSERT_NE(c, nullptr) << where << ": unknown class " << cls;
  ASSERT_TRUE(values.is_object()) << where;
  for (const auto& [key, v] : values.items()) {
    const Field* f = c->field(key);
    if (!f) {
      ADD_FAILURE() << where << ": " << key << " is no field of " << cls;
      // Goes on to the next key, so one run reports all the unknown keys of an object.
      continue;
    }
    expectFits(*f, v, where);
  }
}

TEST(ServiceDeskObjects, GroupsHoldTheirObjectsInOrder) {
  // Kept outside the group loop, so an id used in two different groups is found as well as one
  // repeated within a group.
  std::set<std::string> seen;
  for (const Group& g : groups()) {
    SCOPED_TRACE(g.name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const DefaultObject& o : g.make()) {
      got.emplace_back(o.id, o.cls);
      EXPECT_TRUE(seen.insert(o.id).second) << "duplicate id " << o.id;
    }
    // Compares vectors, so a changed order fails even when the same objects are present.
    EXPECT_EQ(got, g.expected);
  }
  // 40 distinct ids in total. A duplicate is held once in the set and would make this number too
  // small.
  EXPECT_EQ(seen.size(), 23u + 8u + 8u + 1u);
}

TEST(ServiceDeskObjects, PropertiesAndRelationsFitTheRegistry) {
  const std::vector<DefaultObject> objs = all();
  for (const DefaultObject& o : objs) {
    expectFieldsOf(o.cls, o.props, o.id);
    const Class* c = classByName(o.cls);
    // expectFieldsOf has already reported the unknown class; this only avoids using the null
    // pointer.
    if (!c) continue;
    for (const auto& [rel, ids] : o.rels) {
      SCOPED_TRACE(o.id + "." + rel);
      const Field* f = c->field(rel);
      ASSERT_NE(f, nullptr) << "no field";
      EXPECT_TRUE(f->type == "ref" || f->type == "refs");
      // Exactly one target is expected even where the field is of type "refs" and could hold
      // several. It also guards the ids[0] below.
      ASSERT_EQ(ids.size(), 1u);
      // Every target is one of these defaults, of the class the field refers to.
      EXPECT_EQ(byID(objs, ids[0]).cls, f->ref);
    }
    // A required field must be set, or an administrator could not save the object unchanged.
    for (const Field& f : c->fields) {
      if (!f.req) continue;
      // Presence of the key is what counts, either among the properties or among the relations;
      // the value itself is not looked at.
      const bool set =
          o.props.contains(f.key) || std::any_of(o.rels.begin(), o.rels.end(),
                                                 [&](const auto& r) { return r.first == f.key; });
      EXPECT_TRUE(set) << o.id << " lacks the required " << f.key;
    }
  }
}

TEST(ServiceDeskObjects, CriteriaReadAsTheRulesReadThem) {
  const std::vector<DefaultObject> objs = all();
  // An empty `want` means that the object has no "criteria" key at all, not that it holds an empty
  // array. The two incident queues split the priorities without gap or overlap: 3 still goes to
  // q.inc.high, 4 is the first for q.inc.std. Values are compared as strings, hence "3" and not 3.
  struct Case {
    const char* id;
    std::vector<Criterion> want;
  } cases[] = {
      {"q.inc.high", {{"priority", "le", "3"}}},
      {"q.inc.std", {{"priority", "ge", "4"}}},
      {"q.inc.all", {}},
      {"q.sr.all", {}},
      {"sub.assigned", {}},
      {"sub.resolved", {{"status", "eq", "Closed"}, {"resolutionCategory", "ne", "res.cancel"}}},
      {"sub.review", {{"status", "eq", "InProgress"}}},
      {"sub.alert", {{"severity", "eq", "critical"}}},
      {"wf.mail", {{"source", "eq", "src.mail"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DefaultObject& o = byID(objs, c.id);
    if (c.want.empty()) {
      EXPECT_FALSE(o.props.contains("criteria"));
      continue;
    }
    const Json& list = o.props.at("criteria");
    ASSERT_TRUE(list.is_array());
    std::vector<Criterion> got;
    // Parsed with the model's own reader, so a misspelt key in the stored JSON shows up as a wrong
    // criterion below.
    for (const Json& e : list) got.push_back(Criterion::fromJson(e));
    // Fatal, because the loop indexes both vectors with the same i.
    ASSERT_EQ(got.size(), c.want.size());
    const std::string cls = o.props.at("targetClass").get<std::string>();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Field, c.want[i].Field);
      EXPECT_EQ(got[i].Op, c.want[i].Op);
      EXPECT_EQ(got[i].Value, c.want[i].Value);
      // The field is one of the target class, and an enum value one its list offers.
      const Field* f = classByName(cls)->field(got[i].Field);
      ASSERT_NE(f, nullptr) << got[i].Field;
      if (f->type == "enum") {
        EXPECT_TRUE(listHas(f->list, got[i].Value)) << got[i].Value << " not in " << f->list;
      }
    }
  }
  // A trigger field is a field of the subscription's class.
  for (const char* id : {"sub.assigned", "sub.resolved", "sub.review"}) {
    const DefaultObject& o = byID(objs, id);
    const Class* c = classByName(o.props.at("targetClass").get<std::string>());
    ASSERT_NE(c, nullptr) << id;
    // at() throws when the key is missing, so each of these three subscriptions must name both a
    // target class and a changed field.
    EXPECT_NE(c->field(o.props.at("changedField").get<std::string>()), nullptr) << id;
  }
}

TEST(ServiceDeskObjects, TemplatesCleanForTheirClass) {
  // `activities` is the number of activities the template must carry; 0 also covers a template
  // without that key.
  struct Case {
    const char* id;
    size_t activities;
  } cases[] = {
      {"tpl.inc.default", 0},  {"tpl.inc.monitoring", 0}, {"tpl.inc.portal", 0},
      {"tpl.inc.password", 0}, {"tpl.inc.printer", 0},    {"tpl.sr.newuser", 4},
      {"tpl.sr.software", 2},  {"tpl.sr.access", 1},      {"tpl.sr.hardware", 3},
      {"tpl.cr.standard", 3},  {"tpl.cr.patch", 4},       {"tpl.pr.default", 0},
      {"tpl.rr.default", 2},
  };
  const std::vector<DefaultObject> objs = all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DefaultObject& d = byID(objs, c.id);
    const std::string cls = d.props.at("targetClass").get<std::string>();
    // A template creates a work item of its own. Activities are work items too as far as this
    // check goes, so they are ruled out separately.
    EXPECT_TRUE(isWorkItem(cls) && !isActivity(cls)) << cls;
    const Json& values = d.props.at("values");
    expectFieldsOf(cls, values, std::string(c.id) + ".values");

    // The rules drop a whole template whose values do not clean, and read-only fields
    // silently: every value must come through.
    Obj tpl;
    // templateValues takes a stored object, so the default is first put into the form it has in
    // the store, with its properties under P.
    tpl.Class = "Template";
    tpl.P = d.props.get<Props>();
    const Cleaned cleaned = templateValues(tpl);
    // Compares the whole result with the input, so a dropped key fails and so does a value that
    // cleaning has altered.
    EXPECT_EQ(Json(cleaned.P), values);
    EXPECT_TRUE(cleaned.Rel.empty());

    // The fallback to an empty array lets templates without activities pass through the same count
    // and loop.
    const Json acts = d.props.value("activities", Json::array());
    ASSERT_TRUE(acts.is_array());
    EXPECT_EQ(acts.size(), c.activities);
    for (const Json& a : acts) {
      const std::string acls = a.value("class", "");
      ASSERT_TRUE(isActivity(acls)) << acls;
      // Works on a copy. "class" and "reviewers" are taken out because they describe the
      // activity's kind and its voters and are checked on their own; what remains must be ordinary
      // fields of the activity class.
      Props rest = a.get<Props>();
      rest.erase("class");
      rest.erase("reviewers");
      expectFieldsOf(acls, Json(rest), std::string(c.id) + " activity");
      // Only the number of keys is compared, which is enough to notice one that sanitizing
      // dropped.
      EXPECT_EQ(sanitizeProps(acls, rest, false).P.size(), rest.size());
      if (acls == "ReviewActivity") {
        // at() throws if the key is missing, so a review activity must have a reviewers array,
        // though an empty one would pass.
        const Json& reviewers = a.at("reviewers");
        ASSERT_TRUE(reviewers.is_array());
        for (const Json& r : reviewers) {
          EXPECT_TRUE(r.at("user").is_string());
          EXPECT_TRUE(r.at("mustVote").is_boolean());
        }
      } else {
        EXPECT_FALSE(a.contains("reviewers"));
      }
    }
  }
}

// Follows the chain that an answer takes: the offering's first relation leads to a template, the
// template's targetClass to a class, and each prompt's mapTo to a field of that class.
TEST(ServiceDeskObjects, PromptsFeedTheTemplateClass) {
  const std::vector<DefaultObject> objs = all();
  const std::set<std::string> types = {"text", "textarea", "list", "date", "bool"};
  struct Case {
    const char* id;
    size_t prompts;
  } cases[] = {{"ro.incident", 5}, {"ro.password", 2}, {"ro.newuser", 4},
               {"ro.software", 2}, {"ro.access", 2},   {"ro.hardware", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DefaultObject& ro = byID(objs, c.id);
    // Looks at the first relation only, so "template" has to stay at the front of an offering's
    // relations.
    ASSERT_EQ(ro.rels.at(0).first, "template");
    const DefaultObject& tpl = byID(objs, ro.rels.at(0).second.at(0));
    const Class* target = classByName(tpl.props.at("targetClass").get<std::string>());
    ASSERT_NE(target, nullptr);
    const Json& prompts = ro.props.at("prompts");
    ASSERT_EQ(prompts.size(), c.prompts);
    for (const Json& p : prompts) {
      SCOPED_TRACE(p.value("label", ""));
      EXPECT_FALSE(p.value("label", "").empty());
      const std::string type = p.value("type", "");
      EXPECT_TRUE(types.contains(type)) << type;
      // Optional prompts leave the key out; a stored "required": false would fail here.
      if (p.contains("required")) {
        EXPECT_EQ(p.at("required"), true);
      }
      const Field* f = target->field(p.value("mapTo", ""));
      ASSERT_NE(f, nullptr) << "mapTo " << p.value("mapTo", "");
      // A prompt asks for something the user may set, so it must not point at a read-only field.
      EXPECT_FALSE(f->ro);
      if (type == "list") {
        // The answer is an item of the list offered, so it must be the field's own list.
        EXPECT_TRUE(listExists(p.value("list", "")));
        EXPECT_EQ(p.value("list", ""), f->list);
      } else {
        EXPECT_FALSE(p.contains("list"));
      }
    }
  }
  // The last prompt of the incident offering is optional and, like the second, fills the
  // description.
  const Json& inc = byID(objs, "ro.incident").props.at("prompts");
  // Indexes start at zero, so inc[4] is the fifth and last prompt. The count of 5 was asserted in
  // the loop above, which ends the test on a mismatch, so the index is in range here.
  EXPECT_FALSE(inc[4].contains("required"));
  EXPECT_EQ(inc[4]["mapTo"], "description");
  EXPECT_EQ(inc[1]["mapTo"], "description");
}

TEST(ServiceDeskObjects, ExactTexts) {
  const std::vector<DefaultObject> objs = all();
  // `want` is a Json so that texts, numbers and flags fit into one table.
  struct Case {
    const char* id;
    const char* key;
    Json want;
  } cases[] = {
      {"cal.business", "displayName", "Geschäftszeiten (Mo–Fr 8–17 Uhr)"},
      {"cal.business", "holidays",
       "2026-12-24\n2026-12-25\n2026-12-26\n2026-12-31\n2027-01-01\n2027-01-06"},
      {"cal.247", "displayName", "Rund um die Uhr (24×7)"},
      {"slo.inc.std", "targetMinutes", 1080.0},
      {"slo.sr", "warningMinutes", 240.0},
      {"tpl.inc.portal", "description", "Für das Anforderungsangebot „Störung melden“"},
      {"tpl.inc.default", "mp", "Vorfallverwaltung – Konfiguration"},
      {"ro.incident", "instructions",
       "Bitte beschreiben Sie das Problem möglichst genau. Wir melden uns schnellstmöglich."},
      {"mail.assigned", "body",
       "Hallo $AssignedTo$,\n\nder Vorfall $ID$ wurde Ihnen zugewiesen.\n\nKunde: $Customer$\n"
       "Betroffener Benutzer: $AffectedUser$\nPriorität: $Priority$\n\n$Description$"},
      {"mail.review", "body",
       "Hallo,\n\nIhre Freigabe wird benötigt: $Name$.\n\nBitte im Self-Service-Portal unter "
       "„Meine Aktivitäten“ entscheiden: $Link$"},
      {"mail.alert", "subject", "KRITISCH: $Name$"},
      {"sub.resolved", "displayName", "Vorfall gelöst → Benutzer"},
      {"sub.alert", "toAddresses", ""},
      {"sub.alert", "enabled", false},
      {"wf.mail", "displayName", "E-Mail-Vorfälle an 1st Level"},
  };
  for (const Case& c : cases) {
    // A missing key yields null and fails the comparison with its id and key, where at() would
    // throw and end the test. Numbers compare by value here; that they are floating point is left
    // to expectFits.
    EXPECT_EQ(byID(objs, c.id).props.value(c.key, Json()), c.want) << c.id << "." << c.key;
  }
  // Optional texts are left out, not stored empty.
  EXPECT_FALSE(byID(objs, "tpl.inc.printer").props.contains("description"));
  EXPECT_FALSE(byID(objs, "ro.software").props.contains("instructions"));
  EXPECT_FALSE(byID(objs, "cal.247").props.contains("workdays"));
  // Only the on-call subscription starts switched off.
  for (const DefaultObject& o : objs) {
    if (o.props.contains("enabled")) {
      // The right-hand side is the expected flag: false for sub.alert, true for any other object
      // that has the key. Objects without it are skipped.
      EXPECT_EQ(o.props["enabled"], o.id != "sub.alert") << o.id;
    }
  }
}

// A store holding the defaults, for the rules that read them.
class WithDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables must be set before MasterKeys::fromEnvironment() reads them in the next
    // statement. They point into this test's own directory, so no key files of the machine are
    // used.
    setenv("PELKAR_MACHINE_KEY_FILE", dir_.file("keys/machine-key").c_str(), 1);
    setenv("PELKAR_USER_KEY_FILE", dir_.file("keys/user-key").c_str(), 1);
    store_ = OpenStore(DataDir(dir_.file("data"), MasterKeys::fromEnvironment()));
    // The lists go through their own JSON writer and are parsed back, because the transaction
    // holds them as Json and not as List values.
    std::string lists;
    JsonWriter w(lists);
    w.beginArray();
    for (const List& l : defaultLists()) l.writeJson(w);
    w.endArray();
    store_->Write([&](Tx& tx) {
      tx.Lists() = parseJson(lists);
      for (const DefaultObject& d : all()) {
        // The defaults keep their fixed ids, since their relations and the tests refer to them by
        // name.
        Obj o;
        o.ID = d.id;
        o.Class = d.cls;
        o.P = d.props.get<Props>();
        for (const auto& [rel, ids] : d.rels) o.Rel[rel] = ids;
        tx.Add(std::move(o));
      }
      Obj boss;
      boss.Class = "User";
      boss.P = {{"displayName", "Chefin"}};
      // No ID is set on the two users; it is read from the object that Add returns. The manager
      // has to be added first because the user's relation needs that id.
      bossID_ = tx.Add(std::move(boss))->ID;
      Obj u;
      u.Class = "User";
      u.P = {{"displayName", "Ben Nutzer"}};
      u.Rel["manager"] = {bossID_};
      userID_ = tx.Add(std::move(u))->ID;
    });
  }
  void TearDown() override {
    // Closes the store before the key variables go away. The environment belongs to the whole
    // process, so they are unset to keep these paths out of later tests.
    store_.reset();
    unsetenv("PELKAR_MACHINE_KEY_FILE");
    unsetenv("PELKAR_USER_KEY_FILE");
  }

  // Creates through createObject, so that templates and workflows take effect. Title,
  // classification and affected user are fixed; tests vary only the source and the two inputs of
  // the priority.
  Obj* incident(Tx& tx, const char* source, const char* impact, const char* urgency) {
    return createObject(tx, "Incident",
                        {{"title", "Drucker"},
                         {"classification", "cls.print"},
                         {"source", source},
                         {"impact", impact},
                         {"urgency", urgency}},
                        {{"affectedUser", {userID_}}}, tech_);
  }
  // Collects the ids of the objectives that apply to `o` at the transaction's time. Being a set,
  // the result ignores their order. Each instance must also have its target after its start.
  static std::set<std::string> slos(const Tx& tx, const Obj& o) {
    std::set<std::string> out;
    for (const SLOInst& in : sloInstances(tx, o, tx.now())) {
      EXPECT_GT(in.Target, in.Start) << in.SLO;
      out.insert(in.SLO);
    }
    return out;
  }

  // Declared first and so destroyed last, after the store that keeps its files in it.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::string bossID_, userID_;
  Actor tech_{"", "Anna Technik"};
};

TEST_F(WithDefaults, MailIncidentsGetTheStandardTemplate) {
  // Both incidents are created with the same values except for the source, so any difference
  // between them comes from wf.mail, whose criterion is source eq src.mail.
  store_->Write([&](Tx& tx) {
    const Obj* mail = incident(tx, "src.mail", "3", "3");
    // The caller passed cls.print, so this also shows that the template's value replaces one
    // already given. The same holds for impact and urgency, passed as 3 and 3.
    EXPECT_EQ(mail->S("classification"), "cls.other");
    EXPECT_EQ(mail->S("supportGroup"), "tier1");
    EXPECT_EQ(mail->I("priority"), 5);  // impact 2, urgency 2
    const Obj* phone = incident(tx, "src.phone", "3", "3");
    EXPECT_EQ(phone->S("classification"), "cls.print");
    // No support group was passed, and without the mail workflow none is filled in, so tier1 above
    // came from the template.
    EXPECT_EQ(phone->S("supportGroup"), "");
  });
}

TEST_F(WithDefaults, QueuesSortIncidentsIntoTheirObjectives) {
  store_->Write([&](Tx& tx) {
    // The high and standard objectives exclude each other because the queues part at priority 3
    // and 4, while slo.inc.resp is expected for both incidents.
    EXPECT_EQ(slos(tx, *incident(tx, "src.phone", "1", "1")),
              (std::set<std::string>{"slo.inc.high", "slo.inc.resp"}));
    EXPECT_EQ(slos(tx, *incident(tx, "src.phone", "3", "3")),
              (std::set<std::string>{"slo.inc.std", "slo.inc.resp"}));
  });
}

TEST_F(WithDefaults, RequestTemplateBringsItsActivities) {
  store_->Write([&](Tx& tx) {
    CreateOpts opts;
    // The template is chosen by its id here, not by a workflow. The support group and activities
    // checked below are not passed in, so they must come from it.
    opts.Template = "tpl.sr.newuser";
    const Obj* sr = createObject(tx, "ServiceRequest", {{"title", "Neue Kollegin"}},
                                 {{"affectedUser", {userID_}}}, tech_, opts);
    EXPECT_EQ(sr->S("supportGroup"), "tier.m365");
    EXPECT_EQ(slos(tx, *sr), (std::set<std::string>{"slo.sr"}));
    const auto& ids = sr->Rel.at("activities");
    // Guards the indexes up to ids[3]. The order of the ids matters, since the checks below expect
    // the review first and the release stage last.
    ASSERT_EQ(ids.size(), 4u);
    const Obj* review = tx.Get(ids[0]);
    EXPECT_EQ(review->Class, "ReviewActivity");
    EXPECT_EQ(review->S("title"), "Freigabe durch Vorgesetzten");
    EXPECT_EQ(review->S("stage"), "st.approve");
    ASSERT_EQ(review->P.at("reviewers").size(), 1u);
    // bossID_ is only assigned in SetUp, so the template cannot contain it. The reviewer must have
    // been worked out from the affected user, whose "manager" relation points to that id.
    EXPECT_EQ(review->P.at("reviewers")[0]["user"], bossID_);
    EXPECT_EQ(review->P.at("reviewers")[0]["mustVote"], true);
    const Obj* account = tx.Get(ids[1]);
    EXPECT_EQ(account->S("title"), "Benutzerkonto und Microsoft-365-Lizenz anlegen");
    EXPECT_EQ(account->S("area"), "aa.acc");
    EXPECT_EQ(tx.Get(ids[3])->S("stage"), "st.release");
  });
}

// Incidents finish in "Closed"; the resolved-mail subscription has to match that status.
TEST_F(WithDefaults, ResolvedSubscriptionMatchesAClosedIncident) {
  store_->Write([&](Tx& tx) {
    const Obj* inc = incident(tx, "src.phone", "2", "2");
    // Takes the criteria from the stored subscription, so the test follows the default itself and
    // not a copy of it.
    const std::vector<Criterion> cs = criteriaFromAny(tx.Get("sub.resolved")->P.at("criteria"));
    // Checked before the change as well, to show that the later match is due to the closing and
    // not to criteria that match anything.
    EXPECT_FALSE(matchAll(*inc, cs, evalCtxFor(tx)));
    EXPECT_THROW(setStatus(tx, *inc, "Resolved", tech_), Error);
    // The category is needed for the match: "res.fixed" satisfies the second criterion,
    // resolutionCategory ne res.cancel, and "Closed" the first. An incident closed as res.cancel
    // would not match.
    setStatus(tx, *inc, "Closed", tech_, {{"resolutionCategory", "res.fixed"}});
    // Looks the incident up again by id, so the criteria are tested against what the transaction
    // holds after the change.
    EXPECT_TRUE(matchAll(*tx.Get(inc->ID), cs, evalCtxFor(tx)));
  });
}

}  // namespace
}  // namespace pelkar

// Object creation: defaults, numbering, ticket numbers, templates, derived customer, and
// what a failing creation leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "model/agent_key.h"
#include "model/create.h"
#include "model/history.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::errorOf;

class Create : public wi::WorkItemTest {
 protected:
  // Title, affected user and classification: what the console's form asks for.
  Obj* incident(Tx& tx, const std::string& affected, const CreateOpts& opts = {}) {
    return createObject(tx, "Incident", {{"title", "Drucker"}, {"classification", "cls.print"}},
                        {{"affectedUser", {affected}}}, tech, opts);
  }
  const Obj* requestTemplate(Tx& tx, Json activities, Json values = Json::object()) {
    return add(tx, "Template",
               {{"displayName", "T"},
                {"targetClass", "ServiceRequest"},
                {"values", std::move(values)},
                {"activities", std::move(activities)}});
  }
};

TEST_F(Create, NewIncidentGetsDefaultsNumberAndTrails) {
  recordHooks();
  write([&](Tx& tx) {
    const Obj* u = user(tx, "Uwe");
    Obj* o = incident(tx, u->ID);
    EXPECT_EQ(o->Num, 2);
    const Props want{{"status", "Open"},
                     {"source", "src.console"},
                     {"impact", "2"},
                     {"urgency", "2"},
                     {"priority", 5}};
    for (const auto& [k, v] : want) EXPECT_EQ(o->P.at(k), v) << k;
    EXPECT_EQ(o->T("targetResolutionTime"),
              o->Created.truncateToSeconds().add(std::chrono::minutes(1440)));
    EXPECT_EQ(o->CreatedBy, tech.ID);
    EXPECT_EQ(o->R1("createdBy"), tech.ID);
    EXPECT_EQ(wi::histWhats(*o), std::vector<std::string>{"Erstellt"});
    ASSERT_EQ(o->Log.size(), 1u);
    EXPECT_EQ(o->Log[0].Text, "Datensatz erstellt");
    EXPECT_EQ(o->Log[0].Kind, "status");
    EXPECT_EQ(incident(tx, u->ID)->Num, 3);
    EXPECT_EQ(createObject(tx, "KnowledgeArticle", {{"title", "VPN"}}, {}, tech)->Num, 4);
  });
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "created");
  EXPECT_TRUE(calls[0].fields.empty());
}

TEST_F(Create, RequiredFieldsAndUnknownNames) {
  write([&](Tx& tx) {
    EXPECT_EQ(errorOf([&] {
                createObject(tx, "Problem", {{"title", "P"}, {"classification", "pc.x"}}, {}, tech);
              }),
              "Pflichtfeld fehlt: Auswirkung");
    // The refused problem took a number inside this transaction.
    EXPECT_EQ(createObject(tx, "KnowledgeArticle", {{"title", "K"}}, {}, tech)->Num, 3);
    EXPECT_EQ(errorOf([&] { createObject(tx, "Nichts", {}, {}, tech); }), "unbekannte Klasse");
    Actor ghost{"nope", "Geist"};
    const Obj* printer = add(tx, "Printer", {{"displayName", "P"}});
    Actor thing{printer->ID, "Drucker"};
    const Obj* u = user(tx, "Uwe");
    EXPECT_EQ(errorOf([&] {
                createObject(tx, "Incident", {{"title", "x"}}, {{"affectedUser", {u->ID}}}, ghost);
              }),
              "Erstellt von: Objekt nicht gefunden");
    EXPECT_EQ(errorOf([&] {
                createObject(tx, "Incident", {{"title", "x"}}, {{"affectedUser", {u->ID}}}, thing);
              }),
              "Erstellt von: falscher Objekttyp");
    // A class without that field keeps the relation untested.
    EXPECT_EQ(createObject(tx, "Organisation", {{"displayName", "O"}}, {}, ghost)->R1("createdBy"),
              "nope");
  });
}

TEST_F(Create, CasTicketNumbers) {
  const RE2 form(R"(^CAS-\d{5,}-([A-HJ-NP-Z]\d){3}$)");
  struct Case {
    const char* setting;
    bool cas;
  } cases[] = {{"cas", true}, {"CAS", false}, {"", false}};
  for (const Case& c : cases) {
    write([&](Tx& tx) {
      tx.Settings()["ticketFormat"] = c.setting;
      Obj* o = incident(tx, user(tx, "U")->ID);
      EXPECT_EQ(!o->S("ticketNo").empty(), c.cas) << c.setting;
      if (!c.cas) return;
      EXPECT_TRUE(RE2::FullMatch(o->S("ticketNo"), form)) << o->S("ticketNo");
      EXPECT_EQ(o->S("ticketNo").substr(0, 10), fmt::format("CAS-{:05d}-", o->Num));
      EXPECT_EQ(displayID(*o), o->S("ticketNo"));
    });
  }
  EXPECT_EQ(casTicketNo(1234567).substr(0, 12), "CAS-1234567-");
}

TEST_F(Create, TemplatesApplyUnderTheCallersValues) {
  write([&](Tx& tx) {
    const Obj* u = user(tx, "Uwe");
    const Obj* svc = add(tx, "BusinessService", {{"displayName", "Mail"}});
    const Obj* tpl = add(tx, "Template",
                         {{"displayName", "T"},
                          {"targetClass", "Incident"},
                          {"values",
                           {{"title", "Aus Vorlage"},
                            {"description", "Vorlagentext"},
                            {"affectedServices", Json::array({svc->ID})}}}});
    tx.Mut(tpl)->Deleted = true;  // a deleted template still applies
    const Obj* other = add(tx, "Template", {{"targetClass", "Problem"}});
    CreateOpts opts{tpl->ID};
    Obj* o = createObject(tx, "Incident", {{"title", "Eigener Titel"}, {"classification", "c"}},
                          {{"affectedUser", {u->ID}}, {"affectedServices", {}}}, tech, opts);
    EXPECT_EQ(o->S("title"), "Eigener Titel");
    EXPECT_EQ(o->S("description"), "Vorlagentext");
    EXPECT_EQ(o->Rel.count("affectedServices"), 0u);
    EXPECT_EQ(errorOf([&] { incident(tx, u->ID, CreateOpts{other->ID}); }),
              "Vorlage passt nicht zur Klasse");
    EXPECT_EQ(errorOf([&] { incident(tx, u->ID, CreateOpts{u->ID}); }), "Vorlage nicht gefunden");
    EXPECT_EQ(errorOf([&] { incident(tx, u->ID, CreateOpts{"missing"}); }),
              "Vorlage nicht gefunden");
  });
}

TEST_F(Create, CustomerIsDerived) {
  write([&](Tx& tx) {
    const std::string a = org(tx, "A")->ID, b = org(tx, "B")->ID;
    const Obj* ua = user(tx, "Uwe", a);
    const Obj* nobody = user(tx, "Ohne");
    const Obj* bare = add(tx, "Printer", {{"displayName", "ohne Kunde"}});
    const Obj* pc = add(tx, "WindowsComputer", {{"displayName", "PC"}}, {{"org", {b}}});
    Obj* byUser = createObject(tx, "Incident", {{"title", "x"}, {"classification", "c"}},
                               {{"affectedUser", {ua->ID}}, {"org", {b}}}, tech);
    EXPECT_EQ(byUser->R1("org"), a);
    Obj* byItem =
        createObject(tx, "Incident", {{"title", "x"}, {"classification", "c"}},
                     {{"affectedUser", {nobody->ID}}, {"affectedItems", {bare->ID, pc->ID}}}, tech);
    EXPECT_EQ(derivedOrg(tx, *byItem), b);
    Obj* act = createObject(tx, "ManualActivity", {{"title", "a"}},
                            {{"parentWorkItem", {byUser->ID}}}, tech);
    EXPECT_EQ(act->R1("org"), a);
    Obj* noOrgParent = createObject(tx, "Incident", {{"title", "x"}, {"classification", "c"}},
                                    {{"affectedUser", {nobody->ID}}}, tech);
    Obj* kept = createObject(tx, "ManualActivity", {{"title", "a"}},
                             {{"parentWorkItem", {noOrgParent->ID}}, {"org", {b}}}, tech);
    EXPECT_EQ(kept->R1("org"), b);
  });
}

TEST_F(Create, CustomerDefaults) {
  write([&](Tx& tx) {
    struct Case {
      Props p;
      Json setting;
      int64_t rate;
    } cases[] = {
        {{{"displayName", "O"}}, nullptr, 130},
        {{{"displayName", "O"}, {"hourlyRate", 0}}, 95, 95},
        {{{"displayName", "O"}, {"hourlyRate", 110.0}}, 95, 110},
    };
    for (const Case& c : cases) {
      if (!c.setting.is_null()) tx.Settings()["defaultHourlyRate"] = c.setting;
      Obj* o = createObject(tx, "Organisation", c.p, {}, tech);
      EXPECT_EQ(o->I("hourlyRate"), c.rate);
      EXPECT_FALSE(o->P.contains("agentKey"));
      EXPECT_EQ(agentKey(tx, o->ID).size(), 24u);
    }
    // A given key moves to the secrets; an empty or non-text one is replaced by a fresh key.
    Obj* keep =
        createObject(tx, "Organisation", {{"displayName", "O"}, {"agentKey", "mine"}}, {}, tech);
    EXPECT_FALSE(keep->P.contains("agentKey"));
    EXPECT_EQ(agentKey(tx, keep->ID), "mine");
    for (const Json& given : {Json(""), Json(7)}) {
      Obj* o =
          createObject(tx, "Organisation", {{"displayName", "O"}, {"agentKey", given}}, {}, tech);
      EXPECT_FALSE(o->P.contains("agentKey"));
      EXPECT_EQ(agentKey(tx, o->ID).size(), 24u);
    }
  });
}

TEST_F(Create, AgentKeysMoveFromPropertiesToSecrets) {
  std::string plain, both, odd, other;
  write([&](Tx& tx) {
    plain = add(tx, "Organisation", {{"displayName", "A"}, {"agentKey", "alt"}})->ID;
    both = add(tx, "Organisation", {{"displayName", "B"}, {"agentKey", "prop"}})->ID;
    setAgentKey(tx, both, "secret");
    odd = add(tx, "Organisation", {{"displayName", "C"}, {"agentKey", 5}})->ID;
    other = add(tx, "User", {{"userName", "u"}, {"agentKey", "bleibt"}})->ID;
    Obj* gone = tx.Mut(add(tx, "Organisation", {{"displayName", "D"}, {"agentKey", "weg"}}));
    gone->Deleted = true;
    EXPECT_EQ(moveAgentKeys(tx), 4);
    EXPECT_EQ(agentKey(tx, plain), "alt");
    EXPECT_EQ(agentKey(tx, both), "secret");
    EXPECT_EQ(agentKey(tx, odd), "");
    EXPECT_EQ(agentKey(tx, gone->ID), "weg");
    for (const std::string& id : {plain, both, odd, gone->ID}) {
      EXPECT_FALSE(tx.Get(id)->P.contains("agentKey")) << id;
    }
    EXPECT_EQ(tx.Get(other)->S("agentKey"), "bleibt");
    EXPECT_EQ(moveAgentKeys(tx), 0);
    removeAgentKey(tx, plain);
    EXPECT_EQ(agentKey(tx, plain), "");
    EXPECT_FALSE(tx.D().Secrets.contains("agentkey:" + plain));
  });
}

TEST_F(Create, TemplateActivitiesAreNumberedByPosition) {
  write([&](Tx& tx) {
    const Obj* tpl = requestTemplate(
        tx, Json::parse(R"([{"title":"Eins"}, "kein Objekt", {"class":"ReviewActivity"}])"));
    Obj* sr = createObject(tx, "ServiceRequest", {{"title", "Neuer PC"}},
                           {{"affectedUser", {user(tx, "U")->ID}}}, tech, CreateOpts{tpl->ID});
    const auto& ids = sr->Rel.at("activities");
    ASSERT_EQ(ids.size(), 2u);
    const Obj* first = tx.Get(ids[0]);
    const Obj* third = tx.Get(ids[1]);
    EXPECT_EQ(first->I("sequence"), 1);
    EXPECT_EQ(third->I("sequence"), 3);
    EXPECT_EQ(third->Class, "ReviewActivity");
    EXPECT_EQ(third->S("title"), "Prüfaktivität");
    EXPECT_EQ(third->S("approvalCondition"), "all");
    EXPECT_EQ(first->S("status"), "InProgress");  // the sequence started
    EXPECT_EQ(sr->S("status"), "InProgress");
  });
}

TEST_F(Create, NoWorkflowsStillNotifies) {
  recordHooks();
  write([&](Tx& tx) {
    const Obj* tpl = add(tx, "Template",
                         {{"displayName", "W"},
                          {"targetClass", "KnowledgeArticle"},
                          {"values", {{"keywords", "gesetzt"}}}});
    add(tx, "Workflow",
        {{"displayName", "WF"},
         {"enabled", true},
         {"targetClass", "KnowledgeArticle"},
         {"when", "created"},
         {"changedField", "status"}},
        {{"applyTemplate", {tpl->ID}}});
    CreateOpts quiet;
    quiet.NoWorkflows = true;
    EXPECT_EQ(
        createObject(tx, "KnowledgeArticle", {{"title", "a"}}, {}, tech, quiet)->S("keywords"), "");
    // "changedField" does not matter at creation.
    EXPECT_EQ(createObject(tx, "KnowledgeArticle", {{"title", "b"}}, {}, tech)->S("keywords"),
              "gesetzt");
  });
  EXPECT_EQ(calls.size(), 2u);
}

// A creation that fails inside a Write leaves nothing: the store's undo takes back the
// object, its first activities and the number it took.
TEST_F(Create, FailedCreationLeavesNothingBehind) {
  std::string userID, tplID;
  write([&](Tx& tx) {
    userID = user(tx, "U")->ID;
    tplID = requestTemplate(
                tx, Json::array({Json{{"title", "gut"}}, Json{{"title", std::string(401, 'x')}}}))
                ->ID;
  });
  auto count = [&] {
    return store().Read(
        [](const Tx& tx) { return std::make_pair(tx.D().Objects.size(), tx.D().Seq); });
  };
  const auto before = count();
  struct Case {
    const char* cls;
    Props p;
    std::string tpl;
    const char* err;
  } cases[] = {
      {"ServiceRequest", {{"title", "x"}}, tplID, "Titel ist zu lang (max. 400 Zeichen)"},
      {"Problem",
       {{"title", "x"}, {"classification", "c"}, {"impact", "1"}},
       "",
       "Pflichtfeld fehlt: Dringlichkeit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        errorOf([&] {
          store().Write([&](Tx& tx) {
            createObject(tx, c.cls, c.p, {{"affectedUser", {userID}}}, tech, CreateOpts{c.tpl});
          });
        }),
        c.err);
    EXPECT_EQ(count(), before) << c.cls;
  }
}

}  // namespace
}  // namespace pelkar

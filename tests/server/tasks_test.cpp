// Object tasks in process: the endpoint called with a caller's rights built by hand, over a
// store filled for each case, and a monitoring engine that records what it is asked to do.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "access_support.h"
#include "admin/data_protection.h"
#include "base/error.h"
#include "model/agent_key.h"
#include "model/create.h"
#include "model/history.h"
#include "model/m365_rules.h"
#include "model/status.h"
#include "server/monitor_engine.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "server_support.h"
#include "store/attachments.h"
#include "store/store.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::caller;
using testing::makeRequest;
using testing::record;

// Requests go straight into hTask without session or mux; task() and taskBody() build them, and
// outcome() reduces the answer to "ok" or status and error text. The tests then look at the store
// through read() and histories(), or compare document() before and after to prove that refusals
// wrote nothing. The task table is built once, before the first test. No recording engine is
// registered at the start, so tests that need one add it midway and check the calls it noted.
Modules taskModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(),
                                           &dataProtectionModule()};
  return kModules;
}

// Stands in for monitoring: a test fills members to decide what a group contains, and reads calls
// to see what the tasks asked for. Only closeAlert changes the store.
struct RecordingEngine : MonitorEngine {
  std::set<std::string> members;
  std::vector<std::string> calls;
  std::set<std::string> groupMembers(Tx&, const Obj&) override { return members; }
  void setMaintenance(Tx&, const Obj& c, const Time& until, std::string_view category,
                      std::string_view, const Actor&) override {
    // A zero time means that maintenance ends and is noted as "aus". With no category the text
    // then ends in a blank, which the expected strings have to repeat.
    calls.push_back("maintenance " + c.ID + (until.isZero() ? " aus " : " an ") +
                    std::string(category));
  }
  void resetHealth(Tx&, const Obj& c, const Actor&) override { calls.push_back("reset " + c.ID); }
  void rollup(Tx&, const Obj& c, const Time&) override {
    // The state is read at the moment of the call, so "rollup ... rejected" also proves that the
    // task had written the new state before it called.
    calls.push_back("rollup " + c.ID + " " + c.S("agentState"));
  }
  void closeAlert(Tx& tx, const Obj& a, const Actor&, bool automatic, const Time&) override {
    tx.Mut(a.ID)->P["resolutionState"] = "255";
    calls.push_back(std::string("close ") + (automatic ? "auto" : "hand"));
  }
};

class TasksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { buildTaskTable(); }

  void SetUp() override {
    app_->store().Write([&](Tx& tx) {
      testing::addRole(tx, "role.admin", "admin", true);
      for (const char* org : {"orgA", "orgB"}) {
        Obj o;
        o.ID = org;
        o.Class = "Organisation";
        o.P["displayName"] = std::string("Kunde ") + org;
        tx.Add(std::move(o));
      }
      // anna belongs to orgA and bernd to orgB, adm and tom to no customer. The callers "op",
      // "lea" and "otto" used in the tests have no account object in the store.
      for (auto [id, org] : {std::pair{"anna", "orgA"}, std::pair{"bernd", "orgB"},
                             std::pair{"adm", ""}, std::pair{"tom", ""}}) {
        Obj u;
        u.ID = id;
        u.Class = "User";
        u.P["displayName"] = id;
        if (*org) u.Rel["org"] = {org};
        // The role matters when adm is the target of a task. What adm may do as a caller comes
        // from the Perm built by hand.
        if (std::string(id) == "adm") u.Rel["roles"] = {"role.admin"};
        tx.Add(std::move(u));
      }
    });
  }

  Answer taskBody(const Perm& p, const std::string& id, const Json& body) {
    Request r = makeRequest("POST", "/api/objects/" + id + "/task", {}, body.dump());
    // The mux would take the id from the path. As it is bypassed here, the value must be set by
    // hand for the handler to find the object.
    r.setPathValue("id", id);
    return record([&](ResponseWriter& w) {
      try {
        // Refusals arrive as exceptions. Without the catch they would leave the test body instead
        // of becoming a status and an error text.
        hTask(*app_, w, r, p);
      } catch (const ApiError& e) {
        w.writeHeader(e.status());
        w.write(Json({{"error", e.what()}}).dump());
      }
    });
  }
  Answer task(const Perm& p, const std::string& id, const std::string& name,
              Json args = Json::object()) {
    return taskBody(p, id, Json{{"task", name}, {"args", args}});
  }
  // The error text of a refused task, or "ok".
  std::string outcome(const Answer& a) {
    Json j = Json::parse(a.body);
    return a.code == 200 ? "ok" : std::to_string(a.code) + " " + j["error"].get<std::string>();
  }

  std::string add(const std::string& cls, Props p, Rels r = {}) {
    return app_->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      o.P = std::move(p);
      o.Rel = std::move(r);
      // Stores the object just as given, with none of the steps of createObject, so tests can set
      // up any class, state or relation. incident() goes through createObject instead.
      return tx.Add(std::move(o))->ID;
    });
  }
  std::string incident(const std::string& user, const std::string& title = "Drucker") {
    return app_->store().Write([&](Tx& tx) {
      Props p{{"title", title}, {"classification", "cls.print"}};
      return createObject(tx, "Incident", p, Rels{{"affectedUser", {user}}}, Actor{"", "Test"})->ID;
    });
  }
  template <typename F>
  auto read(F&& f) {
    return app_->store().Read(std::forward<F>(f));
  }
  std::vector<std::string> histories(const std::string& id) {
    return read([&](const Tx& tx) {
      std::vector<std::string> out;
      // The object must exist, deleted or not; after a purge Get answers null and this would fail.
      for (const Hist& h : tx.Get(id)->History) out.push_back(std::string(h.What));
      return out;
    });
  }
  std::string document() {
    return read([](const Tx& tx) {
      std::string out;
      // The whole data set as one string: if two of them are equal, no object, history entry or
      // secret was changed in between.
      encodeData(tx.D(), out);
      return out;
    });
  }

  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_ = dir_.app(taskModules());
  Perm admin_ = caller("adm", {"admin"}, true);
  Perm advop_ = caller("op", {"advop"}, true);
  // Sees customer orgA only, so bernd's incidents do not exist for this caller. The ID is that of
  // the stored user tom, which assignToMe relies on.
  Perm techA_ = caller("tom", {"incident"}, false, {"orgA"});
  Perm reader_ = caller("lea", {"readonly"}, true);
  Perm portal_ = caller("anna", {"enduser"}, false);
};

TEST_F(TasksTest, TheEndpointFindsTheObjectThenTheTaskThenTheRight) {
  // Pins the size of the table: a new task has to be counted here.
  EXPECT_EQ(taskTable().size(), 29u);
  const std::string inc = incident("anna");
  const std::string foreign = incident("bernd");
  // The source "Intune" makes the object read-only, even for an administrator.
  const std::string synced = add("Printer", {{"displayName", "P"}, {"source", "Intune"}});
  struct Case {
    const Perm* who;
    std::string id;
    Json body;
    // The rows fix the order of the checks. A missing object with an unknown task answers 404, so
    // the object comes first. An object the caller may not see gives the same 404 as a missing
    // one, while a visible object without the right gives 403.
    std::string want;
  } cases[] = {
      {&admin_, inc, {{"task", "Delete"}}, "400 unbekannte Aufgabe"},
      {&admin_, inc, {{"task", "gibtsnichtgibtsni"}}, "400 unbekannte Aufgabe"},
      {&admin_, "fehlt", {{"task", "gibtsnicht"}}, "404 Objekt nicht gefunden"},
      {&admin_, "", {{"task", "delete"}}, "404 Objekt nicht gefunden"},
      {&portal_,
       inc,
       {{"task", "comment"}, {"args", {{"text", "x"}}}},
       "404 Objekt nicht gefunden"},
      {&techA_,
       foreign,
       {{"task", "comment"}, {"args", {{"text", "x"}}}},
       "404 Objekt nicht gefunden"},
      {&reader_, inc, {{"task", "delete"}}, "403 Keine Berechtigung für diese Aktion"},
      {&admin_, "adm", {{"task", "delete"}}, "400 Sie können sich nicht selbst löschen"},
      {&admin_, synced, {{"task", "delete"}}, "400 " + std::string(kM365ReadOnlyMessage)},
      {&admin_, inc, {{"task", "comment"}, {"args", "text"}}, "400 ungültige Anfrage"},
      {&admin_, inc, {{"task", 7}}, "400 ungültige Anfrage"},
  };
  const std::string before = document();
  for (const Case& c : cases) EXPECT_EQ(outcome(taskBody(*c.who, c.id, c.body)), c.want) << c.body;
  EXPECT_EQ(document(), before);

  // Argument readers: keys exactly, texts trimmed, numbers cut toward zero.
  EXPECT_EQ(outcome(task(admin_, inc, "comment", {{"text", "  "}, {"minutes", 1.9}})), "ok");
  // "Text" is not "text": the argument is not found, and without minutes nothing is left to
  // record.
  EXPECT_EQ(outcome(task(admin_, inc, "comment", {{"Text", "x"}})), "400 Kommentar ist leer");
  EXPECT_EQ(outcome(task(admin_, inc, "comment", {{"minutes", 1441}})),
            "400 Arbeitszeit muss zwischen 0 und 1440 Minuten liegen");
  read([&](const Tx& tx) {
    ASSERT_FALSE(tx.Get(inc)->Log.empty());
    EXPECT_EQ(tx.Get(inc)->Log.back().Minutes, 1);
  });
}

TEST_F(TasksTest, DeleteRestoreAndPurge) {
  const std::string inc = incident("anna");
  ASSERT_EQ(outcome(task(admin_, inc, "delete")), "ok");
  // Deleting again is no error. It adds a second history entry and a second security event.
  ASSERT_EQ(outcome(task(admin_, inc, "delete")), "ok");
  std::vector<std::string> h = histories(inc);
  EXPECT_EQ(std::count(h.begin(), h.end(), "Gelöscht"), 2);
  int deletes = 0;
  for (const SecEvent& e : testing::secEvents(*app_)) {
    if (e.Event == "delete") {
      ++deletes;
      // rfind with position 0 asks whether the text starts this way; the number after "IR" is left
      // open.
      EXPECT_EQ(e.Detail.rfind("Vorfall: IR", 0), 0u) << e.Detail;
    }
  }
  EXPECT_EQ(deletes, 2);
  read([&](const Tx& tx) { EXPECT_EQ(tx.Get(inc)->DeletedBy, "Name adm"); });

  // Only administrators purge, and only what is deleted.
  const std::string live = incident("anna");
  // Not even an administrator may purge a live object; it has to be deleted first.
  EXPECT_EQ(outcome(task(admin_, live, "purge")), "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(task(advop_, inc, "purge")), "403 Keine Berechtigung für diese Aktion");

  // A purged account leaves no secret, no session and no attachment file behind.
  app_->store().Write([&](Tx& tx) {
    Obj* anna = tx.Mut("anna");
    anna->Deleted = true;
    // Secrets are filed under a kind and the account's ID. A kind that the purge forgot would stay
    // behind and show up in the key list checked below.
    for (const char* k : {"pw:", "totp:", "totp-pending:", "totpstep:", "mfabackup:", "cred:",
                          "dev:", "vnc:", "agentkey:"}) {
      tx.Secrets()[std::string(k) + "anna"] = "geheim";
    }
    // This secret and session s2 belong to bernd and are the control: the purge must match the ID
    // and not clear whole kinds.
    tx.Secrets()["pw:bernd"] = "bleibt";
    tx.Sessions()["s1"] = Json{{"user_id", "anna"}};
    tx.Sessions()["s2"] = Json{{"user_id", "bernd"}};
  });
  writeAttachment(app_->store().dataDir(), app_->store().key(), "anna", "0123456789abcdef0123",
                  "Inhalt");
  EXPECT_EQ(outcome(task(admin_, "anna", "purge")), "ok");
  // Stops the background work before the store and the attachment directory are examined, so that
  // nothing is still running while the checks look.
  app_->work().stop();
  read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get("anna"), nullptr);
    // SetUp stored four users, and three remain without anna.
    EXPECT_TRUE(tx.Live("User").size() == 3);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tx.D().Secrets) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>{"pw:bernd"});
    EXPECT_EQ(tx.D().Sessions.size(), 1u);
    EXPECT_TRUE(tx.D().Sessions.count("s2"));
  });
  EXPECT_FALSE(std::filesystem::exists(attachDir(app_->store().dataDir(), "anna")));
  EXPECT_EQ(outcome(task(admin_, "anna", "restore")), "404 Objekt nicht gefunden");
}

TEST_F(TasksTest, AccountsAndRolesStayWithAdministrators) {
  const std::string slo = add("SLO", {{"displayName", "Reaktion"}});
  const std::string role = "role.admin";
  app_->store().Write([&](Tx& tx) {
    for (const std::string& id : {slo, role, std::string("adm"), std::string("tom")}) {
      // Sets only the flag, past the delete task, so no rights are checked and no history is
      // written.
      tx.Mut(id)->Deleted = true;
    }
  });
  EXPECT_EQ(outcome(task(advop_, slo, "restore")), "ok");
  EXPECT_EQ(outcome(task(advop_, role, "restore")), "403 Keine Berechtigung für diese Aktion");
  // tom holds no role, so an operator may restore the account. The same operator is refused for
  // adm further down.
  EXPECT_EQ(outcome(task(advop_, "tom", "restore")), "ok");
  EXPECT_EQ(outcome(task(techA_, "tom", "restore")), "403 Keine Berechtigung für diese Aktion");
  // This restore has to come before the checks on adm: the next comment's "again" depends on the
  // role being live.
  EXPECT_EQ(outcome(task(admin_, role, "restore")), "ok");
  // "adm" holds the administrators' role again: an operator may neither revive nor delete it.
  EXPECT_EQ(outcome(task(advop_, "adm", "restore")), "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(task(advop_, "adm", "delete")), "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(task(advop_, "tom", "delete")), "ok");
  EXPECT_EQ(histories(slo).back(), "Wiederhergestellt");

  // No template hands an author roles or sign-in fields to give away.
  const std::string tpl = add("Template", {{"displayName", "Admin machen"},
                                           {"targetClass", "User"},
                                           {"values", {{"roles", {"role.admin"}}}}});
  Perm author = caller("otto", {"author"}, true);
  EXPECT_EQ(outcome(task(author, "tom", "applyTemplate", {{"template", tpl}}))
                .rfind("400 Nur Administratoren", 0),
            0u);
  read([](const Tx& tx) { EXPECT_EQ(tx.Get("tom")->Rel.count("roles"), 0u); });
  // tom was deleted by the operator above and must be live again before the administrator applies
  // the template.
  ASSERT_EQ(outcome(task(admin_, "tom", "restore")), "ok");
  EXPECT_EQ(outcome(task(admin_, "tom", "applyTemplate", {{"template", tpl}})), "ok");
  read([](const Tx& tx) { EXPECT_EQ(tx.Get("tom")->R1("roles"), "role.admin"); });
  read([&](const Tx& tx) {
    EXPECT_FALSE(tx.Get(slo)->Deleted);
    EXPECT_FALSE(tx.Get(slo)->DeletedAt.has_value());
  });
}

TEST_F(TasksTest, PublishingStatesRecordTheChange) {
  const std::string ka = add("KnowledgeArticle", {{"title", "VPN"}, {"status", "published"}});
  ASSERT_EQ(outcome(task(admin_, ka, "archive")), "ok");
  read([&](const Tx& tx) {
    // The status change is kept as one entry with old and new value, not just as a text.
    const Hist& h = tx.Get(ka)->History.back();
    EXPECT_EQ(std::string(h.What), "Status geändert");
    ASSERT_EQ(h.Changes.size(), 1u);
    EXPECT_EQ(h.Changes[0].Old, "published");
    EXPECT_EQ(h.Changes[0].New, "archived");
  });
  EXPECT_EQ(outcome(task(reader_, ka, "publish")), "403 Keine Berechtigung für diese Aktion");
}

TEST_F(TasksTest, WorkItemTasks) {
  const std::string open = incident("anna");
  const std::string closed = incident("anna");
  // Written directly, so that the incident is closed without the steps of a regular status change.
  app_->store().Write([&](Tx& tx) { tx.Mut(closed)->P["status"] = "Closed"; });
  EXPECT_EQ(outcome(task(admin_, open, "requestUserInput")), "400 Frage an den Benutzer fehlt");
  for (const std::string& id : {open, closed}) {
    // A closed incident accepts the question as well. It is logged there, but the status does not
    // move, as the checks below show.
    ASSERT_EQ(outcome(task(admin_, id, "requestUserInput", {{"text", " Welcher Drucker? "}})),
              "ok");
  }
  read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get(open)->S("status"), "WaitCustomer");
    EXPECT_EQ(tx.Get(closed)->S("status"), "Closed");
    bool asked = false;
    for (const LogEntry& l : tx.Get(closed)->Log) {
      // The blanks around the question are trimmed, and the entry must not be private, since it is
      // addressed to the user.
      asked |= l.Text == "Rückfrage an den Benutzer: Welcher Drucker?" && !l.Private;
    }
    EXPECT_TRUE(asked);
  });

  ASSERT_EQ(outcome(task(techA_, open, "escalate", {{"comment", "bitte übernehmen"}})), "ok");
  ASSERT_EQ(outcome(task(techA_, open, "assignToMe")), "ok");
  read([&](const Tx& tx) {
    const Obj& o = *tx.Get(open);
    EXPECT_TRUE(o.B("escalated"));
    EXPECT_EQ(o.R1("assignedTo"), "tom");
    EXPECT_TRUE(std::any_of(o.Log.begin(), o.Log.end(), [](const LogEntry& l) {
      // The escalation comment, in contrast to the question, is kept as a private entry.
      return l.Text == "bitte übernehmen" && l.Private;
    }));
  });
  ASSERT_EQ(outcome(task(techA_, open, "assign", {{"user", ""}})), "ok");
  // Assigning to nobody removes the relation itself, so a count of 0 is expected and not an empty
  // list.
  read([&](const Tx& tx) { EXPECT_EQ(tx.Get(open)->Rel.count("assignedTo"), 0u); });
  // orgA exists but is no user. Just the status is pinned, not the wording.
  EXPECT_EQ(outcome(task(techA_, open, "assign", {{"user", "orgA"}})).rfind("400 ", 0), 0u);

  ASSERT_EQ(outcome(task(techA_, open, "firstResponse", {{"text", "Wir sehen nach"}})), "ok");
  const std::string first =
      read([&](const Tx& tx) { return tx.Get(open)->S("firstResponseDate"); });
  ASSERT_EQ(outcome(task(techA_, open, "firstResponse")), "ok");
  // The first date counts. A repeated call succeeds but must not move it.
  read([&](const Tx& tx) { EXPECT_EQ(tx.Get(open)->S("firstResponseDate"), first); });
  EXPECT_EQ(histories(open).back(), "Erste Reaktion gesetzt");
}

TEST_F(TasksTest, AnActivitysAssigneeSetsItsStatusAndNothingElse) {
  const std::string sr = add("ServiceRequest", {{"title", "Zugang"}, {"status", "InProgress"}});
  // Assigned to lea, the ID of reader_. That assignment, and not the read-only profile, opens
  // setStatus to this caller.
  const std::string act = add("ManualActivity", {{"title", "Konto"}, {"status", "InProgress"}},
                              {{"assignedTo", {"lea"}}, {"parentWorkItem", {sr}}});
  // The link is kept on both sides: parentWorkItem on the activity and activities on the request.
  app_->store().Write([&](Tx& tx) { tx.Mut(sr)->Rel["activities"] = {act}; });
  EXPECT_EQ(outcome(task(reader_, act, "assign", {{"user", "tom"}})),
            "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(task(reader_, act, "comment", {{"text", "x"}})),
            "403 Keine Berechtigung für diese Aktion");
  // 400 and not 403: the assignee has passed the check of rights, and only the value is wrong.
  EXPECT_EQ(outcome(task(reader_, act, "setStatus", {{"status", "Fertig"}})),
            "400 ungültiger Status");
  ASSERT_EQ(
      outcome(task(reader_, act, "setStatus", {{"status", "Completed"}, {"comment", "erledigt"}})),
      "ok");
  read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get(act)->S("status"), "Completed");
    EXPECT_EQ(tx.Get(act)->S("notes"), "erledigt");
  });
}

TEST_F(TasksTest, ActivitiesOfAWorkItem) {
  const std::string sr = add("ServiceRequest", {{"title", "Zugang"}, {"status", "InProgress"}});
  // The activity has to be an object with its fields; a plain text counts as missing.
  EXPECT_EQ(outcome(task(admin_, sr, "addActivity", {{"activity", "Konto"}})),
            "400 Aktivität fehlt");
  Answer a = task(admin_, sr, "addActivity", {{"activity", {{"title", "Konto"}}}});
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string first = Json::parse(a.body)["id"];
  const std::string second =
      Json::parse(task(admin_, sr, "addActivity", {{"activity", {{"title", "Brief"}}}}).body)["id"];
  read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get(first)->S("status"), "InProgress");  // under way: the first one starts
    EXPECT_EQ(tx.Get(second)->S("status"), "Pending");
    EXPECT_EQ(tx.Get(second)->I("sequence"), 2);
  });
  const std::string other = add("ServiceRequest", {{"title", "Anderes"}});
  // The activity exists, but not in this request, so it cannot be removed by way of a stranger's
  // ID.
  EXPECT_EQ(outcome(task(admin_, other, "removeActivity", {{"activity", second}})),
            "404 Objekt nicht gefunden");
  // The first activity already started when it was added, and only pending ones may go.
  EXPECT_EQ(outcome(task(admin_, sr, "removeActivity", {{"activity", first}})),
            "400 Nur ausstehende Aktivitäten können entfernt werden");
  ASSERT_EQ(outcome(task(admin_, sr, "removeActivity", {{"activity", second}})), "ok");
  read([&](const Tx& tx) {
    // Removal takes the ID out of the request's list and flags the activity as deleted, but sets
    // no DeletedAt.
    EXPECT_EQ(tx.Get(sr)->Rel.at("activities"), std::vector<std::string>{first});
    EXPECT_TRUE(tx.Get(second)->Deleted);
    EXPECT_FALSE(tx.Get(second)->DeletedAt.has_value());
  });
  EXPECT_EQ(outcome(task(admin_, first, "vote", {{"decision", "approved"}})),
            "400 keine Prüfaktivität");
}

TEST_F(TasksTest, ParentLinksStayFreeOfCyclesAndInsideTheCallersCustomers) {
  const std::string a = incident("anna", "A");
  const std::string b = incident("anna", "B");
  const std::string foreign = incident("bernd", "B2");
  const std::string problem = add("Problem", {{"title", "P"}}, {{"org", {"orgB"}}});
  ASSERT_EQ(outcome(task(techA_, a, "linkParent", {{"parent", b}})), "ok");
  // Itself, its own child, another customer's incident, no incident, nothing.
  const std::pair<std::string, std::string> refused[] = {
      {a, a}, {b, a}, {a, foreign}, {a, problem}, {a, "nichts"}};
  // After a was put under b, the pair {b, a} would close the loop a, b, a. All five refusals share
  // one text, so the caller does not learn that the foreign incident exists.
  for (const auto& [src, target] : refused) {
    EXPECT_EQ(outcome(task(techA_, src, "linkParent", {{"parent", target}})),
              "400 Übergeordneten Vorfall wählen")
        << src << " unter " << target;
  }
  // The problem belongs to orgB, which this caller does not see; the administrator may link it.
  EXPECT_EQ(outcome(task(techA_, a, "linkProblem", {{"problem", problem}})), "400 Problem wählen");
  EXPECT_EQ(outcome(task(admin_, a, "linkProblem", {{"problem", problem}})), "ok");
  read([&](const Tx& tx) {
    EXPECT_TRUE(tx.Get(b)->B("isParent"));
    EXPECT_EQ(tx.Get(a)->R1("parent"), b);
    // The refused attempt to put b under a has left no trace.
    EXPECT_EQ(tx.Get(b)->R1("parent"), "");
    EXPECT_EQ(std::string(tx.Get(b)->History.back().What),
              "Untergeordneter Vorfall " + displayID(*tx.Get(a)) + " verknüpft");
  });

  // A cycle stored before the check existed: closing one closes both and ends.
  app_->store().Write([&](Tx& tx) {
    // Linking has already marked b as a parent. With a marked too and b placed under it, each is
    // the parent of the other, so closing would run in circles unless it stops at an item already
    // closed.
    tx.Mut(a)->P["isParent"] = true;
    tx.Mut(b)->Rel["parent"] = {a};
    setStatus(tx, *tx.Get(a), "Closed", Actor{"", "Test"});
  });
  read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get(a)->S("status"), "Closed");
    EXPECT_EQ(tx.Get(b)->S("status"), "Closed");
  });
  ASSERT_EQ(outcome(task(techA_, a, "unlinkParent")), "ok");
  EXPECT_EQ(histories(a).back(), "Verknüpfung zum übergeordneten Vorfall entfernt");
}

TEST_F(TasksTest, NewParentAndRelatedWorkItems) {
  const std::string inc = app_->store().Write([&](Tx& tx) {
    Props p{{"title", "Netz weg"},
            {"classification", "cls.print"},
            {"impact", "imp.high"},
            {"urgency", "urg.high"},
            {"description", "Seit acht"}};
    return createObject(tx, "Incident", p, Rels{{"affectedUser", {"anna"}}}, Actor{"", "T"})->ID;
  });
  Answer a = task(techA_, inc, "newParent");
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string parent = Json::parse(a.body)["id"];
  read([&](const Tx& tx) {
    const Obj& p = *tx.Get(parent);
    EXPECT_TRUE(p.B("isParent"));
    EXPECT_EQ(p.S("title"), "Netz weg");
    EXPECT_EQ(p.R1("affectedUser"), "anna");
    // The new parent takes over title and affected user, and the incident is placed under it in
    // the same task.
    EXPECT_EQ(tx.Get(inc)->R1("parent"), parent);
  });

  a = task(techA_, inc, "createRelated", {{"class", "Problem"}});
  EXPECT_EQ(outcome(a), "403 Keine Berechtigung für diese Aktion");
  // Only certain classes can be created this way; User is refused even to an administrator.
  EXPECT_EQ(outcome(task(admin_, inc, "createRelated", {{"class", "User"}})),
            "403 Keine Berechtigung für diese Aktion");
  a = task(admin_, inc, "createRelated", {{"class", "Problem"}});
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string prob = Json::parse(a.body)["id"];
  read([&](const Tx& tx) {
    const Obj& p = *tx.Get(prob);
    // An incident's classification does not fit a problem, so cls.print gives way to a default,
    // while impact and urgency are carried over.
    EXPECT_EQ(p.S("classification"), "pcl.other");
    EXPECT_EQ(p.S("impact"), "imp.high");
    EXPECT_EQ(p.S("urgency"), "urg.high");
    EXPECT_EQ(p.Rel.at("relatedItems"), std::vector<std::string>{inc});
    EXPECT_EQ(p.S("description").rfind("Erstellt aus IR", 0), 0u);
    // The incident points to the problem through its own relation, and both list each other in
    // relatedItems.
    EXPECT_EQ(tx.Get(inc)->R1("problem"), prob);
    EXPECT_EQ(tx.Get(inc)->Rel.at("relatedItems").back(), prob);
  });
  // A change initiator creates a change from an incident it may read but not write.
  Perm change = caller("tom", {"change"}, true);
  EXPECT_EQ(outcome(task(change, inc, "createRelated", {{"class", "ChangeRequest"}})), "ok");
}

TEST_F(TasksTest, MaintenanceWithoutAndWithAnEngine) {
  const std::string pc = add("WindowsComputer", {{"displayName", "PC-1"}}, {{"org", {"orgA"}}});
  const std::string pc2 = add("WindowsComputer", {{"displayName", "PC-2"}}, {{"org", {"orgA"}}});
  const std::string pcB = add("WindowsComputer", {{"displayName", "PC-B"}}, {{"org", {"orgB"}}});
  const std::string printer = add("Printer", {{"displayName", "Drucker"}}, {{"org", {"orgA"}}});
  const std::string group = add("Group", {{"displayName", "Alle"}});
  // The first ten characters are the date. Going back 30 hours instead of 24 makes sure that even
  // the end of that day lies at least 6 hours in the past.
  const std::string yesterday =
      formatRFC3339(Time::now().add(-std::chrono::hours(30))).substr(0, 10);
  struct Case {
    std::string id;
    Json args;
    std::string want;
  } refusals[] = {
      {pc, {{"until", "13.05.2026"}}, "400 Endzeit ungültig"},
      {pc, {{"until", yesterday}}, "400 Die Endzeit liegt in der Vergangenheit"},
      {printer, {{"minutes", 30}}, "400 Wartungsmodus nur für Computer"},
      {pc, {{"minutes", 30}}, "400 Überwachung nicht verfügbar"},
      {group, {}, "400 Überwachung nicht verfügbar"},
  };
  // The end time and the class are judged before the engine is asked for, so those errors appear
  // even though no engine is registered. None of the refusals may leave a change behind.
  const std::string before = document();
  for (const Case& c : refusals)
    EXPECT_EQ(outcome(task(techA_, c.id, "maintenance", c.args)), c.want);
  EXPECT_EQ(outcome(task(techA_, pc, "resetHealth")), "400 Überwachung nicht verfügbar");
  EXPECT_EQ(outcome(task(admin_, pc, "approveAgent")), "400 Überwachung nicht verfügbar");
  EXPECT_EQ(document(), before);
  // For a caller without the right the answer is 403 even though the engine is missing, so the
  // right is checked before it.
  EXPECT_EQ(outcome(task(techA_, pc, "approveAgent")), "403 Keine Berechtigung für diese Aktion");

  auto engine = std::make_shared<RecordingEngine>();
  registerMonitorEngine(*app_, engine);
  // Of these five, only pc and pc2 may be reached. The printer is no computer, pcB belongs to
  // another customer and "nichts" does not exist; they are passed over without an error.
  engine->members = {pc, pc2, printer, pcB, "nichts"};
  ASSERT_EQ(outcome(task(techA_, group, "maintenance", {{"minutes", 60}, {"category", "mc.plan"}})),
            "ok");
  std::vector<std::string> want = {"maintenance " + pc + " an mc.plan",
                                   "maintenance " + pc2 + " an mc.plan"};
  // The IDs are made by the store, so the order of the calls is not fixed. Both lists are sorted
  // before they are compared.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = engine->calls;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  engine->calls.clear();
  // Zero minutes end the maintenance, and the engine receives a zero time.
  ASSERT_EQ(outcome(task(techA_, pc, "maintenance", {{"minutes", 0}})), "ok");
  app_->store().Write([&](Tx& tx) { tx.Secrets()["dev:" + pc] = "digest"; });
  ASSERT_EQ(outcome(task(admin_, pc, "rejectAgent")), "ok");
  // Rejecting an agent also removes its stored device secret.
  read([&](const Tx& tx) { EXPECT_FALSE(tx.D().Secrets.count("dev:" + pc)); });
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"maintenance " + pc + " aus ",
                                                     "rollup " + pc + " rejected"}));
  EXPECT_EQ(histories(pc).back(), "Agent-Status geändert");
}

TEST_F(TasksTest, AlertsAndAgentKeys) {
  const std::string pc = add("WindowsComputer", {{"displayName", "PC-1"}},
                             {{"org", {"orgA"}}, {"primaryUser", {"anna"}}});
  const std::string alert = add(
      "Alert", {{"displayName", "Dienst angehalten"}, {"path", "PC-1"}, {"resolutionState", "0"}},
      {{"computer", {pc}}, {"org", {"orgA"}}});
  Answer a = task(techA_, alert, "alertIncident");
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string inc = Json::parse(a.body)["id"];
  // A second call answers with the incident that already exists and creates no other; the count of
  // live incidents further down confirms it.
  EXPECT_EQ(Json::parse(task(techA_, alert, "alertIncident").body)["id"], inc);
  read([&](const Tx& tx) {
    const Obj& i = *tx.Get(inc);
    EXPECT_EQ(i.S("title"), "Dienst angehalten – PC-1");
    EXPECT_EQ(i.S("source"), "src.om");
    EXPECT_EQ(i.S("classification"), "cls.other");
    // The alert names no user. anna is taken from the primaryUser of its computer.
    EXPECT_EQ(i.R1("affectedUser"), "anna");
    EXPECT_EQ(i.R1("alert"), alert);
    const Obj& al = *tx.Get(alert);
    // The alert moves from state 0 to 248 and keeps the incident's display ID as its ticket.
    EXPECT_EQ(al.S("resolutionState"), "248");
    EXPECT_EQ(al.S("ticketId"), displayID(i));
    EXPECT_EQ(tx.Live("Incident").size(), 1u);
  });

  // Other states are simply stored. 255 closes the alert, and that is left to the engine, so it
  // fails until one is registered.
  ASSERT_EQ(outcome(task(techA_, alert, "setResolutionState", {{"state", "249"}})), "ok");
  EXPECT_EQ(histories(alert).back(), "Lösungsstatus geändert");
  EXPECT_EQ(outcome(task(techA_, alert, "setResolutionState", {{"state", "255"}})),
            "400 Überwachung nicht verfügbar");
  auto engine = std::make_shared<RecordingEngine>();
  registerMonitorEngine(*app_, engine);
  ASSERT_EQ(outcome(task(techA_, alert, "setResolutionState", {{"state", "255"}})), "ok");
  // "hand" shows that the task reports a close by a person and not an automatic one.
  EXPECT_EQ(engine->calls, std::vector<std::string>{"close hand"});

  EXPECT_EQ(outcome(task(advop_, "orgA", "rotateKey")), "403 Keine Berechtigung für diese Aktion");
  ASSERT_EQ(outcome(task(admin_, "orgA", "rotateKey")), "ok");
  const std::string key = read([](const Tx& tx) { return agentKey(tx, "orgA"); });
  EXPECT_EQ(key.size(), 24u);
  ASSERT_EQ(outcome(task(admin_, "orgA", "rotateKey")), "ok");
  // Rotating again must give a different key, so the former one is no longer the customer's key.
  EXPECT_NE(read([](const Tx& tx) { return agentKey(tx, "orgA"); }), key);
  // The key is kept out of the customer's properties, so whoever reads the object does not get it
  // along.
  read([](const Tx& tx) { EXPECT_FALSE(tx.Get("orgA")->P.contains("agentKey")); });
  EXPECT_EQ(histories("orgA").back(), "Agent-Schlüssel erneuert");
}

TEST_F(TasksTest, ThePeriodicPurgeTakesTheSecretsAlong) {
  app_->store().Write([&](Tx& tx) {
    Obj* anna = tx.Mut("anna");
    anna->Deleted = true;
    // The date lies in 2001. The periodic purge goes by DeletedAt, so the flag alone would not
    // make the account due.
    anna->DeletedAt = Time::fromUnix(1'000'000'000);
    tx.Secrets()["pw:anna"] = "x";
    tx.Secrets()["totp:anna"] = "x";
    tx.Secrets()["pw:bernd"] = "y";
    tx.Sessions()["s1"] = Json{{"user_id", "anna"}};
  });
  app_->runJobs(Time::now());
  // The purge runs on its own after runJobs returns. Without waiting for it, the checks could look
  // at the store too early.
  dataProtection(*app_).join();
  read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("anna"), nullptr);
    // The one secret left is bernd's, who was not deleted.
    EXPECT_EQ(tx.D().Secrets.size(), 1u);
    EXPECT_TRUE(tx.D().Sessions.empty());
  });
}

}  // namespace
}  // namespace pelkar

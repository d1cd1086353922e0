// The satisfaction survey in process: which status changes survey, what the mail and its
// outbox record say, that an undone change sends nothing, the link base, and the statistics
// and follow-up routes with their customer scope.

#include "msp/csat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../server/server_support.h"
#include "mail/module.h"
#include "mail/notifier.h"
#include "model/status.h"
#include "msp/module.h"
#include "server/app.h"
#include "store/store.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

using testing::Answer;

// The array is static because a Modules that merely refers to it must stay valid after the return.
// The mail module is in the list since the survey leaves as a mail.
Modules csatModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &mailModule(),
                                           &mspModule()};
  return kModules;
}

// Fixture for the survey tests: a fresh app on its own directory, with mail settings that point at
// an SMTP peer inside the test process. A test changes a ticket through status() and then reads
// three places: the csatSent mark on the ticket, the outbox in the store, and what the peer
// received. The first two need a living app; the peer's records are read after app.reset(), when
// no mail job is still running.
class Csat : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(csatModules());
    app->store().Write([&](Tx& tx) {
      tx.Settings()["smtpHost"] = "localhost";
      // The peer chooses its port, so the setting has to be taken from it and cannot be a
      // constant.
      tx.Settings()["smtpPort"] = peer.port();
      tx.Settings()["smtpFrom"] = "service@example.test";
      tx.Settings()["portalUrl"] = "https://service.example.test/portal/";
      Obj u;
      u.ID = "u1";
      u.Class = "User";
      u.P["displayName"] = "Lena Kraus";
      u.P["firstName"] = "Lena";
      u.P["email"] = "lena@kunde.example";
      tx.Add(u);
      // The same object is added again under a new id, so u2 keeps the class and the names of u1.
      // With an empty email and a upn that has no @, there is no address to send a survey to.
      u.ID = "u2";
      u.P["email"] = "";
      u.P["upn"] = "keine-adresse";
      tx.Add(u);
    });
  }

  // Adds a ticket directly, without a status change, so adding one surveys nothing. Status, title
  // and affected user are filled in only where the caller left them out, which lets a case
  // override each of them. The ticket number is always set from seq: the first ticket of a test is
  // IR1, the second IR2, and the expected subjects depend on that order.
  std::string item(Props p, Rels rel = {}, const std::string& cls = "Incident") {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      o.P = std::move(p);
      if (!o.P.contains("status")) o.P["status"] = cls == "Incident" ? "Open" : "New";
      if (!o.P.contains("title")) o.P["title"] = "Drucker";
      o.P["ticketNo"] = "IR" + std::to_string(++seq);
      o.Rel = std::move(rel);
      if (!o.Rel.contains("affectedUser")) o.Rel["affectedUser"] = {"u1"};
      return tx.Add(std::move(o))->ID;
    });
  }
  // Goes through setStatus and does not write the property itself, because the survey hangs on the
  // status change. Each call is a transaction of its own, so close, reopen and close again are
  // three separate commits.
  void status(const std::string& id, const char* s) {
    app->store().Write([&](Tx& tx) { setStatus(tx, *tx.Get(id), s, Actor{"", "Tech"}); });
  }
  bool sent(const std::string& id) {
    return app->store().Read([&](const Tx& tx) { return !tx.Get(id)->S("csatSent").empty(); });
  }
  // Decodes the records inside the read and returns copies, so the result can still be used once
  // the read, or the app, is gone.
  std::vector<MailRec> outbox() {
    return app->store().Read([](const Tx& tx) {
      std::vector<MailRec> out;
      for (const OutboxRecord& r : tx.D().Outbox) out.push_back(MailRec::fromRecord(r));
      return out;
    });
  }
  // The outbox once it holds `n` records (the mails leave on jobs of their own).
  std::vector<MailRec> outboxOf(size_t n) {
    // Polls until there are enough records or 60 seconds have passed. On a timeout it returns what
    // is there, so the caller's check on the size fails and the test does not hang. More than n
    // records are returned as well, which lets a surplus mail show.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         outbox().size() < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return outbox();
  }

  // Members are destroyed in reverse order, so the app goes first and the directory and the peer
  // it works with go after it. Keep app below both.
  testing::SmtpPeer peer{{}};
  testing::ServerTestDir dir;
  std::unique_ptr<App> app;
  int seq = 0;
};

TEST_F(Csat, ClosingSurveysOnceWithFiveMaskedLinks) {
  const std::string id = item({});
  status(id, "Closed");
  EXPECT_TRUE(sent(id));
  // The ticket already carries its csatSent mark, so the second close must not send another mail.
  // The single outbox record and the single mail at the peer check this.
  status(id, "Open");
  status(id, "Closed");
  // Taken before app.reset(), since outbox() reads the store of the running app.
  const auto box = outboxOf(1);
  app.reset();  // joins the mail jobs: nothing else is still on its way
  ASSERT_EQ(box.size(), 1u);
  const auto mails = peer.records();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "[IR1] Wie zufrieden waren Sie?");
  // The array holds exactly one recipient, so a copy to anybody else would fail here too.
  EXPECT_EQ(mails[0]["rcpt"], nlohmann::json::array({"lena@kunde.example"}));
  const std::string body = mails[0]["body"];
  EXPECT_NE(body.find("Guten Tag Lena,\r\n\r\nIhr Anliegen [IR1] „Drucker“ ist erledigt."),
            std::string::npos)
      << body;
  // The portal address ends in "/portal/", yet the link starts at the host: the link base drops
  // that part (see LinkBase).
  const std::string link = "https://service.example.test/csat/" + id + "/";
  const std::string top = "  5 – sehr zufrieden:  " + link;
  const size_t at = body.find(top);
  ASSERT_NE(at, std::string::npos) << body;
  // The token is the 24 characters right after the ticket id in the first link; the next line
  // checks that they are lower-case hex digits.
  const std::string token = body.substr(at + top.size(), 24);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  for (const char* line : {"  4 – zufrieden:  ", "  3 – teils, teils:  ", "  2 – unzufrieden:  ",
                           "  1 – sehr unzufrieden:  "}) {
    // Each line starts with two blanks, so line[2] is the score digit: "  4 – zufrieden:  " must
    // be followed by a link ending in "?s=4". All five links share one token, and only the query
    // tells the scores apart.
    const std::string want = line + link + token + "?s=" + line[2];
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  EXPECT_NE(body.find("\r\nVielen Dank!\r\nPelkar"), std::string::npos);
  // The outbox, which every administrator reads, keeps no working link.
  EXPECT_EQ(box[0].Rule, "csat");
  EXPECT_EQ(box[0].Status, "sent");
  // The peer got the real token while the stored body has it replaced by dots. The stored body
  // also ends its lines with a bare \n, where the mail on the wire has \r\n.
  EXPECT_EQ(box[0].Body.find(token), std::string::npos);
  EXPECT_NE(box[0].Body.find(link + "••••••?s=5\n"), std::string::npos) << box[0].Body;
}

// Runs the cases one after another in one store, each with a ticket of its own. The marks are
// checked per case, and the number of mails that really left is checked once at the end.
TEST_F(Csat, OnlyCustomerWorkThatEndedIsSurveyed) {
  struct Case {
    const char* name;
    Props p;
    Rels rel;
    const char* cls;
    const char* to;
    const char* mode;  // "csatMode"; nullptr leaves it unset
    bool surveyed;
  };
  // The mode is compared with its case: "off" stops the survey and "Off" does not. "no address"
  // and "no such user" differ in that u2 exists without a usable address, while "weg" names
  // nobody. A service request is surveyed when completed but not when cancelled, and a problem
  // gets no survey even though it goes from Open to Closed like the first incident.
  const std::vector<Case> cases = {
      {"incident", {}, {}, "Incident", "Closed", nullptr, true},
      {"mode Off with a capital", {}, {}, "Incident", "Closed", "Off", true},
      {"mode off", {}, {}, "Incident", "Closed", "off", false},
      {"monitoring", {{"source", "src.om"}}, {}, "Incident", "Closed", nullptr, false},
      {"security", {{"source", "src.security"}}, {}, "Incident", "Closed", nullptr, false},
      {"maintenance plan",
       {},
       {{"maintenancePlan", {"mp1"}}},
       "Incident",
       "Closed",
       nullptr,
       false},
      {"imported", {{"imported", "2025-01-01"}}, {}, "Incident", "Closed", nullptr, false},
      {"no address", {}, {{"affectedUser", {"u2"}}}, "Incident", "Closed", nullptr, false},
      {"no such user", {}, {{"affectedUser", {"weg"}}}, "Incident", "Closed", nullptr, false},
      {"not yet closed", {}, {}, "Incident", "InProgress", nullptr, false},
      {"request completed", {}, {}, "ServiceRequest", "Completed", nullptr, true},
      {"request cancelled", {}, {}, "ServiceRequest", "Cancelled", nullptr, false},
      {"problem", {{"status", "Open"}}, {}, "Problem", "Closed", nullptr, false},
  };
  for (const Case& c : cases) {
    app->store().Write([&](Tx& tx) {
      if (c.mode) {
        tx.Settings()["csatMode"] = c.mode;
      } else {
        // Without this the "off" of an earlier case would carry over and make every later
        // expectation of false pass for the wrong reason. It also leaves the mode unset for the
        // checks after the loop.
        tx.Settings().erase("csatMode");
      }
    });
    const std::string id = item(c.p, c.rel, c.cls);
    status(id, c.to);
    // Read straight after the change, without waiting for the mail: with no solved mail
    // configured, the mark is in the store by the time status() returns.
    EXPECT_EQ(sent(id), c.surveyed) << c.name;
  }
  // A withdrawal in the portal closes with "res.cancel": the user is not told it is done.
  const std::string withdrawn = item({});
  app->store().Write([&](Tx& tx) {
    // The resolution category goes in with the status change itself, so it is known when the
    // survey is decided. Setting it in a later write would come too late.
    setStatus(tx, *tx.Get(withdrawn), "Closed", Actor{"u1", "Lena Kraus"},
              {{"resolutionCategory", "res.cancel"}});
  });
  EXPECT_FALSE(sent(withdrawn));
  // A service request completed and then closed is asked once.
  const std::string sr = item({}, {}, "ServiceRequest");
  status(sr, "Completed");
  status(sr, "Closed");
  // An address added later lets a later close survey.
  const std::string late = item({}, {{"affectedUser", {"u2"}}});
  status(late, "Closed");
  EXPECT_FALSE(sent(late));
  // u2 still has an empty email, so this shows that the upn serves as the address once it looks
  // like one.
  app->store().Write([&](Tx& tx) { tx.Mut("u2")->P["upn"] = "u2@kunde.example"; });
  // The ticket is already closed, so it has to be reopened to get a new change to "Closed". The
  // earlier close left no mark that would block the survey.
  status(late, "Open");
  status(late, "Closed");
  EXPECT_TRUE(sent(late));
  // Waits for the expected five; ending the app then joins the remaining jobs, so a wrong sixth
  // mail would be in the peer's records when they are counted.
  outboxOf(5);
  app.reset();
  EXPECT_EQ(peer.records().size(), 5u);  // incident, "Off", the request twice over, late
}

// The survey asks about the outcome the solved mail announced: it leaves after that mail, and
// stays back (the ticket says why, and it counts as not surveyed) when that mail did not go.
TEST_F(Csat, TheSurveyFollowsTheSolvedMailOrStaysBack) {
  // Sets up a solved mail of its own: the subscription fires when the status of an incident
  // changes and sends the template to the affected user. For ticket IR1 titled "Drucker" the
  // subject becomes "[IR1] Ihr Anliegen wurde gelöst: Drucker".
  app->store().Write([&](Tx& tx) {
    Obj tpl;
    tpl.ID = "mail.resolved";
    tpl.Class = "EmailTemplate";
    tpl.P["subject"] = "[$ID$] Ihr Anliegen wurde gelöst: $Title$";
    tpl.P["body"] = "Gelöst.";
    tx.Add(std::move(tpl));
    Obj sub;
    sub.ID = "sub.resolved";
    sub.Class = "Subscription";
    sub.P["displayName"] = "Vorfall gelöst → Benutzer";
    sub.P["targetClass"] = "Incident";
    sub.P["when"] = "updated";
    sub.P["changedField"] = "status";
    sub.P["toAffected"] = true;
    sub.P["enabled"] = true;
    sub.Rel["emailTemplate"] = {"mail.resolved"};
    tx.Add(std::move(sub));
    Obj u;
    u.ID = "u3";
    u.Class = "User";
    u.P["displayName"] = "Rita Refus";
    // The peer turns this recipient down at RCPT TO with a 550, which makes the solved mail to u3
    // fail.
    u.P["email"] = "refused@example.test";
    tx.Add(std::move(u));
  });
  const std::string ok = item({});
  status(ok, "Closed");
  const std::string refused = item({}, {{"affectedUser", {"u3"}}});
  status(refused, "Closed");
  // Returns the text of the first log entry that starts with the survey's name, or an empty string
  // while there is none. rfind with position 0 is a prefix test.
  auto note = [&](const std::string& id) {
    return app->store().Read([&](const Tx& tx) {
      for (const LogEntry& e : tx.Get(id)->Log) {
        if (e.Text.rfind("Zufriedenheitsumfrage", 0) == 0) return e.Text;
      }
      return std::string();
    });
  };
  // Waits for both signs, the three outbox records and the note on the refused ticket, since the
  // record of the failed mail alone does not prove that the note is written.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (outbox().size() < 3 || note(refused).empty()) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto box = outbox();
  // Three records, not four: the solved mails for IR1 and IR2 and the survey for IR1. The survey
  // held back for IR2 leaves no record in the outbox.
  ASSERT_EQ(box.size(), 3u);
  EXPECT_EQ(box[1].Subject, "[IR2] Ihr Anliegen wurde gelöst: Drucker");
  // Only the start is compared, because the rest of the status is the server's own reply text.
  EXPECT_EQ(box[1].Status.rfind("Fehler: RCPT TO abgelehnt: 550", 0), 0u) << box[1].Status;
  EXPECT_EQ(box[2].Subject, "[IR1] Wie zufrieden waren Sie?");
  EXPECT_TRUE(sent(ok));
  EXPECT_FALSE(sent(refused));
  EXPECT_EQ(note(refused),
            "Zufriedenheitsumfrage nicht gesendet: die Mail „[IR2] Ihr Anliegen "
            "wurde gelöst: Drucker“ an refused@example.test ging nicht hinaus (" +
                box[1].Status + ").");
  app->store().Read([&](const Tx& tx) {
    // The note must be the newest log entry and private.
    const LogEntry& e = tx.Get(refused)->Log.back();
    EXPECT_TRUE(e.Private);
    EXPECT_EQ(std::string_view(e.Kind), "mail");
  });
  app.reset();  // joins the mail jobs
  std::vector<std::string> subjects;
  for (const auto& m : peer.records()) subjects.push_back(m["subject"]);
  // The peer lists the mails it accepted in order of arrival: the solved mail comes before the
  // survey, and nothing for IR2 appears.
  EXPECT_EQ(subjects, (std::vector<std::string>{"[IR1] Ihr Anliegen wurde gelöst: Drucker",
                                                "[IR1] Wie zufrieden waren Sie?"}));
}

TEST_F(Csat, AnUndoneStatusChangeSendsNothing) {
  const std::string undone = item({});
  // The exception leaves the write after setStatus has already run, so everything the change
  // prepared, the mark and the mail, has to be dropped with the transaction.
  EXPECT_THROW(app->store().Write([&](Tx& tx) {
    setStatus(tx, *tx.Get(undone), "Closed", Actor{"", "Tech"});
    throw Error("abgebrochen");
  }),
               Error);
  EXPECT_FALSE(sent(undone));
  // Nor was the key made: until a survey went out, every link is refused.
  EXPECT_TRUE(app->store().Read([](const Tx& tx) { return !tx.D().Secrets.contains("csat:key"); }));
  // A second ticket that does close proves that mail works here. The undone ticket used up IR1, so
  // the one mail that arrives must be for IR2.
  const std::string other = item({{"title", "Zweiter"}});
  status(other, "Closed");
  outboxOf(1);
  app.reset();
  const auto mails = peer.records();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "[IR2] Wie zufrieden waren Sie?");
}

TEST_F(Csat, LinkBase) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://service.example.test/portal/", "https://service.example.test"},
      {"https://service.example.test:8443/portal", "https://service.example.test:8443"},
      {"https://h.example/app/portal/x", "https://h.example/app"},
      {"https://h.example///", "https://h.example"},
      {"/portal/", "/portal"},
      {"", "http://127.0.0.1:8080"},
      {"/", "http://127.0.0.1:8080"},
  };
  for (const auto& [url, want] : cases) {
    // csatBase runs in the same write, so it sees the address set one line before.
    const std::string got = app->store().Write([&](Tx& tx) {
      tx.Settings()["portalUrl"] = url;
      return csatBase(tx);
    });
    EXPECT_EQ(got, want) << url;
  }
  // A setting that is a number and not text counts as no address.
  app->store().Write([&](Tx& tx) { tx.Settings()["portalUrl"] = 5; });
  EXPECT_EQ(app->store().Read([](const Tx& tx) { return csatBase(tx); }), "http://127.0.0.1:8080");
}

// Fixture for the statistics: it writes the survey properties straight onto tickets, so no status
// changes and no mail is involved. Requests go through the real routes under two sessions, "all"
// for an administrator and "one" for a user limited to orgA.
class CsatStats : public Csat {
 protected:
  // A surveyed work item of `org` with a rating (0: none) surveyed `daysAgo` days ago.
  std::string rated(const std::string& org, int score, int daysAgo = 1, Rels rel = {}) {
    rel["org"] = {org};
    const std::string id = item({}, std::move(rel));
    app->store().Write([&](Tx& tx) {
      Obj* o = tx.Mut(id);
      o->SetT("csatSent", tx.now().add(-std::chrono::hours(24) * daysAgo));
      // A score of 0 leaves csatScore out altogether, so the ticket counts as sent but not as
      // rated.
      if (score) o->P["csatScore"] = double(score);
      // Scores 1 and 2 ask for a follow-up; 0 (unrated) and 3 to 5 do not.
      o->P["csatFollowUp"] = score > 0 && score < 3;
    });
    return id;
  }
  Json get(const std::string& sid, const std::string& target) {
    const Answer a = testing::callAs(routes, sid, "GET", target);
    EXPECT_EQ(a.code, 200) << a.body;
    return Json::parse(a.body);
  }
  void SetUp() override {
    // The base comes first, since it creates the app that the rest writes to.
    Csat::SetUp();
    app->store().Write([&](Tx& tx) {
      for (const char* id : {"orgA", "orgB"}) {
        Obj o;
        o.ID = id;
        o.Class = "Organisation";
        o.P["displayName"] = std::string("Kunde ") + id;
        tx.Add(o);
      }
      Obj t;
      t.ID = "tech1";
      t.Class = "User";
      t.P["displayName"] = "Tim Technik";
      tx.Add(t);
      all = testing::signIn(tx, "admin1", "admin", true);
      one = testing::signIn(tx, "op1", "incident", false, {"orgA"});
    });
    routes = app->routes();
  }
  Handler routes;
  std::string all, one;
};

TEST_F(CsatStats, AveragesGroupsAndScope) {
  Json s = get(all, "/api/csat");
  // With no surveys the answer still has all its fields, with an average of 0 and empty lists.
  EXPECT_EQ(s, Json::parse(R"({"days":90,"sent":0,"rated":0,"avg":0,"orgs":[],"techs":[],
                               "recent":[]})"));
  // resolvedBy wins over assignedTo: this ticket counts for Tim Technik although u1 is assigned.
  // The next one has no resolver, so its assignee counts.
  rated("orgA", 5, 3, {{"resolvedBy", {"tech1"}}, {"assignedTo", {"u1"}}});
  rated("orgA", 5, 2, {{"assignedTo", {"tech1"}}});
  const std::string low = rated("orgB", 2, 1);
  rated("orgB", 0, 1);
  rated("orgB", 4, 200);  // outside the 90 days
  s = get(all, "/api/csat");
  EXPECT_EQ(s["sent"], 4);
  EXPECT_EQ(s["rated"], 3);
  // (5 + 5 + 2) / 3 = 4.0. The unrated survey is in "sent" but not in the divisor.
  EXPECT_EQ(s["avg"], 4.0);
  EXPECT_EQ(s["orgs"], Json::parse(R"([
    {"name":"Kunde orgA","avg":5,"count":2,"sent":2,"unsatisfied":0},
    {"name":"Kunde orgB","avg":2,"count":1,"sent":2,"unsatisfied":1}])"));
  // The raw string needs the delimiter j because "(niemand)" is followed by a quote, and that pair
  // would end a plain raw string. Tickets with neither resolver nor assignee are grouped under
  // that name.
  EXPECT_EQ(s["techs"], Json::parse(R"j([
    {"name":"(niemand)","avg":2,"count":1,"sent":2,"unsatisfied":1},
    {"name":"Tim Technik","avg":5,"count":2,"sent":2,"unsatisfied":0}])j"));
  // Only rated surveys are listed. They were sent 1, 2 and 3 days ago, so index 2 is the ticket
  // with the resolver.
  ASSERT_EQ(s["recent"].size(), 3u);
  EXPECT_EQ(s["recent"][0]["id"], low);  // newest first
  EXPECT_EQ(s["recent"][0]["tech"], "");
  EXPECT_EQ(s["recent"][0]["followUp"], true);
  EXPECT_EQ(s["recent"][2]["tech"], "Tim Technik");
  // 5, 5 and 4 are 14 points from three: 4.6, not 4.7.
  rated("orgA", 4, 1);
  EXPECT_EQ(get(one, "/api/csat")["avg"], 4.6);
  // The period: a year takes in the old one; a huge or foolish "days" is read sanely.
  EXPECT_EQ(get(all, "/api/csat?days=365")["sent"], 6);
  // A number too long for an integer, one just past the limit, and the limit with an encoded plus
  // sign all end at 36500 days.
  for (const char* days : {"99999999999999999999999", "36501", "%2B36500"}) {
    const Json d = get(all, std::string("/api/csat?days=") + days);
    EXPECT_EQ(d["days"], 36500) << days;
    EXPECT_EQ(d["sent"], 6) << days;
  }
  // Zero, a negative number, text and an empty value fall back to the default of 90 days.
  for (const char* days : {"0", "-5", "x", ""}) {
    EXPECT_EQ(get(all, std::string("/api/csat?days=") + days)["days"], 90) << days;
  }
  // A caller limited to one customer sees that customer's surveys alone.
  s = get(one, "/api/csat");
  // The ratings 5, 5 and 4 of orgA; neither the counts nor the groups show a trace of orgB.
  EXPECT_EQ(s["sent"], 3);
  EXPECT_EQ(s["recent"].size(), 3u);
  ASSERT_EQ(s["orgs"].size(), 1u);
  EXPECT_EQ(s["orgs"][0]["name"], "Kunde orgA");
}

TEST_F(CsatStats, FollowUpDone) {
  const std::string low = rated("orgB", 1);
  // The ticket exists but belongs to orgB, so the caller of orgA gets the same 404 as for an
  // unknown id and cannot tell the two apart.
  Answer a = testing::callAs(routes, one, "POST", "/api/csat/" + low + "/done", R"({"note":"x"})");
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(Json::parse(a.body)["error"], "nicht gefunden");
  a = testing::callAs(routes, all, "POST", "/api/csat/nix/done", "{}");
  EXPECT_EQ(a.code, 404);
  a = testing::callAs(routes, all, "POST", "/api/csat/" + low + "/done",
                      R"({"Note":" angerufen "})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(Json::parse(a.body), (Json{{"ok", true}}));
  // A body that is not JSON still completes the follow-up, just without a note. A second call on
  // the same ticket is accepted and adds a history entry of its own.
  a = testing::callAs(routes, all, "POST", "/api/csat/" + low + "/done", "kein json");
  EXPECT_EQ(a.code, 200);
  app->store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(low);
    EXPECT_FALSE(o->B("csatFollowUp"));
    // Guards the index below: the two calls left the last two entries, the one with the note
    // first.
    ASSERT_GE(o->History.size(), 2u);
    const Hist& first = o->History[o->History.size() - 2];
    EXPECT_EQ(first.What, "Kundenzufriedenheit nachgefasst: angerufen");
    EXPECT_EQ(first.By, "Name admin1");
    EXPECT_EQ(o->History.back().What, "Kundenzufriedenheit nachgefasst");
  });
}

}  // namespace
}  // namespace pelkar

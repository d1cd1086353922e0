// The technician schedule in process, in the zone Europe/Berlin: the board's window and
// lists, the booking with its refusals, defaults, history and conflicts, the status route,
// the confirmation and reminder mails through a real SMTP peer, and the iCalendar file.

#include "msp/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../server/server_support.h"
#include "base/text.h"
#include "mail/module.h"
#include "mail/notifier.h"
#include "msp/module.h"
#include "server/app.h"
#include "store/store.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

// The array is static because the returned list refers to modules by pointer and is used after
// this function has returned.
Modules scheduleModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &mailModule(),
                                           &mspModule()};
  return kModules;
}

// Dereferences the parse result unchecked, so it is meant for well-formed literals only.
Time at(const char* rfc) {
  return *parseRFC3339(rfc);
}

// Runs the whole app in process with a movable clock and an SMTP peer. The store holds two
// customers, one technician, one contact person and three sessions with different rights.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the app is created, because the expected texts are in local time: 07:00 UTC in
    // May must read 09:00.
    setenv("TZ", "Europe/Berlin", 1);
    app = dir.app(scheduleModules());
    // The clock reads the member on every call, so a test moves time just by assigning to now. It
    // does not advance by itself.
    app->store().setClock([this] { return now; });
    app->store().Write([&](Tx& tx) {
      tx.Settings()["smtpHost"] = "127.0.0.1";
      tx.Settings()["smtpPort"] = peer.port();
      tx.Settings()["smtpFrom"] = "service@example.test";
      tx.Settings()["companyName"] = "Muster IT GmbH";
      for (const char* id : {"orgA", "orgB"}) {
        Obj o;
        o.ID = id;
        o.Class = "Organisation";
        o.P["displayName"] = std::string("Kunde ") + id;
        tx.Add(o);
      }
      admin = testing::signIn(tx, "admin1", "admin", true);
      // This session is limited to orgA; it serves to show that tickets and appointments of orgB
      // stay hidden.
      scoped = testing::signIn(tx, "op1", "incident", false, {"orgA"});
      author = testing::signIn(tx, "au1", "author", true);
      tx.Mut("admin1")->P["displayName"] = "Anna Admin";
      Obj u;
      u.ID = "tech1";
      u.Class = "User";
      u.P["displayName"] = "Tim Technik";
      u.P["department"] = "Außendienst";
      u.P["loginEnabled"] = true;
      u.Rel["roles"] = {"role.op1"};
      tx.Add(u);
      // The same Obj is reused for the contact person. P and Rel are replaced as a whole, so
      // neither the login nor the role of the technician carries over.
      u.ID = "user1";
      u.P = {{"displayName", "Lena Kraus"}, {"firstName", "Lena"}, {"email", "lena@kunde.example"}};
      u.Rel = {{"org", {"orgA"}}};
      tx.Add(u);
    });
    routes = app->routes();
  }

  // A work item with its display number "IR<n>".
  std::string ticket(int n, Props p = {}, std::string org = "orgA", std::string cls = "Incident") {
    // Status and title are filled in only where the caller gave none, while the number is set in
    // any case. The affected user is user1 even for orgB tickets, which makes that user the
    // recipient of the mails.
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      o.P = std::move(p);
      if (!o.P.contains("status")) o.P["status"] = "Active";
      if (!o.P.contains("title")) o.P["title"] = "Drucker defekt";
      o.P["ticketNo"] = "IR" + std::to_string(n);
      // An empty org leaves the relation out altogether instead of storing an empty id.
      if (!org.empty()) o.Rel["org"] = {org};
      o.Rel["affectedUser"] = {"user1"};
      return tx.Add(std::move(o))->ID;
    });
  }

  // A null body is sent as an empty string, not as the JSON text "null".
  testing::Answer call(const std::string& sid, const std::string& method, const std::string& path,
                       const Json& body = nullptr) {
    return testing::callAs(routes, sid, method, path, body.is_null() ? "" : body.dump());
  }
  Json ok(const std::string& sid, const std::string& method, const std::string& path,
          const Json& body = nullptr) {
    const auto a = call(sid, method, path, body);
    EXPECT_EQ(a.code, 200) << method << " " << path << ": " << a.body;
    return Json::parse(a.body);
  }
  Json book(const std::string& wi, const char* start, int64_t minutes, Json more = Json::object()) {
    Json b = {{"workItem", wi}, {"technician", "tech1"}, {"start", start}, {"minutes", minutes}};
    // The caller's fields are merged last, so they can override the defaults as well as add to
    // them.
    b.update(more);
    return ok(admin, "POST", "/api/schedule", b);
  }
  // The board straight from the store, for clocks the test sessions would not outlive.
  Json board(std::string_view from = "", std::string_view days = "") {
    // Stands in for the rights of a session, here with access to all customers.
    Perm all;
    all.AllOrgs = true;
    return Json::parse(
        app->store().Read([&](const Tx& tx) { return scheduleBoard(tx, all, from, days, ""); }));
  }
  // The reference is used after the Read has ended, so tests fetch the object again after a change
  // instead of holding on to an earlier one.
  const Obj& obj(const std::string& id) {
    return *app->store().Read([&](const Tx& tx) { return tx.Get(id); });
  }
  // The appointment mails of the outbox once `n` of them are done with (they leave on jobs
  // of their own), and what the peer received of them.
  std::vector<MailRec> outbox(size_t n) {
    auto done = [&] {
      return app->store().Read([](const Tx& tx) {
        std::vector<MailRec> out;
        for (const OutboxRecord& r : tx.D().Outbox) {
          MailRec m = MailRec::fromRecord(r);
          if (m.Rule == "appointment" && m.Status != kWaiting) out.push_back(std::move(m));
        }
        return out;
      });
    };
    // Waits on the steady clock, because the store's clock stands still. After 60 seconds it gives
    // up and returns what is there, leaving it to the caller's size check to fail.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         done().size() < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Waits for the outbox first, since the peer's records are complete only once the mails are
  // done. The parameter counts finished mails, failed ones included, so the peer may have received
  // fewer than n.
  std::vector<Json> mails(size_t n) {
    EXPECT_EQ(outbox(n).size(), n);
    std::vector<Json> out;
    for (Json& m : peer.records()) {
      // Confirmations and reminders both carry this wording in the subject, so both are returned.
      if (std::string(m["subject"]).find("Termin am") != std::string::npos)
        out.push_back(std::move(m));
    }
    return out;
  }

  Time now = at("2024-05-01T08:00:00Z");  // a Wednesday
  testing::SmtpPeer peer{{}};
  testing::ServerTestDir dir;
  std::unique_ptr<App> app;
  Handler routes;
  std::string admin, scoped, author;
};

TEST_F(Schedule, BoardWindowFollowsTheQueryAndTheMondayRule) {
  const Json b = ok(admin, "GET", "/api/schedule?from=2024-04-29&days=7");
  EXPECT_EQ(b["from"], "2024-04-29");
  EXPECT_EQ(b["days"], 7);
  std::vector<std::string> keys;
  for (const auto& [k, _] : b["kinds"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"internal", "onsite", "phone", "remote"}));
  EXPECT_EQ(b["kinds"]["onsite"], "Vor Ort");

  // Only 1 to 42 days are accepted. Zero, 43, negative values and text fall back to a week without
  // an error.
  const std::pair<const char*, int> days[] = {{"0", 7},   {"43", 7},  {"-1", 7},
                                              {"abc", 7}, {"42", 42}, {"1", 1}};
  for (const auto& [q, want] : days) {
    EXPECT_EQ(ok(admin, "GET", std::string("/api/schedule?from=2024-04-29&days=") + q)["days"],
              want)
        << q;
  }
  // Month 13 is no date, so the board falls back to the Monday of the current week, just as it
  // does without a parameter.
  EXPECT_EQ(ok(admin, "GET", "/api/schedule?from=2024-13-01")["from"], "2024-04-29");
  EXPECT_EQ(ok(admin, "GET", "/api/schedule")["from"], "2024-04-29");
  now = at("2024-05-05T20:00:00Z");  // Sunday 22:00 local
  EXPECT_EQ(board()["from"], "2024-04-29");
  // In UTC this is still Sunday. The board must already show the new week, because the Monday is
  // taken from the local date.
  now = at("2024-05-05T22:30:00Z");  // already Monday 00:30 local
  EXPECT_EQ(board()["from"], "2024-05-06");
}

TEST_F(Schedule, TechniciansAreConsoleUsersOfTheProviderWithLogin) {
  app->store().Write([&](Tx& tx) {
    testing::addRole(tx, "role.eu", "enduser", false);
    // The first three users each break exactly one condition: an end-user role, no login, or
    // belonging to a customer. The last two meet all of them.
    const std::tuple<const char*, const char*, bool, const char*> users[] = {
        {"t.enduser", "role.eu", true, ""},
        {"t.nologin", "role.op1", false, ""},
        {"t.customer", "role.op1", true, "orgA"},
        {"t.zed", "role.op1", true, ""},
        {"t.bert", "role.admin1", true, ""}};
    for (const auto& [id, role, login, org] : users) {
      Obj u;
      u.ID = id;
      u.Class = "User";
      u.P["displayName"] = std::string(id) == "t.zed"    ? "zed"
                           : std::string(id) == "t.bert" ? "Bert"
                                                         : id;
      u.P["loginEnabled"] = login;
      u.Rel["roles"] = {role};
      if (*org) u.Rel["org"] = {org};
      tx.Add(u);
    }
  });
  std::vector<std::string> names;
  const Json techs = ok(admin, "GET", "/api/schedule")["techs"];
  for (const Json& t : techs) names.push_back(t["name"]);
  // The users of signIn carry "Name …"; Tim comes from the fixture.
  EXPECT_EQ(names, (std::vector<std::string>{"Anna Admin", "Bert", "Name au1", "Name op1",
                                             "Tim Technik", "zed"}));
  // Booking applies the same rule as the list, so an id that the board would not offer is refused
  // even when it is sent directly.
  for (const char* id : {"t.enduser", "t.nologin", "t.customer"}) {
    const auto a =
        call(admin, "POST", "/api/schedule",
             {{"workItem", ticket(1)}, {"technician", id}, {"start", "2024-05-03T07:00:00Z"}});
    EXPECT_EQ(a.code, 400) << id;
    EXPECT_EQ(Json::parse(a.body)["error"], "Bitte einen Techniker wählen");
  }
}

TEST_F(Schedule, BoardListsAppointmentsInTheWindowAndTicketsStillWaiting) {
  // The numbers are chosen for the order. The ticket waiting for an appointment comes first, then
  // the rest by number: 4 before 12, where a comparison as text would put "IR12" first. The closed
  // ticket and the activity without a customer do not appear.
  const std::string wait = ticket(9, {{"status", "WaitAppt"}});
  ticket(12);
  ticket(3, {{"status", "Closed"}});
  ticket(4, {}, "orgB");
  ticket(5, {}, "", "ManualActivity");
  auto week = [&] { return board("2024-05-06"); };
  Json b = ok(admin, "GET", "/api/schedule?from=2024-05-06");
  std::vector<std::string> order;
  for (const Json& t : b["tickets"]) order.push_back(t["ticket"]);
  EXPECT_EQ(order, (std::vector<std::string>{"IR9", "IR4", "IR12"}));
  ASSERT_EQ(b["pending"].size(), 1u);
  EXPECT_EQ(b["pending"][0]["id"], wait);
  // The scoped operator sees IR9 and IR12; IR4 belongs to orgB.
  EXPECT_EQ(ok(scoped, "GET", "/api/schedule")["tickets"].size(), 2u);

  // Ends exactly at the window start (Monday 00:00 local): not on the board, but coming.
  const std::string edge = book(wait, "2024-05-05T21:00:00Z", 60)["id"];
  b = week();
  EXPECT_TRUE(b["appointments"].empty());
  EXPECT_TRUE(b["pending"].empty());
  EXPECT_TRUE(b["tickets"][0]["hasAppt"]);
  // Booked in reverse order, so the board has to sort by start and not by creation.
  const std::string later = book(wait, "2024-05-07T07:00:00Z", 30)["id"];
  const std::string early = book(wait, "2024-05-06T07:00:00Z", 30)["id"];
  b = week();
  ASSERT_EQ(b["appointments"].size(), 2u);
  EXPECT_EQ(b["appointments"][0]["id"], early);
  EXPECT_EQ(b["appointments"][1]["id"], later);
  const Json& row = b["appointments"][0];
  EXPECT_EQ(row["ticket"], "IR9");
  EXPECT_EQ(row["techName"], "Tim Technik");
  EXPECT_EQ(row["orgName"], "Kunde orgA");
  EXPECT_EQ(row["contactMail"], "lena@kunde.example");
  EXPECT_EQ(row["start"], "2024-05-06T07:00:00Z");
  // No mail was asked for, so the field is left out of the row instead of being sent empty.
  EXPECT_FALSE(row.contains("notified"));
  EXPECT_EQ(ok(admin, "GET", "/api/schedule?from=2024-05-06&tech=admin1")["appointments"].size(),
            0u);

  // Cancelled appointments leave the marking; a done one keeps it.
  for (const std::string& id : {edge, later, early}) {
    ok(admin, "POST", "/api/schedule/" + id + "/status", {{"status", "cancelled"}});
  }
  EXPECT_EQ(week()["pending"].size(), 1u);
  // A cancelled appointment can still be set to done. It lies five days ahead at this point, so
  // the ticket counts as provided for again.
  ok(admin, "POST", "/api/schedule/" + early + "/status", {{"status", "done"}});
  EXPECT_TRUE(week()["pending"].empty());
  // The appointment ended at 07:30 UTC, half an hour before this time.
  now = at("2024-05-06T08:00:00Z");  // and once it is over, the ticket waits again
  EXPECT_EQ(week()["pending"].size(), 1u);
}

TEST_F(Schedule, BookingAnswersConflictsHistoryAndTheConfirmation) {
  const std::string wi = ticket(2);
  const Json first = book(wi, "2024-05-03T07:00:00Z", 90, {{"kind", "onsite"}, {"notify", true}});
  // No conflict is answered as null, not as an empty array; the checks further down have to allow
  // for both forms.
  EXPECT_TRUE(first["conflicts"].is_null());
  EXPECT_EQ(first["notified"], "lena@kunde.example");
  const Obj& w = obj(wi);
  // The ticket's history holds local times: 07:00 UTC plus 90 minutes becomes 09:00–10:30.
  EXPECT_EQ(std::string(w.History.back().What),
            "Termin geplant: 03.05.2024 09:00–10:30, Vor Ort (Tim Technik)");
  // The ticket had no assignee before, so the booking has also assigned it to the technician.
  EXPECT_EQ(w.R1("assignedTo"), "tech1");
  const Obj& a = obj(first["id"]);
  // No title was sent, so the name is made up of the kind's label and the ticket's title.
  EXPECT_EQ(a.S("displayName"), "Vor Ort: Drucker defekt");
  EXPECT_EQ(a.S("status"), "planned");
  EXPECT_EQ(a.R1("org"), "orgA");
  EXPECT_EQ(a.S("notified"), "2024-05-01T08:00:00Z");

  const auto sent = mails(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["subject"], "[IR2] Termin am 03.05.2024 um 09:00 Uhr");
  const std::string body = sent[0]["body"];
  for (const char* line : {"Guten Tag Lena,", "  Wann:     Freitag, 03.05.2024, 09:00–10:30 Uhr",
                           "  Art:      Vor Ort", "  Techniker: Tim Technik",
                           "Bitte sorgen Sie dafür, dass der Arbeitsplatz zugänglich ist"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  }
  // The transfer may add a final line break to the body, so both endings are accepted.
  EXPECT_TRUE(body.ends_with("Viele Grüße\r\nMuster IT GmbH") ||
              body.ends_with("Viele Grüße\r\nMuster IT GmbH\r\n"))
      << body;

  // The second booking names the first; touching ends and cancelled ones do not.
  const Json second = book(ticket(7), "2024-05-03T08:00:00Z", 60);
  ASSERT_TRUE(second["conflicts"].is_array());
  EXPECT_EQ(second["conflicts"], Json::array({"03.05. 09:00–10:30 Vor Ort: Drucker defekt"}));
  EXPECT_EQ(second["notified"], "");
  EXPECT_EQ(obj(wi).R1("assignedTo"), "tech1");
  // The technician is now taken from 07:00 to 08:30 and from 08:00 to 09:00 UTC. Ending at 07:00
  // or starting at 09:00 only touches; 08:59 for one minute hits the second, and 06:30 to 07:30
  // hits the first.
  const struct {
    const char* start;
    int64_t minutes;
    size_t conflicts;
  } cases[] = {{"2024-05-03T06:00:00Z", 60, 0},
               {"2024-05-03T09:00:00Z", 60, 0},
               {"2024-05-03T08:59:00Z", 1, 1},
               {"2024-05-03T06:30:00Z", 60, 1}};
  for (const auto& c : cases) {
    const Json r = book(wi, c.start, c.minutes);
    EXPECT_EQ(r["conflicts"].is_null() ? 0u : r["conflicts"].size(), c.conflicts) << c.start;
    // Cancelled at once, so that a trial booking does not turn up as a conflict in the next round.
    ok(admin, "POST", "/api/schedule/" + std::string(r["id"]) + "/status",
       {{"status", "cancelled"}});
  }
  // A start with a fraction is stored, and checked, in whole seconds: ending at 07:00:00.5
  // would otherwise overlap the first appointment, which starts at 07:00 UTC.
  EXPECT_TRUE(book(wi, "2024-05-03T06:00:00.5Z", 60)["conflicts"].is_null());
  // A done appointment still occupies its time, unlike a cancelled one. 08:15 to 08:30 lies within
  // both bookings, hence two conflicts.
  ok(admin, "POST", "/api/schedule/" + std::string(second["id"]) + "/status", {{"status", "done"}});
  EXPECT_EQ(book(wi, "2024-05-03T08:15:00Z", 15)["conflicts"].size(), 2u);
}

TEST_F(Schedule, RefusalsChangeNothingAndDefaultsApply) {
  const std::string wi = ticket(2);
  // An object that exists but is no ticket, for the refusal that must not depend on the id being
  // unknown.
  const std::string computer = app->store().Write([&](Tx& tx) {
    Obj c;
    c.Class = "Computer";
    c.P["displayName"] = "PC-1";
    return tx.Add(c)->ID;
  });
  const Json base = {{"workItem", wi}, {"technician", "tech1"}, {"start", "2024-05-03T07:00:00Z"}};
  // Copies the valid booking and changes single fields, so that each refusal below has one cause.
  auto with = [&](Json more) {
    Json b = base;
    b.update(more);
    return b;
  };
  // 1441 minutes is one more than a day. A number sent as a string is refused as a malformed
  // request and not converted, while user1 exists but is no technician.
  const struct {
    std::string sid;
    Json body;
    int code;
    const char* error;
  } refusals[] = {
      {author, base, 403, "Keine Berechtigung für diese Aktion"},
      {admin, with({{"minutes", 1441}}), 400, "Dauer höchstens 24 Stunden"},
      {admin, with({{"start", "morgen"}}), 400, "Beginn fehlt oder ist ungültig"},
      {admin, with({{"start", nullptr}}), 400, "Beginn fehlt oder ist ungültig"},
      {admin, with({{"minutes", "90"}}), 400, "ungültige Anfrage"},
      {admin, with({{"technician", "user1"}}), 400, "Bitte einen Techniker wählen"},
      {admin, with({{"workItem", computer}}), 400, "Bitte ein Ticket wählen"},
      {admin, with({{"id", "gibt-es-nicht"}}), 404, "Objekt nicht gefunden"},
  };
  for (const auto& r : refusals) {
    const auto a = call(r.sid, "POST", "/api/schedule", r.body);
    EXPECT_EQ(a.code, r.code) << r.body.dump();
    EXPECT_EQ(Json::parse(a.body)["error"], r.error) << r.body.dump();
  }
  // The scoped operator does not see orgB's ticket either.
  Json other = with({{"workItem", ticket(9, {}, "orgB")}});
  EXPECT_EQ(call(scoped, "POST", "/api/schedule", other).code, 400);
  // None of the refused requests may have left an appointment or a history entry behind, so this
  // check has to come before the first successful booking.
  app->store().Read([&](const Tx& tx) {
    EXPECT_TRUE(tx.Live("Appointment").empty());
    EXPECT_EQ(tx.Get(wi)->History.size(), 0u);
  });

  // Zero and negative lengths are not refused but become one hour. 1440 minutes, exactly a day, is
  // the longest length allowed.
  const struct {
    int64_t minutes;
    const char* end;
  } lengths[] = {
      {0, "2024-05-03T08:00:00Z"}, {-5, "2024-05-03T08:00:00Z"}, {1440, "2024-05-04T07:00:00Z"}};
  for (const auto& l : lengths) {
    const Json r = ok(admin, "POST", "/api/schedule", with({{"minutes", l.minutes}}));
    EXPECT_EQ(obj(r["id"]).S("end"), l.end) << l.minutes;
  }
  // Several lenient rules at once: an unknown kind ends up as "onsite", field names match in any
  // case, the location is trimmed, and 09:00:00.75 at +02:00 is stored as 07:00:00 UTC.
  const Json v = ok(admin, "POST", "/api/schedule",
                    with({{"KIND", "video"},
                          {"start", "2024-05-03T09:00:00.75+02:00"},
                          {"Location", "  Halle 2 "}}));
  const Obj& a = obj(v["id"]);
  EXPECT_EQ(a.S("kind"), "onsite");
  EXPECT_EQ(a.S("displayName"), "Vor Ort: Drucker defekt");
  EXPECT_EQ(a.S("start"), "2024-05-03T07:00:00Z");
  EXPECT_EQ(a.S("location"), "Halle 2");

  // "internal" sends nothing; a user with only a upn gets the mail there.
  EXPECT_EQ(ok(admin, "POST", "/api/schedule",
               with({{"kind", "internal"}, {"notify", true}}))["notified"],
            "");
  app->store().Write([&](Tx& tx) {
    // An empty address counts as none, so the mail goes to the upn instead.
    Obj* u = tx.Mut("user1");
    u->P["email"] = "";
    u->P["upn"] = "lena.kraus@kunde.example";
  });
  EXPECT_EQ(
      ok(admin, "POST", "/api/schedule", with({{"kind", "remote"}, {"notify", true}}))["notified"],
      "lena.kraus@kunde.example");
  // Exactly one mail in the whole test: the other bookings did not ask for one, and the internal
  // one asked in vain.
  const auto sent = mails(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rcpt"], Json::array({"lena.kraus@kunde.example"}));
  EXPECT_NE(std::string(sent[0]["body"]).find("Bitte halten Sie Ihr Gerät eingeschaltet"),
            std::string::npos);
}

TEST_F(Schedule, StatusRouteAndSavingAgain) {
  const std::string wi = ticket(2);
  // Booked for 90 minutes; the later steps change the length and then the start of this same
  // appointment.
  const std::string id = book(wi, "2024-05-03T07:00:00Z", 90)["id"];
  EXPECT_EQ(ok(admin, "POST", "/api/schedule/" + id + "/status", {{"status", "cancelled"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(obj(id).S("status"), "cancelled");
  // The change is noted twice: briefly on the appointment, and with date and local time on the
  // ticket, which may have several appointments.
  EXPECT_EQ(std::string(obj(id).History.back().What), "Termin abgesagt");
  EXPECT_EQ(std::string(obj(wi).History.back().What), "Termin abgesagt: 03.05.2024 09:00");
  // The id of a ticket is answered like an unknown id, since the route accepts appointments only.
  // The author is refused even with a valid id and status.
  const struct {
    std::string sid, path;
    Json body;
    int code;
    const char* error;
  } refusals[] = {
      {admin, id, {{"status", "x"}}, 400, "ungültige Anfrage"},
      {admin, id, {{"status", 1}}, 400, "ungültige Anfrage"},
      {admin, "nichts", {{"status", "done"}}, 404, "Termin nicht gefunden"},
      {admin, wi, {{"status", "done"}}, 404, "Termin nicht gefunden"},
      {author, id, {{"status", "done"}}, 403, "Keine Berechtigung für diese Aktion"},
  };
  for (const auto& r : refusals) {
    const auto a = call(r.sid, "POST", "/api/schedule/" + r.path + "/status", r.body);
    EXPECT_EQ(a.code, r.code) << r.body.dump();
    EXPECT_EQ(Json::parse(a.body)["error"], r.error);
  }

  // Set by hand to show that saving again clears it; otherwise the changed appointment would never
  // be reminded of.
  app->store().Write([&](Tx& tx) { tx.Mut(id)->P["reminded"] = "2024-05-02T08:00:00Z"; });
  // The body names no ticket, so the stored one has to be kept. Saving also brings the cancelled
  // appointment back to planned. The start is the same and only the length differs, hence
  // "geändert".
  ok(admin, "POST", "/api/schedule",
     {{"id", id}, {"technician", "tech1"}, {"start", "2024-05-03T07:00:00Z"}, {"minutes", 30}});
  EXPECT_EQ(obj(id).S("status"), "planned");
  EXPECT_TRUE(obj(id).P.at("reminded").is_null());
  EXPECT_EQ(std::string(obj(id).History.back().What), "Termin geändert");
  EXPECT_EQ(obj(id).R1("workItem"), wi);
  // A new start makes it "verschoben". The length is not carried over: without minutes the
  // appointment gets the default hour, 10:00–11:00, and not the 30 minutes saved before.
  ok(admin, "POST", "/api/schedule",
     {{"id", id}, {"technician", "tech1"}, {"start", "2024-05-03T08:00:00Z"}});
  EXPECT_EQ(std::string(obj(id).History.back().What), "Termin verschoben");
  EXPECT_EQ(std::string(obj(wi).History.back().What),
            "Termin verschoben: 03.05.2024 10:00–11:00, Vor Ort (Tim Technik)");
}

TEST_F(Schedule, RemindersGoOutOnceAtTheFirstPassInsideTheDayBefore) {
  const Time start = at("2024-05-03T07:00:00Z");
  const std::string wi = ticket(2);
  // Writes the appointment straight into the store, because a booking would set "notified" to the
  // current time. A zero time leaves the field out, and the extra properties override the
  // defaults.
  auto appt = [&](const Time& notified, Props more = {}) {
    return app->store().Write([&](Tx& tx) {
      Obj a;
      a.Class = "Appointment";
      a.P = {{"displayName", "Vor Ort: Drucker"},
             {"start", "2024-05-03T07:00:00Z"},
             {"end", "2024-05-03T08:30:00Z"},
             {"kind", "onsite"},
             {"status", "planned"}};
      if (!notified.isZero()) a.SetT("notified", notified);
      for (auto& [k, v] : more) a.P[k] = v;
      a.Rel = {{"workItem", {wi}}, {"technician", {"tech1"}}, {"org", {"orgA"}}};
      return tx.Add(std::move(a))->ID;
    });
  };
  // Confirmed 40 hours ahead, this one is due a reminder. The next was confirmed only 30 hours
  // ahead and gets none, as its confirmation is still recent.
  const std::string due = appt(start.add(-std::chrono::hours(40)));
  const std::string late = appt(start.add(-std::chrono::hours(30)));
  // Four that must stay silent: never confirmed, done, cancelled, and already reminded.
  appt({});
  appt(start.add(-std::chrono::hours(40)), {{"status", "done"}});
  appt(start.add(-std::chrono::hours(40)), {{"status", "cancelled"}});
  appt(start.add(-std::chrono::hours(40)), {{"reminded", "2024-05-01T08:00:00Z"}});
  // Changed to "internal" after the confirmation: reminded all the same.
  const std::string internal = appt(start.add(-std::chrono::hours(48)), {{"kind", "internal"}});

  // The first pass is 24 hours and one minute before the start and still too early. The second, at
  // exactly 24 hours, sends; the other two must not send again.
  for (const char* pass : {"2024-05-02T06:59:00Z", "2024-05-02T07:00:00Z", "2024-05-02T07:00:30Z",
                           "2024-05-03T06:00:00Z"}) {
    now = at(pass);
    app->runJobs(now);
  }
  const auto sent = mails(2);
  ASSERT_EQ(sent.size(), 2u);
  for (const Json& m : sent) {
    EXPECT_EQ(m["subject"], "Erinnerung: [IR2] Termin am 03.05.2024 um 09:00 Uhr");
    EXPECT_NE(
        std::string(m["body"]).find(
            "wir erinnern an unseren Termin morgen zu Ihrem Anliegen [IR2] „Drucker defekt“:"),
        std::string::npos);
  }
  EXPECT_EQ(obj(due).S("reminded"), "2024-05-02T07:00:00Z");
  EXPECT_EQ(obj(internal).S("reminded"), "2024-05-02T07:00:00Z");
  EXPECT_TRUE(obj(late).S("reminded").empty());

  // A started appointment gets none; a refused mail leaves "reminded" set.
  const std::string started = appt(start.add(-std::chrono::hours(40)));
  now = at("2024-05-03T07:00:01Z");
  app->runJobs(now);
  EXPECT_TRUE(obj(started).S("reminded").empty());
  app->store().Write([&](Tx& tx) { tx.Settings()["smtpPort"] = 1; });
  // The clock goes back into the day before, so the same appointment is due again, now with a port
  // where the delivery fails.
  now = at("2024-05-02T08:00:00Z");
  app->runJobs(now);
  EXPECT_EQ(obj(started).S("reminded"), "2024-05-02T08:00:00Z");
  // Two delivered reminders and the failed one, which comes last. All three count as finished, but
  // the peer has received only two.
  const auto box = outbox(3);
  ASSERT_EQ(box.size(), 3u);
  EXPECT_NE(box.back().Status, kSent);
  EXPECT_EQ(mails(3).size(), 2u);
}

TEST_F(Schedule, CalendarFileFoldsEscapesAndNamesByLocalStart) {
  const std::string wi = ticket(2);
  // Long enough that the SUMMARY line has to be folded.
  const std::string title80(80, 'A');
  const std::string id =
      book(wi, "2024-05-03T07:00:00Z", 90,
           {{"title", title80}, {"notes", "Schlüssel\r\nbei; Empfang, bitte"}})["id"];
  auto ics = [&](const std::string& sid, const std::string& path) {
    return call(sid, "GET", "/api/schedule/" + path + "/ics");
  };
  const auto a = ics(admin, id);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  // The file name uses the local start, 09:00, while the times inside the file are in UTC.
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"Termin-2024-05-03-0900.ics\"");
  const std::string& f = a.body;
  ASSERT_TRUE(f.ends_with("END:VCALENDAR\r\n"));
  // Walks through the file line by line: each must end in CRLF, hold at most 75 octets and contain
  // no bare line feed.
  size_t from = 0;
  while (from < f.size()) {
    const size_t crlf = f.find("\r\n", from);
    ASSERT_NE(crlf, std::string::npos);
    EXPECT_LE(crlf - from, 75u) << f.substr(from, crlf - from);
    EXPECT_EQ(f.substr(from, crlf - from).find('\n'), std::string::npos);
    from = crlf + 2;
  }
  // "SUMMARY:" takes 8 of the 75 octets, so 67 characters of the title fit on the first line and
  // the remaining 13 follow after a blank. DTSTAMP is the store's clock.
  for (const std::string& line :
       {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pelkar//Einsatzplanung//"
        "DE\r\nMETHOD:PUBLISH\r\n"
        "BEGIN:VEVENT\r\nUID:" +
            id + "@pelkar\r\nDTSTAMP:20240501T080000Z\r\n",
        std::string("DTSTART:20240503T070000Z\r\nDTEND:20240503T083000Z\r\n"),
        "SUMMARY:" + title80.substr(0, 67) + "\r\n " + title80.substr(67) + "\r\n",
        std::string("STATUS:CONFIRMED\r\nBEGIN:VALARM\r\nTRIGGER:-PT30M\r\nACTION:DISPLAY\r\n")}) {
    EXPECT_NE(f.find(line), std::string::npos) << line << "\n" << f;
  }
  // The expected text is built with the same two functions that have a test of their own below.
  // The literal check after it makes sure that the escaping really took place: the CRLF in the
  // notes becomes a single \n.
  const std::string desc = icsFold(icsEsc(
      "DESCRIPTION:Vor Ort – Kunde orgA\nIR2 Drucker defekt\nAnsprechpartner: Lena Kraus \n\n"
      "Schlüssel\r\nbei; Empfang, bitte"));
  EXPECT_NE(f.find(desc), std::string::npos) << f;
  EXPECT_NE(desc.find("Schlüssel\\nbei\\; Empfang\\, bitte"), std::string::npos) << desc;

  ok(admin, "POST", "/api/schedule/" + id + "/status", {{"status", "cancelled"}});
  EXPECT_NE(ics(admin, id).body.find("STATUS:CANCELLED\r\n"), std::string::npos);
  // The calendar knows no "done" here; anything carried out stays CONFIRMED.
  ok(admin, "POST", "/api/schedule/" + id + "/status", {{"status", "done"}});
  EXPECT_NE(ics(admin, id).body.find("STATUS:CONFIRMED\r\n"), std::string::npos);
  // Without a location the whole line is left out. Once one is saved, it stands between the status
  // and the alarm, with its comma escaped.
  EXPECT_EQ(ics(admin, id).body.find("LOCATION"), std::string::npos);
  ok(admin, "POST", "/api/schedule",
     {{"id", id},
      {"technician", "tech1"},
      {"start", "2024-05-03T07:00:00Z"},
      {"location", "Halle 2, Tor 3"}});
  EXPECT_NE(
      ics(admin, id).body.find("STATUS:CONFIRMED\r\nLOCATION:Halle 2\\, Tor 3\r\nBEGIN:VALARM"),
      std::string::npos);

  const std::string other = app->store().Write([&](Tx& tx) {
    Obj o;
    o.Class = "Appointment";
    o.Rel["org"] = {"orgB"};
    return tx.Add(o)->ID;
  });
  // An appointment of another customer, a ticket's id and an unknown id all get the same
  // plain-text answer, so it does not tell whether the object exists.
  for (const auto& [sid, path] :
       {std::pair{scoped, other}, std::pair{admin, wi}, std::pair{admin, std::string("nichts")}}) {
    const auto r = ics(sid, path);
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.body, "nicht gefunden\n");
  }
  // An appointment without times or customer, as another program may leave one.
  const auto bare = ics(admin, other);
  ASSERT_EQ(bare.code, 200);
  // Absent times are written as the first day of year 1, and the description starts with the dash
  // because there is no kind to name.
  EXPECT_NE(bare.body.find("DTSTART:00010101T000000Z\r\nDTEND:00010101T000000Z\r\nSUMMARY:\r\n"
                           "DESCRIPTION: – Kunde orgB\r\n"),
            std::string::npos)
      << bare.body;
}

TEST(IcsFold, CutsAt75OctetsWithoutSplittingACharacter) {
  EXPECT_EQ(icsEsc("a\\b;c,d\r\ne:f"), "a\\\\b\\;c\\,d\\ne:f");
  const std::string ascii = "SUMMARY:" + std::string(80, 'x');
  // 88 octets in all: 75 on the first line, then a blank and the remaining 13.
  const std::string f = icsFold(ascii);
  EXPECT_EQ(f, ascii.substr(0, 75) + "\r\n " + ascii.substr(75) + "\r\n");
  // "ü" takes bytes 75 and 76 (1-based): the first piece stops before it.
  const std::string umlaut = std::string(74, 'y') + "ü" + std::string(100, 'z');
  const std::string g = icsFold(umlaut);
  EXPECT_EQ(g.substr(0, 76), std::string(74, 'y') + "\r\n");
  EXPECT_EQ(g.substr(76, 3), " ü");
  // 176 octets make three lines: 74, then a blank with the "ü" and 72 more, then a blank with the
  // last 28.
  size_t lines = 0;
  for (size_t from = 0; from < g.size(); ++lines) {
    const size_t crlf = g.find("\r\n", from);
    EXPECT_LE(crlf - from, 75u);
    from = crlf + 2;
  }
  EXPECT_EQ(lines, 3u);
  std::string back;
  // Undoes the folding by dropping one leading blank from each continuation line; the result must
  // match the input byte for byte.
  for (const std::string& part : split(g, "\r\n"))
    back += part.empty() || part[0] != ' ' ? part : part.substr(1);
  EXPECT_EQ(back, umlaut);
  // Exactly 75 octets still fit, so there is no fold and no empty continuation line.
  EXPECT_EQ(icsFold(std::string(75, 'q')), std::string(75, 'q') + "\r\n");
  // Bytes that are no UTF-8 still end the loop, each written as U+FFFD (three octets): 25 on
  // the first line, 24 after each blank.
  const std::string bad = icsFold(std::string(160, '\x80'));
  // 25 + 5 × 24 = 145 characters fill six lines and the last 15 a seventh. That makes six folds of
  // three octets each, plus the final CRLF.
  EXPECT_EQ(bad.size(), 160u * 3 + 2 + 3 * 6);
  EXPECT_TRUE(validUtf8(bad));
}

}  // namespace
}  // namespace pelkar

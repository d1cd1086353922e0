// The object-action route through the route table with signed-in sessions, against the App's
// simulator: the frame's answers, the secrets with re-authentication, offboarding, the
// removable-media allow list and the ticket from a security incident.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "auth/seclog.h"
#include "base/encoding.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365/ops/actions.h"
#include "server/access.h"
#include "store/ids.h"
#include "support/eventually.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::kBakeryTenant;
using testing::kLawTenant;
using testing::makeRequest;
using testing::record;

// Sends object actions as signed-in sessions to the App's route table while a simulated transport
// answers for Microsoft. A request goes out through act(); the tests then look at the answer, at
// the store with its history and ticket log, at the security log and at the calls the transport
// recorded. SetUp provides an administrator session, and sync() or add() supplies the objects.
// Time is the fixture's clock, which the ten-minute confirmation and the sync stamps depend on.
// The derived classes add helpers for offboarding, removable media and tickets.
class ActionsTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    // Runs first, because the routes and the session below are taken from the App it sets up.
    SyncFixture::SetUp();
    routes = app->routes();
    admin = session("u-admin", "admin", true);
  }

  std::string session(const std::string& user, const char* profile, bool allOrgs,
                      std::vector<std::string> orgs = {}) {
    // Puts the session into the store without the login route, so no password is needed. It counts
    // as freshly confirmed at the clock's current time, which is why secrets can be shown right
    // away.
    return app->store().Write(
        [&](Tx& tx) { return testing::signIn(tx, user, profile, allOrgs, std::move(orgs)); });
  }

  Answer act(const std::string& id, const std::string& action, const Json& args = Json::object(),
             const std::string& sid = "") {
    // An empty sid stands for the administrator, so this helper cannot send an anonymous request.
    const std::string body = Json{{"action", action}, {"args", args}}.dump();
    return testing::callAs(routes, sid.empty() ? admin : sid, "POST", "/api/m365/" + id + "/action",
                           body);
  }
  static Json json(const Answer& a) { return Json::parse(a.body); }
  // Gives "" for an answer without an error field, but the body has to be a JSON object.
  static std::string error(const Answer& a) { return json(a).value("error", ""); }

  // The object's ID is left unset, and the one the store assigned is returned for use in relations
  // and requests.
  std::string add(const std::string& cls, Props p, Rels r = {}) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      o.P = std::move(p);
      o.Rel = std::move(r);
      return tx.Add(std::move(o))->ID;
    });
  }
  std::string ticket(const std::string& orgID) {
    return add("Incident", {{"title", "Ticket"}}, {{"org", {orgID}}});
  }
  // Every text the store keeps about the object: properties, history and log.
  std::string trail(const std::string& id) {
    // Tests search this text for passwords and keys that must not be kept anywhere on the object.
    const Obj o = get(id);
    std::string out = Json(o.P).dump();
    for (const Hist& h : o.History) out += std::string(h.What.view()) + "\n";
    for (const LogEntry& l : o.Log) out += l.Text + "\n";
    return out;
  }
  // Reads the log back from its files, in the order files() gives, so tests see what was really
  // written. Each line has to go through decode() to become an event.
  std::vector<SecEvent> secEvents() {
    std::vector<SecEvent> out;
    SecLog* log = secLog(*app);
    for (const std::string& f : log->files()) {
      for (const std::string& line : readLines(log->dir() + "/" + f).lines) {
        out.push_back(log->decode(line));
      }
    }
    return out;
  }
  std::string lawFirm() {
    const std::string law = addOrg("Kanzlei Test", kLawTenant);
    sync(law);
    return law;
  }
  // A synced Windows computer of the organisation with BitLocker on.
  Obj computer(const std::string& orgID) {
    for (Obj& o : live("WindowsComputer")) {
      // entraDeviceId is what the BitLocker request filters by, so a computer without one would be
      // of no use to the callers.
      if (o.R1("org") == orgID && !o.S("entraDeviceId").empty() && o.B("encrypted")) return o;
    }
    // Marks the test as failed without stopping it; the caller goes on with an object whose ID is
    // empty.
    ADD_FAILURE() << "kein verschlüsselter Computer";
    return {};
  }

  Handler routes;
  std::string admin;
};

TEST_F(ActionsTest, FrameAnswers) {
  sync();
  // A customer with an empty tenant, for the answer about a missing connection.
  const std::string bare = addOrg("Ohne Mandant", "");
  // The lambda is called on the spot, so pc can be const. Without a match it is an empty object,
  // and the assertion on its ID ends the test.
  const Obj pc = [&] {
    for (Obj& o : live("WindowsComputer")) {
      if (o.R1("org") == org) return o;
    }
    return Obj{};
  }();
  const Obj phone = [&] {
    for (Obj& o : live("MobileDevice")) {
      if (o.R1("org") == org) return o;
    }
    return Obj{};
  }();
  ASSERT_FALSE(pc.ID.empty());
  ASSERT_FALSE(phone.ID.empty());
  // Has no identifier from Microsoft. The next one has an intuneId and so looks synced, but its
  // customer has no tenant.
  const std::string handMade =
      add("WindowsComputer", {{"displayName", "PC-HAND"}}, {{"org", {org}}});
  const std::string elsewhere =
      add("WindowsComputer", {{"displayName", "PC-X"}, {"intuneId", "i"}}, {{"org", {bare}}});
  const std::string medium = add("RemovableMedia", {{"displayName", "Stick"}}, {{"org", {org}}});
  const std::string inc =
      add("SecurityIncident", {{"displayName", "Vorfall"}, {"secStatus", "new"}}, {{"org", {org}}});
  const std::string incident = session("u-inc", "incident", true);

  // The rows also pin which check answers first. delete on elsewhere gives 400 for the missing
  // connection, not the 403 that a connected customer's computer gets, so the connection is
  // checked before the action. An empty action is answered like delete. An unknown ID gives 400
  // here, not 404.
  struct Case {
    std::string id, action, sid;
    int code;
    std::string error;
  } cases[] = {
      {pc.ID, "delete", "", 403,
       "Infrastruktur ist schreibgeschützt – an Objekten aus Microsoft 365 ist nur der "
       "Offboarding-Standardprozess erlaubt"},
      {pc.ID, "", "", 403,
       "Infrastruktur ist schreibgeschützt – an Objekten aus Microsoft 365 ist nur der "
       "Offboarding-Standardprozess erlaubt"},
      {elsewhere, "delete", "", 400,
       "Der Kunde dieses Objekts ist nicht mit Microsoft 365 verbunden"},
      {pc.ID, "laps", incident, 403, "Keine Berechtigung für diese Aktion"},
      {phone.ID, "laps", "", 400,
       "Aktion laps ist für " + phone.S("displayName") + " nicht möglich"},
      {handMade, "laps", "", 400, "PC-HAND stammt nicht aus Microsoft 365"},
      {"nope", "laps", "", 400, "Objekt nicht gefunden"},
      {medium, "secResolve", "", 400, "Aktion secResolve ist für Stick nicht möglich"},
  };
  for (const Case& c : cases) {
    Answer a = act(c.id, c.action, Json::object(), c.sid);
    EXPECT_EQ(a.code, c.code) << c.action << " " << a.body;
    EXPECT_EQ(error(a), c.error) << c.action;
  }

  // The incident profile may move a security incident along; the medium without any
  // identifier resolved above and reached its class check.
  Answer a = act(inc, "secInvestigate", Json::object(), incident);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a)["status"], "investigating");
  // Taking up the incident sets no end time; secResolve below is what stamps it.
  EXPECT_TRUE(get(inc).P["resolvedAt"].is_null());
  a = act(inc, "secResolve", Json::object(), incident);
  ASSERT_EQ(a.code, 200) << a.body;
  const Obj done = get(inc);
  EXPECT_EQ(done.S("secStatus"), "resolved");
  // The fixture's clock stands at this moment, so the stamp can be compared exactly.
  EXPECT_EQ(done.S("resolvedAt"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(std::string(done.History.back().What.view()),
            "Microsoft 365: Sicherheitsvorfall-Status: Gelöst");

  // Built by hand, because act() produces valid JSON and this case needs a broken body.
  Request bad = makeRequest("POST", "/api/m365/" + inc + "/action",
                            {{"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + admin}}, "{");
  Answer b = record([&](ResponseWriter& w) { routes(w, bad); });
  EXPECT_EQ(b.code, 400);
  EXPECT_EQ(error(b), "ungültige Anfrage");
}

TEST_F(ActionsTest, LapsAndBitlockerWithReauthAndTicketScope) {
  const std::string law = lawFirm();
  const Obj pc = computer(law);
  const std::string own = ticket(law);
  const std::string foreign = ticket(org);  // the bakery's
  // Limited to the law firm, so the bakery's ticket lies outside its reach.
  const std::string scoped = session("u-scoped", "advop", false, {law});

  Answer a = act(pc.ID, "laps", Json{{"workItem", own}}, scoped);
  ASSERT_EQ(a.code, 200) << a.body;
  const Json laps = json(a);
  EXPECT_EQ(laps["account"], "Administrator");
  const std::string password = laps["password"];
  EXPECT_EQ(password.size(), 16u);
  EXPECT_TRUE(laps["backup"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(std::string(get(pc.ID).History.back().What.view()),
            "Microsoft 365: Lokales Administratorkennwort (LAPS) angezeigt");
  // The ticket gets one private system entry saying that the password was shown, in the same words
  // as the computer's history.
  const Obj t = get(own);
  ASSERT_EQ(t.Log.size(), 1u);
  EXPECT_EQ(t.Log[0].Kind.view(), "system");
  EXPECT_TRUE(t.Log[0].Private);
  EXPECT_EQ(t.Log[0].Text, "Microsoft 365: Lokales Administratorkennwort (LAPS) angezeigt");

  // A ticket of a customer outside the caller's scope is left alone.
  ASSERT_EQ(act(pc.ID, "laps", Json{{"workItem", foreign}}, scoped).code, 200);
  // The action itself still succeeded; what is dropped is the note on the ticket.
  EXPECT_TRUE(get(foreign).Log.empty());

  // Empties the record, so that calls()[0] below is the first request of the BitLocker action.
  transport->clear();
  a = act(pc.ID, "bitlocker", Json{{"workItem", own}}, scoped);
  ASSERT_EQ(a.code, 200) << a.body;
  const Json keys = json(a)["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["volume"], "Betriebssystemlaufwerk");
  const std::string key = keys[0]["key"];
  EXPECT_FALSE(key.empty());
  const std::vector<std::string> calls = transport->calls();
  ASSERT_FALSE(calls.empty());
  // Keys are looked up by the Entra device ID, not by the object's own ID. In the query the quotes
  // around it travel as %27 and the spaces as +.
  EXPECT_EQ(calls[0], "/v1.0/informationProtection/bitlocker/recoveryKeys?$filter=deviceId+eq+%27" +
                          pc.S("entraDeviceId") + "%27");

  for (const std::string& id : {pc.ID, own}) {
    EXPECT_EQ(trail(id).find(password), std::string::npos);
    EXPECT_EQ(trail(id).find(key), std::string::npos);
  }
  std::vector<std::string> events;
  for (const SecEvent& e : secEvents()) {
    EXPECT_EQ(e.Detail.find(password), std::string::npos);
    EXPECT_EQ(e.Detail.find(key), std::string::npos);
    // Entries of other kinds are left out of the list, but the two searches above apply to them as
    // well.
    if (e.Event.starts_with("m365.")) {
      events.push_back(e.Event);
      EXPECT_EQ(e.Detail, pc.S("displayName") + " (Kanzlei Test)");
      EXPECT_EQ(e.UserID, "u-scoped");
    }
  }
  // There are two laps entries: the request that named the foreign ticket is on record here,
  // although that ticket says nothing about it.
  EXPECT_EQ(events, (std::vector<std::string>{"m365.laps", "m365.laps", "m365.bitlocker"}));

  // Ten minutes after the last confirmation no secret leaves the tenant.
  clock += 10 * 60;
  // With the record emptied after the time jump, the last check shows that the refusal comes
  // before a request to Microsoft.
  transport->clear();
  for (const char* action : {"laps", "bitlocker"}) {
    a = act(pc.ID, action, Json::object(), scoped);
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, "{\"error\":\"Bitte bestätigen Sie Ihre Identität\",\"reauth\":true}\n");
  }
  EXPECT_TRUE(transport->calls().empty());
}

TEST_F(ActionsTest, LapsAndBitlockerReplies) {
  const std::string law = lawFirm();
  const Obj pc = computer(law);
  // Of two stored accounts the answer carries the first listed. Its password is decoded from
  // Base64, and its time, 10:00 at +02:00, comes back as 08:00 in UTC.
  transport->answer(
      "deviceLocalCredentials",
      Json{{"credentials", Json::array({Json{{"accountName", "erster"},
                                             {"passwordBase64", base64Encode("eins")},
                                             {"backupDateTime", "2026-01-01T10:00:00+02:00"}},
                                        Json{{"accountName", "zweiter"},
                                             {"passwordBase64", base64Encode("zwei")}}})}});
  Answer a = act(pc.ID, "laps");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a)["account"], "erster");
  EXPECT_EQ(json(a)["password"], "eins");
  EXPECT_EQ(json(a)["backup"], "2026-01-01T08:00:00Z");

  transport->clear();
  transport->answer("deviceLocalCredentials", Json{{"credentials", Json::array()}});
  EXPECT_EQ(error(act(pc.ID, "laps")), "Kein lokales Administratorkennwort (LAPS) gesichert");

  transport->clear();
  // The volume type may arrive as a number or as a string. 2 has a name; 9 has none and gives an
  // empty text, yet the entry stays in the list.
  transport->answer("recoveryKeys?$filter",
                    Json{{"value", Json::array({Json{{"id", "k1"}, {"volumeType", 2}},
                                                Json{{"id", "k2"}, {"volumeType", "9"}}})}});
  // The fragment fits the requests for k1 and for k2, so both keys are served by this one answer.
  transport->answer("recoveryKeys/k", Json{{"key", "123-456"}});
  a = act(pc.ID, "bitlocker");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a)["keys"][0]["volume"], "Festes Datenlaufwerk");
  EXPECT_EQ(json(a)["keys"][1]["volume"], "");

  transport->clear();
  // An empty list is an error with its own wording, so the caller is not left with an empty
  // answer.
  transport->answer("recoveryKeys?$filter", Json{{"value", Json::array()}});
  EXPECT_EQ(
      error(act(pc.ID, "bitlocker")),
      "Für dieses Gerät ist kein BitLocker-Wiederherstellungsschlüssel in Entra ID gesichert");
  transport->clear();
  // A refusal by Microsoft reaches the caller with its status at the start of the text.
  transport->fail("deviceLocalCredentials", 403);
  EXPECT_TRUE(error(act(pc.ID, "laps")).starts_with("Microsoft 403"));
}

class OffboardTest : public ActionsTest {
 protected:
  // A synced bakery user with a mailbox, licences and group memberships.
  Obj user() {
    for (Obj& u : live("User")) {
      // Each condition gives a step something to do: the address for the mailbox, licences and
      // memberships for their removal, an enabled account for the block.
      if (u.R1("org") == org && !u.S("email").empty() && u.B("accountEnabled") &&
          u.Rel.contains("memberOf") && !u.P["licenseIds"].empty()) {
        return u;
      }
    }
    ADD_FAILURE() << "kein passender Benutzer";
    return {};
  }
  std::vector<std::string> steps(const Answer& a) { return json(a)["steps"]; }
  // Runs the offboarding and waits for the sync it starts, so that the next step of a test
  // sees no sync writing behind it.
  Answer offboard(const std::string& id, const Json& args = Json::object()) {
    // m365LastSync is a time stamp taken from a clock that stands still. Without the extra minute
    // the new sync could write the same value again, and the wait below would never notice it.
    clock += 60;
    // Has to be read before the action, because the sync that it starts may finish at once.
    const std::string before = get(org).S("m365LastSync");
    Answer a = act(id, "offboard", args);
    // A refused offboarding is handed back at once; waiting for a sync after it would only run
    // into the time limit.
    if (a.code != 200) return a;
    EXPECT_TRUE(testing::eventually([&] { return get(org).S("m365LastSync") != before; }))
        << "kein Abgleich nach dem Offboarding";
    // Our own sync is refused while the background one still runs.
    EXPECT_TRUE(testing::eventually([&] {
      // sync() throws while the other one is running, so it is tried again until it gets through.
      // After that the store holds the tenant's state and nothing writes behind the test.
      try {
        sync();
        return true;
      } catch (const Error&) {
        return false;
      }
    }));
    return a;
  }
};

TEST_F(OffboardTest, DefaultStepsAndTheirTraces) {
  sync();
  const Obj u = user();
  Answer a = offboard(u.ID);
  ASSERT_EQ(a.code, 200) << a.body;
  const std::vector<std::string> s = steps(a);
  ASSERT_GE(s.size(), 4u);
  // The first four steps are checked by position, the later ones by presence, which leaves their
  // order open.
  EXPECT_EQ(s[0], "Anmeldung gesperrt");
  EXPECT_EQ(s[1], "Sitzungen widerrufen");
  EXPECT_EQ(s[2], "Kennwort auf einen Zufallswert zurückgesetzt");
  EXPECT_TRUE(s[3].ends_with(" MFA-Methode(n) entfernt")) << s[3];
  EXPECT_NE(std::find(s.begin(), s.end(), "Postfach in freigegebenes Postfach umgewandelt"),
            s.end());
  EXPECT_TRUE(std::any_of(s.begin(), s.end(),
                          [](const std::string& x) { return x.ends_with("Lizenz(en) entzogen"); }));

  std::string password;
  for (const MsRecorded& r : transport->requests()) {
    // The new password appears neither in the answer nor in the store, so it is taken from the
    // request that set it: the PATCH whose body has a passwordProfile.
    if (r.method != "PATCH" || r.body.find("passwordProfile") == std::string::npos) continue;
    password = Json::parse(r.body)["passwordProfile"]["password"];
  }
  // Also protects the searches below from an empty password, as find("") matches at position 0.
  ASSERT_EQ(password.size(), 14u);
  EXPECT_EQ(a.body.find(password), std::string::npos);
  EXPECT_EQ(trail(u.ID).find(password), std::string::npos);
  const Obj after = get(u.ID);
  EXPECT_FALSE(after.B("accountEnabled"));
  // Looks through the whole history, because the sync after the offboarding may have added entries
  // behind this one.
  EXPECT_TRUE(std::any_of(after.History.begin(), after.History.end(), [](const Hist& h) {
    return h.What.view().starts_with(
        "Microsoft 365: Offboarding durchgeführt: Anmeldung gesperrt, ");
  }));

  // The sync that followed read the blocked account back from the tenant.
  EXPECT_FALSE(get(u.ID).B("accountEnabled"));
}

TEST_F(OffboardTest, ChosenStepsOrderAndSkips) {
  sync();
  const Obj u = user();
  // All five switches are off, and a null successor and a forwarding address of blanks count as
  // not given. What remains is the block and the end of the sessions.
  const Json off{{"resetPassword", false},  {"removeMfa", false},    {"convertShared", false},
                 {"removeLicenses", false}, {"removeGroups", false}, {"successor", nullptr},
                 {"forwardTo", "  "}};
  Answer a = offboard(u.ID, off);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(steps(a), (std::vector<std::string>{"Anmeldung gesperrt", "Sitzungen widerrufen"}));

  // Phone methods go last; the password method stays; a dynamic group is not left.
  const std::string U = "/v1.0/users/" + u.S("entraId");
  transport->clear();
  // Listed are p1, pw, p2 and a1; deleted are a1, then p1 and p2. That makes three, because the
  // password method is passed over and the phones wait until the end, in their listed order.
  transport->answer(
      "/authentication/methods",
      Json{
          {"value",
           Json::array({
               Json{{"@odata.type", "#microsoft.graph.phoneAuthenticationMethod"}, {"id", "p1"}},
               Json{{"@odata.type", "#microsoft.graph.passwordAuthenticationMethod"}, {"id", "pw"}},
               Json{{"@odata.type", "#microsoft.graph.phoneAuthenticationMethod"}, {"id", "p2"}},
               Json{{"@odata.type", "#microsoft.graph.microsoftAuthenticatorAuthenticationMethod"},
                    {"id", "a1"}},
           })}});
  transport->add(MsRule{.method = "DELETE", .urlHas = "/authentication/", .status = 204});
  // Entra ID decides membership of a dynamic group by a rule, so a member cannot be taken out by
  // hand and a request for it would fail.
  const std::string dynamic =
      add("EntraGroup", {{"entraId", "dyn-1"}, {"groupKind", "dynamic"}}, {{"org", {org}}});
  app->store().Write([&](Tx& tx) { tx.Mut(u.ID)->Rel["memberOf"].push_back(dynamic); });
  // removeMfa and removeGroups are left out and so keep their default, which is on. With group
  // removal switched off, the check for dyn-1 below would prove nothing.
  const Json mfaOnly{{"resetPassword", false}, {"convertShared", false}, {"removeLicenses", false}};
  a = offboard(u.ID, mfaOnly);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(steps(a)[2], "3 MFA-Methode(n) entfernt");
  std::vector<std::string> deletes;
  for (const MsRecorded& r : transport->requests()) {
    if (r.method == "DELETE" && r.path().find("/authentication/") != std::string::npos) {
      deletes.push_back(r.path());
    }
    EXPECT_EQ(r.url.find("dyn-1"), std::string::npos) << r.url;
  }
  EXPECT_EQ(deletes,
            (std::vector<std::string>{U + "/authentication/microsoftAuthenticatorMethods/a1",
                                      U + "/authentication/phoneMethods/p1",
                                      U + "/authentication/phoneMethods/p2"}));

  // Without a mailbox address no mailbox step runs, successor and forwarding included.
  app->store().Write([&](Tx& tx) { tx.Mut(u.ID)->P["email"] = ""; });
  transport->clear();
  // Asks for a successor and a forwarding address outright: with the user's email emptied above,
  // even these wishes must not lead to the two Exchange commands below.
  a = offboard(u.ID, Json{{"successor", u.ID}, {"forwardTo", "chef@example.com"}});
  ASSERT_EQ(a.code, 200) << a.body;
  for (const std::string& c : transport->calls()) {
    EXPECT_TRUE(c != "EXO Set-Mailbox" && c != "EXO Add-MailboxPermission") << c;
  }

  // Only the block is mandatory.
  transport->clear();
  // The account is blocked by a PATCH on the user, so this rule makes the first step fail.
  transport->add(
      MsRule{.method = "PATCH", .urlHas = "/v1.0/users/", .status = 403, .body = "nein"});
  const size_t history = get(u.ID).History.size();
  a = act(u.ID, "offboard");
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(error(a).starts_with("Microsoft 403")) << error(a);
  // When the block fails, the run ends with 400 and leaves no history entry that would claim an
  // offboarding.
  EXPECT_EQ(get(u.ID).History.size(), history);
}

// A release has two halves: the status on the medium, and an entry in a device configuration of
// the tenant, whose description holds the approved IDs separated by commas. If the second half
// cannot be done, the answer is still 200 and carries a warning, so tests have to look at both.
class MediaTest : public ActionsTest {
 protected:
  std::string medium(Props p) {
    p["displayName"] = "USB-Stick";
    p["mediaStatus"] = "pending";
    return add("RemovableMedia", std::move(p), {{"org", {org}}});
  }
  std::string openAlert(const std::string& mediumID) {
    // The medium's ID as the last part of the key ties the alert to it. State "0" turns into "255"
    // when the alert is closed.
    return add("Alert", {{"key", "pc-1|mon.media|" + mediumID}, {"resolutionState", "0"}},
               {{"org", {org}}});
  }
  // The allow-list configuration in the simulated tenant, with its description.
  std::string configure(const std::string& description) {
    Json reply;
    // The display name has to equal the one quoted in the approval's warning; under another name
    // the configuration would not count as the allow list.
    const Json body{{"@odata.type", "#microsoft.graph.windows10CustomConfiguration"},
                    {"displayName", "Pelkar – Wechseldatenträger (Allow-Liste)"},
                    {"description", description}};
    ms(*app).Do(CancelCtx(), kBakeryTenant, "POST",
                graphUrl("/v1.0/deviceManagement/deviceConfigurations"), &body, &reply);
    return reply["id"];
  }
  std::set<std::string> allowList(const std::string& id) {
    Json reply;
    ms(*app).Do(CancelCtx(), kBakeryTenant, "GET",
                graphUrl("/v1.0/deviceManagement/deviceConfigurations/" + id), nullptr, &reply);
    std::set<std::string> out;
    // A set hides order and repeats, while a stray space around an ID would still show up as a
    // different entry.
    for (const std::string& s : split(reply.value("description", ""), ",")) out.insert(s);
    return out;
  }
  int patches() {
    int n = 0;
    for (const MsRecorded& r : transport->requests()) n += r.method == "PATCH";
    return n;
  }
};

TEST_F(MediaTest, DemoModeApprovesWithoutCallsAndClosesAlert) {
  app->demo = true;
  const std::string m = medium({});
  const std::string alert = openAlert(m);
  Answer a = act(m, "approveMedia");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a), (Json{{"ok", true}, {"status", "approved"}, {"label", "freigegeben"}}));
  const Obj o = get(m);
  // In demo mode no request is sent that could return an ID, so one is formed from a fixed prefix
  // and the tenant.
  EXPECT_EQ(o.S("intuneConfigId"), std::string("plk-removable-") + kBakeryTenant);
  EXPECT_EQ(o.S("approvedBy"), "Name u-admin");
  EXPECT_EQ(o.S("approvedAt"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(std::string(o.History.back().What.view()), "Wechseldatenträger freigegeben (Intune)");
  const Obj al = get(alert);
  EXPECT_EQ(al.S("resolutionState"), "255");
  EXPECT_EQ(std::string(al.History.back().What.view()), "Warnung geschlossen");
  EXPECT_TRUE(transport->calls().empty());
}

TEST_F(MediaTest, AllowListInTheTenant) {
  const std::string m = medium({{"hardwareId", "c"}});
  // The tenant has no such configuration yet: the request succeeds with a warning that names it,
  // nothing is patched, and the medium gets no intuneConfigId.
  Answer a = act(m, "approveMedia");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_NE(
      json(a)["warning"].get<std::string>().find("(Pelkar – Wechseldatenträger (Allow-Liste))"),
      std::string::npos);
  EXPECT_FALSE(get(m).P.contains("intuneConfigId"));
  EXPECT_EQ(patches(), 0);

  // An untidy list, as it may be left by manual editing. Approval has to trim the entries before
  // it adds its own: " a , b,,a" and c end as a, b and c.
  const std::string cfg = configure(" a , b,,a");
  a = act(m, "approveMedia");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_FALSE(json(a).contains("warning")) << a.body;
  EXPECT_EQ(allowList(cfg), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(get(m).S("intuneConfigId"), cfg);

  // An id that would split into entries nobody approved.
  transport->clear();
  // The list is split at commas, so "x,y" would release the two IDs x and y. The medium is marked
  // approved all the same, but no request goes to Microsoft.
  const std::string bad = medium({{"hardwareId", "x,y"}});
  a = act(bad, "approveMedia");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a)["warning"],
            "Hardware-ID enthält unzulässige Zeichen – Status gesetzt, aber keine Intune-Ausnahme "
            "geschrieben.");
  EXPECT_EQ(get(bad).S("mediaStatus"), "approved");
  EXPECT_TRUE(transport->calls().empty());

  // Two approvals of one tenant at once both stay in the list.
  const std::string d = medium({{"serialNumber", "d"}});
  const std::string e = medium({{"instancePath", "USB\\e"}});
  // An approval reads the description, adds its ID and writes the whole text back. If two of them
  // overlapped, the later write would lose the other's ID, so approvals for one tenant have to
  // take turns.
  std::thread t1([&] { EXPECT_EQ(act(d, "approveMedia").code, 200); });
  std::thread t2([&] { EXPECT_EQ(act(e, "approveMedia").code, 200); });
  t1.join();
  t2.join();
  EXPECT_EQ(allowList(cfg), (std::set<std::string>{"a", "b", "c", "d", "USB\\e"}));

  // Blocking takes the id out again and undoes the release on the medium.
  const std::string alert = openAlert(m);
  // The alert was opened after the approvals, so it is this block that has to close it.
  a = act(m, "blockMedia", Json{{"workItem", ticket(org)}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a)["label"], "gesperrt");
  EXPECT_EQ(allowList(cfg), (std::set<std::string>{"a", "b", "d", "USB\\e"}));
  const Obj o = get(m);
  EXPECT_EQ(o.S("mediaStatus"), "blocked");
  // Both properties stay on the medium with cleared values: the name becomes an empty text, the
  // time becomes null.
  EXPECT_EQ(o.P.at("approvedBy"), "");
  EXPECT_TRUE(o.P.at("approvedAt").is_null());
  EXPECT_EQ(get(alert).S("resolutionState"), "255");

  // The search for the configuration fails now. The approval is kept, and the failure turns into a
  // warning instead of an error.
  transport->fail("deviceConfigurations?$filter", 500);
  EXPECT_TRUE(json(act(m, "approveMedia"))["warning"].get<std::string>().starts_with(
      "Status gesetzt. Intune-Allow-Liste nicht automatisch aktualisiert"));
}

class TicketTest : public ActionsTest {
 protected:
  std::string incident(Props extra, Rels rels) {
    // A fully filled incident. Values in extra replace these, null included, so a test names just
    // what differs.
    Props p{{"displayName", "Verdächtige Anmeldung"},
            {"externalId", "da638901000000001_-1"},
            {"source", "Microsoft Defender XDR"},
            {"category", "InitialAccess"},
            {"deviceName", "pc-01"},
            {"secSeverity", "medium"},
            {"defenderAction", "Erkannt"},
            {"determination", "malware"},
            {"detectedAt", "2026-03-07T15:05:00+01:00"},
            {"description", "Beschreibung"},
            {"recommendations", "Kennwort ändern"},
            {"mitre", "T1078"},
            {"incidentUrl", "https://security.microsoft.com/incidents/1"},
            {"alertUrl", "https://security.microsoft.com/alerts/1"},
            {"secStatus", "new"}};
    for (auto& [k, v] : extra) p[k] = v;
    return add("SecurityIncident", std::move(p), std::move(rels));
  }
};

TEST_F(TicketTest, TicketFieldsLinksAndDuplicate) {
  const std::string other = addOrg("Fremd", "");
  // Has the sign-in name the incident asks for but belongs to another customer; a search across
  // customers would pick this person.
  const std::string foreignUser = add(
      "User", {{"displayName", "Fremder"}, {"upn", "anna@kanzlei.example"}}, {{"org", {other}}});
  const std::string primary = add("User", {{"displayName", "Eigene"}}, {{"org", {org}}});
  // Its primaryUser is the next choice when no user of the customer matches affectedUser.
  const std::string device = add("WindowsComputer", {{"displayName", "PC-01"}},
                                 {{"org", {org}}, {"primaryUser", {primary}}});
  const std::string inc = incident({{"affectedUser", " ANNA@kanzlei.example "}},
                                   {{"org", {org}}, {"device", {device}}});

  Answer a = act(inc, "incidentToTicket");
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string tid = json(a)["ticket"];
  const Obj t = get(tid);
  EXPECT_EQ(t.Class, "Incident");
  EXPECT_EQ(t.S("title"), "Sicherheitsvorfall: Verdächtige Anmeldung");
  EXPECT_EQ(t.S("source"), "src.security");
  EXPECT_EQ(t.S("classification"), "cls.sec");
  EXPECT_EQ(t.S("supportGroup"), "tier.m365");
  // medium gives 2 for impact and urgency; informational gives impact 3 in the last test.
  EXPECT_EQ(t.S("impact"), "2");
  EXPECT_EQ(t.S("urgency"), "2");
  // The time is written in UTC: 15:05 at +01:00 becomes 14:05. The incident has both links, and
  // the one to the incident is preferred to the one to the alert.
  EXPECT_EQ(t.S("description"),
            "Automatisch aus Sicherheitsvorfall erstellt.\n\nQuelle: Microsoft Defender XDR\n"
            "Kategorie: InitialAccess\nGerät: pc-01\nSchweregrad: Mittel\nReaktion von Defender: "
            "Erkannt\nEinstufung: malware\nErkannt am: 07.03.2026 14:05\n\nBeschreibung\n\n"
            "Empfohlene Maßnahmen (Microsoft):\nKennwort ändern\n\nMITRE ATT&CK: T1078\n"
            "Defender-Portal: https://security.microsoft.com/incidents/1");
  EXPECT_EQ(t.Rel.at("org"), std::vector<std::string>{org});
  EXPECT_EQ(t.Rel.at("affectedItems"), std::vector<std::string>{device});
  // Another customer's user with that name does not count; the device's user does.
  EXPECT_EQ(t.Rel.at("affectedUser"), std::vector<std::string>{primary});
  EXPECT_NE(t.Rel.at("affectedUser")[0], foreignUser);
  ASSERT_FALSE(t.Log.empty());
  EXPECT_EQ(t.Log.back().Text, "Aus Sicherheitsvorfall erstellt (Quelle: Microsoft Defender XDR)");

  const Obj s = get(inc);
  EXPECT_EQ(s.S("secStatus"), "investigating");
  EXPECT_TRUE(s.B("detectedTicket"));
  EXPECT_EQ(s.Rel.at("ticket"), std::vector<std::string>{tid});

  // Counted so that the refusal is also shown to leave no second ticket behind.
  const size_t before = live("Incident").size();
  a = act(inc, "incidentToTicket");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(error(a), "Für diesen Vorfall wurde bereits ein Ticket erstellt");
  EXPECT_EQ(live("Incident").size(), before);
}

TEST_F(TicketTest, FromASyncedDefenderIncident) {
  const std::string law = addOrg("Kanzlei", testing::kLawTenant);
  sync(law);
  std::string inc;
  for (Obj& o : live("SecurityIncident")) {
    if (o.S("externalId") == "da638901000000001_-1") inc = o.ID;
  }
  ASSERT_FALSE(inc.empty());
  // Taken before the action, so the expected title and device come from the synced state.
  const Obj before = get(inc);

  const Answer a = act(inc, "incidentToTicket");
  ASSERT_EQ(a.code, 200) << a.body;
  const Obj t = get(json(a)["ticket"]);
  EXPECT_EQ(t.S("title"), "Sicherheitsvorfall: " + before.S("displayName"));
  EXPECT_EQ(t.S("source"), "src.security");
  EXPECT_EQ(t.Rel.at("org"), std::vector<std::string>{law});
  // The synced notebook is the affected item.
  EXPECT_EQ(t.Rel.at("affectedItems"), std::vector<std::string>{before.R1("device")});
  EXPECT_NE(t.S("description").find("Quelle: Microsoft Defender XDR · Defender for Endpoint\n"),
            std::string::npos)
      << t.S("description");
  EXPECT_NE(t.S("description").find("MITRE ATT&CK: T1059.001, T1027, T1204.002"),
            std::string::npos);
  ASSERT_FALSE(t.Log.empty());
  EXPECT_EQ(t.Log.back().Text,
            "Aus Sicherheitsvorfall erstellt (Quelle: Microsoft Defender XDR · Defender for "
            "Endpoint)");
  EXPECT_EQ(get(inc).S("secStatus"), "investigating");
  // The next sync keeps the technician's status while Microsoft still reports the alert new.
  sync(law);
  EXPECT_EQ(get(inc).S("secStatus"), "investigating");
}

TEST_F(TicketTest, SeverityAndFallbacks) {
  const std::string own =
      add("User", {{"displayName", "Anna"}, {"email", "anna@baeckerei.example"}}, {{"org", {org}}});
  // A status beyond new is kept: a resolved incident does not go back to investigating. With the
  // incident link empty, the alert link takes its place, and the user is found by email regardless
  // of case.
  const std::string low = incident({{"secSeverity", "informational"},
                                    {"secStatus", "resolved"},
                                    {"affectedUser", "Anna@Baeckerei.example"},
                                    {"incidentUrl", ""}},
                                   {{"org", {org}}});
  Answer a = act(low, "incidentToTicket");
  ASSERT_EQ(a.code, 200) << a.body;
  Obj t = get(json(a)["ticket"]);
  EXPECT_EQ(t.S("impact"), "3");
  EXPECT_EQ(t.Rel.at("affectedUser"), std::vector<std::string>{own});
  EXPECT_TRUE(
      t.S("description").ends_with("\nDefender-Portal: https://security.microsoft.com/alerts/1"));
  EXPECT_EQ(get(low).S("secStatus"), "resolved");

  // Neither severity nor user is given. Urgency falls back to 2, and the severity line stays in
  // the text with an empty value. With no name to match and no device to ask, the caller, u-admin,
  // becomes the affected user.
  const std::string bare =
      incident({{"secSeverity", nullptr}, {"affectedUser", ""}}, {{"org", {org}}});
  a = act(bare, "incidentToTicket");
  ASSERT_EQ(a.code, 200) << a.body;
  t = get(json(a)["ticket"]);
  EXPECT_EQ(t.S("urgency"), "2");
  EXPECT_NE(t.S("description").find("\nSchweregrad: \n"), std::string::npos);
  EXPECT_EQ(t.Rel.at("affectedUser"), std::vector<std::string>{"u-admin"});
}

}  // namespace
}  // namespace pelkar

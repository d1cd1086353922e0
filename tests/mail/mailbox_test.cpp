// The support mailbox in process: the App's simulator in mode "sim" with its demo mail, the
// poll, the console's mailbox routes through the route table with real sessions, sending
// and system mail over Graph.
#include <gtest/gtest.h>

#include <mutex>

#include "../server/server_support.h"
#include "base/json.h"
#include "base/msgraph.h"
#include "m365/client/ms.h"
#include "m365/client/sim_link.h"
#include "m365/client/transport.h"
#include "m365/module.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/core/sim.h"
#include "mail/ingest.h"
#include "mail/mailbox.h"
#include "mail/module.h"
#include "mail/notifier.h"
#include "mail/system_mail.h"
#include "mail_modules.h"
#include "model/history.h"
#include "model/module.h"
#include "server/module.h"
#include "server/sessions.h"
#include "store/attachments.h"
#include "store/store.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

using testing::Answer;

using testing::mailModules;

// Runs the mailbox code against the simulated Microsoft 365 and checks both the answers and what
// ends up in the store. MailWorld seeds customers, roles and users, opens two sessions and sends
// requests through the App's route table, without a network port. Injected mail only waits in the
// simulated mailbox; a poll or the to-ticket route turns it into a ticket. Many steps build on the
// ticket IR2 that the first filing in the same test creates, so their order matters. The last test
// replaces the transport instead, to look at the requests themselves.
const std::string kSupport(demo::kSupportMailbox);
const std::string kSecretary = "melanie@" + std::string(demo::kLawFirm.domain);
const std::string kBranch = "thomas@" + std::string(demo::kBakery.domain);
const std::string kDaniel = "daniel@" + std::string(demo::kProviderDomain);

// A store with the law firm as customer, a technician who sees every customer (his upn is the
// second provider staff member's mailbox) and one limited to the law firm.
class MailWorld {
 public:
  MailWorld() : app(dir.app(mailModules())) {
    simHandler(*app);
    // With no delay the simulator answers at once, which keeps the many calls of these tests
    // short.
    simulator(*app).latency = std::chrono::milliseconds(0);
    app->store().Write([&](Tx& tx) {
      auto s = tx.Settings();
      s["m365Mode"] = "sim";
      s["mailHomeTenant"] = std::string(demo::kProviderTenantId);
      s["supportMailbox"] = kSupport;
      Obj firm;
      firm.ID = "org-kanzlei";
      firm.Class = "Organisation";
      firm.P["displayName"] = std::string(demo::kLawFirm.displayName);
      firm.P["tenantDomain"] = std::string(demo::kLawFirm.domain);
      firm.P["serviceNumber"] = "0800 123";
      tx.Add(std::move(firm));
      // No tenantDomain here, unlike the law firm: mail from kBranch finds no customer until a
      // test adds a contact with that address.
      Obj bakery;
      bakery.ID = "org-baeckerei";
      bakery.Class = "Organisation";
      bakery.P["displayName"] = std::string(demo::kBakery.displayName);
      tx.Add(std::move(bakery));
      testing::addRole(tx, "role-admin", "admin", true);
      testing::addRole(tx, "role-firm", "incident", false, {"org-kanzlei"});
      addUser(tx, "u-tech", "Daniel Krause", kDaniel, "role-admin");
      addUser(tx, "u-firm", "Sarah Neumann", "sarah@" + std::string(demo::kProviderDomain),
              "role-firm");
    });
    // Routes and sessions come after the write, as the sessions are for users it adds.
    routes = app->routes();
    tech = session("u-tech");
    firm = session("u-firm");
  }

  // Runs one request through the route table with the given session's cookie. A null body is sent
  // as an empty string, not as the JSON text "null".
  Answer call(const std::string& method, const std::string& target, const std::string& cookie,
              const Json& body = nullptr) {
    Request r = testing::makeRequest(
        method, target,
        {{"Cookie", cookie}, {"X-Requested-With", "Pelkar"}, {"Content-Type", "application/json"}},
        body.is_null() ? std::string() : body.dump());
    return testing::record([&](ResponseWriter& w) { routes(w, r); });
  }
  // Calls as the technician and parses the body whatever the status, so a test can pass the
  // refusal it expects as want and look at "error". The check is an EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  Json json(const std::string& method, const std::string& target, const Json& body = nullptr,
            int want = 200) {
    const Answer a = call(method, target, tech, body);
    EXPECT_EQ(a.code, want) << target << ": " << a.body;
    return Json::parse(a.body);
  }
  // Returns by value, so a string taken from an object inside the lambda is a copy that outlives
  // the read.
  template <typename F>
  auto read(F&& f) {
    return app->store().Read(std::forward<F>(f));
  }
  // Finds an object by its shown number, such as "IR2", because the ids of filed tickets are not
  // known beforehand. Null when nothing shows the number: callers that use the result directly
  // rely on an earlier step having filed that ticket.
  const Obj* byNumber(const Tx& tx, const std::string& number) {
    for (const Obj* o : tx.All()) {
      if (displayID(*o) == number) return o;
    }
    return nullptr;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // routes go before the App they call, and the App before its directory.
  testing::ServerTestDir dir;
  std::unique_ptr<App> app;
  Handler routes;
  std::string tech, firm;

 private:
  // The upn is also the address of the user's own mailbox, the one the routes open for
  // "mailbox=me".
  static void addUser(Tx& tx, const std::string& id, const std::string& name,
                      const std::string& upn, const std::string& role) {
    Obj u;
    u.ID = id;
    u.Class = "User";
    u.P["displayName"] = name;
    u.P["upn"] = upn;
    u.P["loginEnabled"] = true;
    u.Rel["roles"] = {role};
    tx.Add(std::move(u));
  }
  // Opens a session without a password and keeps the Set-Cookie value up to the first semicolon: a
  // Cookie header carries only name=value, not the attributes behind it.
  std::string session(const std::string& user) {
    const Request r = testing::makeRequest("POST", "/api/login");
    const Answer a =
        testing::record([&](ResponseWriter& w) { newSession(*app, w, r, user, false); });
    const std::string c = a.headers.get("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
};

// Tags go before references are decoded, otherwise "&lt;kein Tag&gt;" would become a tag and
// vanish. Each script block ends at its own closing tag; a match reaching to the last one would
// swallow the "y" between two scripts. Blanks at a line's end go, a no-break space among them, and
// four line breaks shrink to two.
TEST(MailText, HtmlToText) {
  // The reference rows cover the odd cases: &#0; and a code point past U+10FFFF become the
  // replacement character, &#128; is read as the euro sign, and a known name counts without its
  // semicolon, so "&notit;" gives "¬it;". An unknown name stays as written.
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<html><head><title>T</title><style>p{}</style></head><body><p>Hallo</p><p>Welt</p></body>",
       "Hallo\nWelt"},
      {"<SCRIPT type=x>alert(1)</script>a<br/>b<BR>c", "a\nb\nc"},
      {"<div>a</div>\n\n\n\n<div>b</div>", "a\n\nb"},
      {"a \t\xC2\xA0\r\nb  ", "a\nb"},
      {"<p>x</p><script>1</script><p>y</p><script>2</script>", "x\ny"},
      {"<a href='x'>Link</a> &lt;kein Tag&gt;", "Link <kein Tag>"},
      // The references below as python3's html.unescape reads them.
      {"Gr&uuml;&szlig;e &amp; mehr", "Grüße & mehr"},
      {"&#x41;&#66;&#0;&#x110000;", "AB\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&notit; &lt&gt", "¬it; <>"},
      {"&#128;&euro;&nbsp;x", "€€\xC2\xA0x"},
      {"&unknown; &amp", "&unknown; &"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
  // The content type is compared without regard to case. A text body keeps its angle brackets and
  // is only trimmed.
  EXPECT_EQ(msgBody(Json{{"body", {{"contentType", "HTML"}, {"content", "<b>x</b>"}}}}), "x");
  EXPECT_EQ(msgBody(Json{{"body", {{"contentType", "text"}, {"content", " <b>x</b>\n"}}}}),
            "<b>x</b>");
  // A body that is no object counts as empty instead of raising an error.
  EXPECT_EQ(msgBody(Json{{"body", 5}}), "");
}

TEST(MailText, TicketNumbersSubjectsAndRecipients) {
  // A tag takes capital letters and at most one blank before the digits, and the blank is dropped:
  // "[IR 12]" gives IR12, while "[ir 12]" and "[IR  3]" give nothing. When a tag and a case number
  // both occur, the tag wins.
  struct Case {
    const char* text;
    const char* number;
  } numbers[] = {
      {"AW: Drucker [IR 12]", "IR12"},
      {"[SR7] neu", "SR7"},
      {"[ir 12] klein", ""},
      {"Fall CAS-01234-AB12CD offen", "CAS-01234-AB12CD"},
      {"[PR3] und CAS-01234-AB12CD", "PR3"},
      {"[IR  3] zwei Blanks", ""},
  };
  for (const Case& c : numbers) EXPECT_EQ(ticketNoFromText(c.text), c.number) << c.text;

  // The number is appended to the trimmed subject unless exactly "[IR2]" is in it already. The
  // spelling "[IR 2]" does not count as present, so the subject then carries both. An empty number
  // only trims.
  EXPECT_EQ(withTicketNo("  Ihr Drucker ", "IR2"), "Ihr Drucker [IR2]");
  EXPECT_EQ(withTicketNo("AW: x [IR2]", "IR2"), "AW: x [IR2]");
  EXPECT_EQ(withTicketNo("AW: x [IR 2]", "IR2"), "AW: x [IR 2] [IR2]");
  EXPECT_EQ(withTicketNo(" x ", ""), "x");

  // Commas and semicolons both separate, and a piece without "@" is dropped silently, leaving two
  // addresses here. A list of names alone gives an empty array, not an error.
  const Json two = recipients("a@example.test, Max Muster;b@example.test");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["emailAddress"]["address"], "b@example.test");
  EXPECT_TRUE(recipients("Max Muster").empty());
  // A line break inside an address must raise an error instead of being cut off, or the text
  // behind it could become a header of its own. The message quotes the address up to the blank,
  // with the break written out as visible characters.
  try {
    recipients("a@example.test\r\nBcc: b@example.test");
    FAIL() << "a header behind a line break must not pass";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Ungültige E-Mail-Adresse: a@example.test\\r\\nBcc:");
  }
}

// The blocks are the user's name, the customer's trimmed mailSignature and the service number,
// with a blank line between them. The bakery has neither of the last two, so without a user
// nothing is left and even the "--" line is omitted.
TEST(MailText, Signature) {
  MailWorld m;
  m.app->store().Write([](Tx& tx) { tx.Mut("org-kanzlei")->P["mailSignature"] = " Kanzlei "; });
  m.read([](const Tx& tx) {
    EXPECT_EQ(buildSignature(tx, "u-tech", "org-kanzlei"),
              "\n\n--\nDaniel Krause\n\nKanzlei\n\nIhre Servicerufnummer: 0800 123");
    EXPECT_EQ(buildSignature(tx, "", "org-baeckerei"), "");
    EXPECT_EQ(buildSignature(tx, "", ""), "");
  });
}

TEST(MailLoop, Decision) {
  // The wait is in whole minutes and at least 2: 2.9 gives 2, and -3 gives 2 although the poll is
  // off. Zero or less switches the poll off, while a missing value or the string "7" leaves it on
  // with a wait of 2. Without a mode or a home tenant the poll is off but the wait still follows
  // the setting, 5 in those rows.
  struct Case {
    Json minutes;
    const char* mode;
    const char* tenant;
    bool on;
    int wait;
  } cases[] = {
      {0, "sim", "t", false, 2},   {2.9, "sim", "t", true, 2}, {nullptr, "sim", "t", true, 2},
      {5, "off", "t", false, 5},   {5, "", "t", false, 5},     {5, "live", "", false, 5},
      {-3, "live", "t", false, 2}, {"7", "sim", "t", true, 2}, {15, "live", "t", true, 15},
  };
  testing::ServerTestDir dir;
  auto app = dir.app(mailModules());
  for (const Case& c : cases) {
    app->store().Write([&](Tx& tx) {
      auto s = tx.Settings();
      // All cases share one App, so the previous value has to go first; the null case then really
      // runs without the setting.
      s.erase("mailPollMinutes");
      if (!c.minutes.is_null()) s["mailPollMinutes"] = c.minutes;
      s["m365Mode"] = c.mode;
      s["mailHomeTenant"] = c.tenant;
    });
    const PollPlan p = app->store().Read([](const Tx& tx) { return pollPlan(tx); });
    EXPECT_EQ(p.on, c.on) << c.minutes << " " << c.mode;
    EXPECT_EQ(p.wait.count(), c.wait) << c.minutes;
  }
  // The loop's waits end with the stop, the first one too.
  std::stop_source stop;
  // The hour is far longer than the test may take: join returns soon only if the stop ends the
  // wait. The stop may also arrive before the loop has begun to wait and has to be noticed then as
  // well.
  std::thread t([&] { mailLoop(*app, stop.get_token(), std::chrono::hours(1)); });
  stop.request_stop();
  t.join();
}

// "read" counts the filed mail, not the skipped: 1 beside 2 skipped. The second poll reports read
// 0 and skipped 2 again, so the filed mail is not counted a second time while the two without a
// customer are looked at anew.
TEST(MailPoll, FilesTheSecretarysMailOnce) {
  MailWorld m;
  EXPECT_EQ(m.json("POST", "/api/mail/poll"),
            (Json{{"read", 1}, {"created", 1}, {"assigned", 0}, {"skipped", 2}}));
  m.read([&](const Tx& tx) {
    const Obj* ir = m.byNumber(tx, "IR2");
    ASSERT_TRUE(ir);
    EXPECT_EQ(ir->S("title"), "Drucker im Sekretariat druckt nicht");
    EXPECT_EQ(ir->S("source"), "src.mail");
    EXPECT_EQ(ir->S("classification"), "cls.mail");
    EXPECT_EQ(ir->R1("org"), "org-kanzlei");
    EXPECT_EQ(ir->S("mailFrom"), kSecretary);
    EXPECT_FALSE(ir->S("mailConversation").empty());
    // No seeded user has the secretary's address, so filing had to create this contact. It must
    // not be able to log in, and its history says where it came from.
    const Obj* contact = tx.Get(ir->R1("affectedUser"));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->S("email"), kSecretary);
    EXPECT_FALSE(contact->B("loginEnabled"));
    ASSERT_FALSE(contact->History.empty());
    EXPECT_EQ(contact->History.back().What.str(), "Kontakt aus E-Mail angelegt");
    ASSERT_EQ(ir->Attachments.size(), 1u);
    EXPECT_EQ(ir->Attachments[0].Name, "Fehlermeldung-Drucker.pdf");
    // Reads the file back with the store's key, so the stored bytes are compared and not just the
    // entry on the ticket. The first line has 9 bytes, the second 36, together the 45 checked
    // below.
    const std::string bytes = readAttachment(m.app->store().dataDir(), m.app->store().key(), ir->ID,
                                             ir->Attachments[0].ID);
    EXPECT_EQ(bytes, "%PDF-1.4\n% Foto der Fehlermeldung am Kyocera\n");
    EXPECT_EQ(bytes.size(), 45u);
    const Json& thread = ir->P.find("mailThread")->second;
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_EQ(thread[0]["dir"], "in");
    EXPECT_EQ(thread[0]["msgId"], "AAMkAG1");
    EXPECT_EQ(thread[0]["attachments"][0]["id"], ir->Attachments[0].ID);
    EXPECT_TRUE(tx.D().Settings.at("mailSeen").contains("AAMkAG1"));
  });
  const Json inbox = m.json("GET", "/api/mail/inbox");
  EXPECT_EQ(inbox["mailbox"], kSupport);
  // Without this flag the test would pass if the filed mail were missing from the list, as no
  // check in the loop would run.
  bool found = false;
  for (const Json& row : inbox["messages"]) {
    if (row["id"] != "AAMkAG1") continue;
    found = true;
    EXPECT_EQ(row["isRead"], true);
    EXPECT_EQ(row["ticket"]["displayId"], "IR2");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(m.json("POST", "/api/mail/poll"),
            (Json{{"read", 0}, {"created", 0}, {"assigned", 0}, {"skipped", 2}}));
}

TEST(MailPoll, RepliesReopenOnlyForKnownSenders) {
  MailWorld m;
  m.json("POST", "/api/mail/poll");
  // Closed by hand, so that the Open status further down can only come from the reply.
  m.app->store().Write([&](Tx& tx) { tx.Mut(m.byNumber(tx, "IR2"))->P["status"] = "Closed"; });
  // Puts a mail into the simulated support mailbox and returns its id, "AAMkIN" and four more
  // characters. Every sender uses the same subject with "[IR 2]", so only the sender decides what
  // becomes of it.
  const auto inject = [&](const std::string& from) {
    const Json r = m.json(
        "POST", "/api/mail/simulate-inbound",
        Json{{"from", from}, {"subject", "AW: Drucker [IR 2]"}, {"body", "Geht wieder nicht."}});
    EXPECT_EQ(r["ok"], true);
    const std::string id = r["id"];
    EXPECT_EQ(id.size(), 10u) << id;
    EXPECT_TRUE(id.starts_with("AAMkIN"));
    return id;
  };
  const std::string reply = inject(kSecretary);
  EXPECT_EQ(m.json("POST", "/api/mail/poll")["assigned"], 1);
  m.read([&](const Tx& tx) {
    const Obj* ir = m.byNumber(tx, "IR2");
    EXPECT_EQ(ir->S("status"), "Open");
    EXPECT_EQ(ir->Log.back().Text, "Durch Kundenantwort wieder geöffnet");
    EXPECT_EQ(ir->P.find("mailThread")->second.size(), 2u);
  });
  // Filing the same mail again is answered with status 200 and ok false, and names the ticket that
  // already holds it.
  const Json again = m.json("POST", "/api/mail/to-ticket", Json{{"id", reply}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["displayId"], "IR2");
  EXPECT_EQ(again["error"], "bereits zugeordnet");

  // The same number from a stranger names no ticket, and no customer takes the mail.
  inject("mallory@elsewhere.example");
  // The mail is skipped, so it counts neither as assigned nor as read.
  const Json stranger = m.json("POST", "/api/mail/poll");
  EXPECT_EQ(stranger["assigned"], 0);
  EXPECT_EQ(stranger["read"], 0);
  // From another customer's contact it is a new ticket of that customer, without the tag.
  m.app->store().Write([](Tx& tx) {
    Obj contact;
    contact.ID = "u-branch";
    contact.Class = "User";
    contact.P["displayName"] = "Thomas Keller";
    contact.P["email"] = kBranch;
    contact.Rel["org"] = {"org-baeckerei"};
    tx.Add(std::move(contact));
  });
  inject(kBranch);
  // The bakery's own waiting request is filed along with it.
  EXPECT_EQ(m.json("POST", "/api/mail/poll")["created"], 2);
  // The law firm's ticket still has its two mails. The new title has lost "[IR 2]", so it does not
  // name another customer's ticket.
  m.read([&](const Tx& tx) {
    EXPECT_EQ(m.byNumber(tx, "IR2")->P.find("mailThread")->second.size(), 2u);
    const Obj* other = nullptr;
    for (const Obj* o : tx.Live("Incident")) {
      if (o->S("title") == "AW: Drucker") other = o;
    }
    ASSERT_TRUE(other);
    EXPECT_EQ(other->R1("org"), "org-baeckerei");
    EXPECT_EQ(other->R1("affectedUser"), "u-branch");
  });
}

TEST(MailRoutes, ReadingTheOwnMailbox) {
  MailWorld m;
  const Json inbox = m.json("GET", "/api/mail/inbox?mailbox=me");
  EXPECT_EQ(inbox["mailbox"], kDaniel);
  ASSERT_GE(inbox["messages"].size(), 3u);
  // The times are compared as strings, which gives time order as long as they share one format.
  // The size check above keeps the loop from running over nothing.
  for (size_t i = 1; i < inbox["messages"].size(); ++i) {
    EXPECT_GE(inbox["messages"][i - 1]["received"].get<std::string>(),
              inbox["messages"][i]["received"].get<std::string>());
  }
  // The body must arrive as plain text: no angle bracket is left, and the words "Skript im Kopf"
  // must not show up in it.
  const Json offer = m.json("GET", "/api/mail/message/AAMkdanielH1?mailbox=me");
  const std::string body = offer["body"];
  EXPECT_NE(body.find("Wartungsvertrag 2027"), std::string::npos);
  EXPECT_EQ(body.find("Skript im Kopf"), std::string::npos);
  EXPECT_EQ(body.find('<'), std::string::npos);
  EXPECT_EQ(offer["attachments"], Json::array({"Angebot-2027.pdf"}));
  // A message without attachments answers null here, not an empty array.
  EXPECT_TRUE(m.json("GET", "/api/mail/message/AAMkdanielA1?mailbox=me")["attachments"].is_null());
}

TEST(MailRoutes, RefusalsAndScope) {
  MailWorld m;
  // Limited to one customer: the support mailbox is every customer's mail.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"GET", "/api/mail/inbox", nullptr},
           {"GET", "/api/mail/message/AAMkAG1", nullptr},
           {"POST", "/api/mail/to-ticket", Json{{"id", "AAMkAG1"}}}}) {
    const Answer a = m.call(method, target, m.firm, body);
    EXPECT_EQ(a.code, 403) << target;
    EXPECT_EQ(Json::parse(a.body)["error"], "Keine Berechtigung für diese Aktion");
  }
  // The limit concerns the shared mailbox only: the same user may open their own.
  EXPECT_EQ(m.call("GET", "/api/mail/inbox?mailbox=me", m.firm).code, 200);
  // Sending from the own mailbox does not lift the limit either, as the org named in the request
  // is checked against the role.
  const Answer otherOrg =
      m.call("POST", "/api/mail/send", m.firm,
             Json{{"to", kBranch}, {"body", "x"}, {"mailbox", "me"}, {"org", "org-baeckerei"}});
  EXPECT_EQ(otherOrg.code, 403) << otherOrg.body;

  // Filing by hand: "Problem" files an incident, "ServiceRequest" a request.
  EXPECT_EQ(m.json("POST", "/api/mail/to-ticket",
                   Json{{"ID", "AAMkAG2"}, {"Class", "Problem"}})["displayId"],
            "IR2");
  // The number follows on from IR2 although the class differs, so both draw on one count. The call
  // before sent "ID" and "Class", this one "id" and "class"; both spellings are accepted.
  EXPECT_EQ(m.json("POST", "/api/mail/to-ticket",
                   Json{{"id", "AAMkAG3"}, {"class", "ServiceRequest"}})["displayId"],
            "SR3");

  // The history of a computer is none; a deleted incident's still is.
  m.app->store().Write([](Tx& tx) {
    Obj pc;
    pc.ID = "pc-1";
    pc.Class = "Computer";
    tx.Add(std::move(pc));
  });
  const Answer computer = m.call("GET", "/api/mail/thread/pc-1", m.tech);
  EXPECT_EQ(computer.code, 404);
  EXPECT_EQ(Json::parse(computer.body)["error"], "Ticket nicht gefunden");
  // Taken before the deletion because the thread route is called with the id, not with the shown
  // number.
  const std::string ir2 = m.read([&](const Tx& tx) { return m.byNumber(tx, "IR2")->ID; });
  m.app->store().Write([&](Tx& tx) { tx.Mut(ir2)->Deleted = true; });
  EXPECT_EQ(m.json("GET", "/api/mail/thread/" + ir2)["thread"].size(), 1u);

  // This setting and the mode below are not put back, so they come at the end, after everything
  // that needs a working mailbox.
  m.app->store().Write([](Tx& tx) { tx.Settings()["mailHomeTenant"] = ""; });
  EXPECT_EQ(m.json("POST", "/api/mail/poll", nullptr, 400)["error"],
            "Kein Heimatmandant für das Postfach hinterlegt (Verwaltung › Microsoft 365)");
  m.app->store().Write([](Tx& tx) { tx.Settings()["m365Mode"] = "live"; });
  EXPECT_EQ(m.json("POST", "/api/mail/simulate-inbound", Json{{"from", "a@b.c"}}, 400)["error"],
            "Nur im Simulationsmodus verfügbar");
}

TEST(MailSend, AnswerFromTheTicket) {
  MailWorld m;
  m.json("POST", "/api/mail/poll");
  std::string ir2, pdf;
  m.read([&](const Tx& tx) {
    const Obj* o = m.byNumber(tx, "IR2");
    ir2 = o->ID;
    pdf = o->Attachments[0].ID;
  });
  // The unknown attachment id is left out without an error, and the answer lists only the names
  // that went along. The tag added to the subject lets a later reply find its way back to the
  // ticket.
  const Json sent = m.json("POST", "/api/mail/send",
                           Json{{"workItem", ir2},
                                {"to", kSecretary},
                                {"subject", "Ihr Drucker"},
                                {"body", "Erledigt."},
                                {"attachments", {pdf, "unbekannt"}}});
  EXPECT_EQ(sent, (Json{{"ok", true},
                        {"subject", "Ihr Drucker [IR2]"},
                        {"attachments", {"Fehlermeldung-Drucker.pdf"}}}));
  std::string first;
  m.read([&](const Tx& tx) {
    const Obj* o = tx.Get(ir2);
    // The sent mail is the newest entry in the thread. It names the technician as its author but
    // the support mailbox as its sender, since the request did not ask for "me".
    const Json& out = o->P.find("mailThread")->second.back();
    EXPECT_EQ(out["dir"], "out");
    EXPECT_EQ(out["by"], "Daniel Krause");
    EXPECT_EQ(out["from"], kSupport);
    EXPECT_NE(out["body"].get<std::string>().find("Erledigt.\n\n--\nDaniel Krause"),
              std::string::npos);
    // Kept for the last line of the test: the second mail that goes out must not move the time of
    // the first response.
    first = o->S("firstResponseDate");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(o->Log.back().Text, "E-Mail an " + kSecretary +
                                      " gesendet: Ihr Drucker [IR2] (Anhänge: "
                                      "Fehlermeldung-Drucker.pdf)");
  });
  // The sent mail lies in the support mailbox's sent items, signed, with its attachment.
  {
    const std::string tenant(demo::kProviderTenantId);
    // Asks the simulated mailbox over Graph instead of the store, so this shows what was really
    // sent.
    MsList box = ms(*m.app).List(CancelCtx(), tenant,
                                 graphUserBase(kSupport) + "/mailFolders/SentItems/messages");
    // A failed call is carried in the result; rethrow raises it here, so that it is not mistaken
    // for an empty folder.
    box.rethrow();
    std::string id;
    for (const Json& msg : box.items) {
      if (js(msg, "subject") != "Ihr Drucker [IR2]") continue;
      id = js(msg, "id");
      const std::string body = msgBody(msg);
      EXPECT_NE(body.find("\n\n--\nDaniel Krause"), std::string::npos) << body;
    }
    ASSERT_FALSE(id.empty());
    MsList att = ms(*m.app).List(CancelCtx(), tenant,
                                 graphUserBase(kSupport) + "/messages/" + id + "/attachments");
    att.rethrow();
    ASSERT_EQ(att.items.size(), 1u);
    EXPECT_EQ(att.items[0]["name"], "Fehlermeldung-Drucker.pdf");
  }

  // Exactly 3 MiB goes out, one byte more is refused; names without "@" are no recipient.
  const auto addFile = [&](const std::string& name, size_t size) {
    const std::string id = name == "ok.bin" ? "00000000000000000000" : "11111111111111111111";
    writeAttachment(m.app->store().dataDir(), m.app->store().key(), ir2, id,
                    std::string(size, 'x'));
    m.app->store().Write([&](Tx& tx) {
      tx.Mut(ir2)->Attachments.push_back(Attachment{id, name, int64_t(size), tx.now(), "t"});
    });
    return id;
  };
  // 3 * 1024 * 1024 = 3145728 bytes, the largest size that passes; the next file has one byte
  // more.
  const std::string ok = addFile("ok.bin", 3145728);
  const std::string big = addFile("gross.bin", 3145729);
  EXPECT_EQ(m.json("POST", "/api/mail/send",
                   Json{{"workItem", ir2},
                        {"to", kSecretary},
                        {"body", "b"},
                        {"attachments", {ok}}})["attachments"],
            Json::array({"ok.bin"}));
  EXPECT_EQ(
      m.json("POST", "/api/mail/send",
             Json{{"workItem", ir2}, {"to", kSecretary}, {"body", "b"}, {"attachments", {big}}},
             400)["error"],
      "Anhang „gross.bin“ ist größer als 3 MB – bitte als Link teilen");
  // "Max Muster" has no "@" and drops out of the list, so the request is answered as if no
  // recipient had been given.
  EXPECT_EQ(m.json("POST", "/api/mail/send",
                   Json{{"workItem", ir2}, {"to", "Max Muster"}, {"body", "b"}}, 400)["error"],
            "Empfänger und Text sind erforderlich");
  m.read([&](const Tx& tx) { EXPECT_EQ(tx.Get(ir2)->S("firstResponseDate"), first); });
}

TEST(MailSend, SystemMailLeavesThroughGraph) {
  // A working SMTP server is on offer in the settings. Its empty record at the end shows that
  // neither the sent mail nor the refused one was handed to it. Declared before MailWorld, it
  // outlives the App.
  testing::SmtpPeer peer({});
  MailWorld m;
  m.app->store().Write([&](Tx& tx) {
    tx.Settings()["smtpHost"] = "localhost";
    tx.Settings()["smtpPort"] = peer.port();
    tx.Settings()["smtpFrom"] = "service@example.test";
  });
  // The recipient has a simulated mailbox, so the arrival can be read there and does not rest on
  // the recorded status alone.
  sendMailRule(*m.app, kDaniel, "Ihr Termin", "Morgen um 9 Uhr", "Morgen um 9 Uhr", "appointment");
  // Status of the newest outbox record, read afresh on each call.
  const auto lastStatus = [&] {
    return m.read([](const Tx& tx) { return MailRec::fromRecord(tx.D().Outbox.back()).Status; });
  };
  EXPECT_EQ(lastStatus(), "sent");
  bool arrived = false;
  const Json own = m.json("GET", "/api/mail/inbox?mailbox=me");
  for (const Json& row : own["messages"]) {
    if (row["subject"] == "Ihr Termin") arrived = true;
  }
  EXPECT_TRUE(arrived);
  // The error reaches the caller, yet the attempt is still recorded in the outbox, with status
  // "error".
  EXPECT_THROW(sendMailRule(*m.app, "a@example.test\r\nBcc: b@example.test", "S", "B", "B", "csat"),
               Error);
  EXPECT_EQ(lastStatus(), "error");
  EXPECT_TRUE(peer.records().empty());
}

}  // namespace
}  // namespace pelkar

namespace pelkar {
namespace {

// Answers every token request and accepts every call; keeps what the client sent.
struct Accepting : MsTransport {
  // Guards seen, since requests may come in on more than one thread. The test itself reads the
  // list without the lock, after sendMailRule has returned.
  std::mutex mu;
  std::vector<MsRequest> seen;
  // Token requests are told apart by "/oauth2/" in the URL and get a token good for an hour.
  // Everything else gets 202 with an empty body, the answer Graph gives to sendMail.
  MsResponse roundTrip(const CancelCtx&, const MsRequest& r) override {
    std::lock_guard lock(mu);
    seen.push_back(r);
    if (r.url.find("/oauth2/") != std::string::npos) {
      return {200, {}, R"({"access_token":"t","expires_in":3600})"};
    }
    return {202, {}, ""};
  }
};

TEST(MailSend, OneGraphRequestForEveryRecipient) {
  testing::ServerTestDir dir;
  auto app = dir.app(mailModules());
  auto rec = std::make_shared<Accepting>();
  // Every configuration gets the same recorder, and the shared pointer keeps it alive for the test
  // as well as for the client. It has to be in place before the first mail goes out.
  setMsTransports(*app, [rec](const msConfig&) { return rec; });
  app->store().Write([](Tx& tx) {
    auto s = tx.Settings();
    s["m365Mode"] = "sim";
    s["mailHomeTenant"] = "t1";
    s["supportMailbox"] = "support@example.test";
  });
  sendMailRule(*app, "a@example.test, b@example.test", "S", "Text", "Text", "csat");
  std::vector<Json> sends;
  // The list also holds other calls, such as the token request, so only those to the support
  // mailbox's sendMail are counted.
  for (const MsRequest& r : rec->seen) {
    if (r.url.ends_with("/v1.0/users/support@example.test/sendMail"))
      sends.push_back(Json::parse(r.body));
  }
  ASSERT_EQ(sends.size(), 1u);
  // System mail leaves no copy in the sent items, unlike the answer from a ticket, which is looked
  // up there.
  EXPECT_EQ(sends[0]["saveToSentItems"], false);
  EXPECT_EQ(sends[0]["message"]["body"], (Json{{"contentType", "text"}, {"content", "Text"}}));
  // Both addresses stand in the one message, in the order they were given; a request for each
  // recipient would already have failed the count above.
  ASSERT_EQ(sends[0]["message"]["toRecipients"].size(), 2u);
  EXPECT_EQ(sends[0]["message"]["toRecipients"][1]["emailAddress"]["address"], "b@example.test");
}

}  // namespace
}  // namespace pelkar

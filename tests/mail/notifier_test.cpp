// The notifier in process: an assignment queues a waiting record, flush delivers it to the
// aiosmtpd peer and writes back the status; the mends on trimming, addresses and undone writes.
#include "mail/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../server/server_support.h"
#include "base/error.h"
#include "mail/module.h"
#include "mail/system_mail.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/update.h"
#include "server/app.h"
#include "store/store.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

using testing::SmtpPeer;

// Runs the mail notifier against a real store and app, with an SMTP peer or a replaced Graph
// sender at the far end. Fixture ties a Notifier to the app's events and stores one template and
// one subscription; from then on, assigning an incident appends a waiting record to the outbox
// within the same write. Nothing leaves until flush runs, called directly or, in the last test, by
// the worker thread. The outcome is read back from the outbox and, where a peer runs, from what it
// received. Since the outbox lives in the store, its records share the fate of the write that
// queued them.
const Rels kAffected{{"affectedUser", {"u.aff"}}};

// The member order carries the lifetimes: the app is opened on the directory and the notifier is
// built on the app, so they are destroyed in reverse, the notifier first.
struct Fixture {
  testing::ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();
  Notifier n{*app, Notifier::Options{}};
  Fixture() {
    // Records are queued in answer to events, so the notifier must listen before the first
    // assignment is written.
    n.listenTo(app->events());
    app->store().Write([](Tx& tx) {
      Obj tpl;
      tpl.ID = "mail.assigned";
      tpl.Class = "EmailTemplate";
      tpl.P["subject"] = "[$ID$] Ihnen zugewiesen: $Title$";
      // The bare \n, the \r\n and the line holding only a dot are the cases where SMTP's line ends
      // and dot-stuffing matter; the first test checks how they arrive.
      tpl.P["body"] = "Hallo $AssignedTo$,\n.\r\n$Description$";
      tx.Add(std::move(tpl));
      Obj sub;
      sub.ID = "sub.assigned";
      sub.Class = "Subscription";
      sub.P["displayName"] = "Vorfall zugewiesen → Analyst";
      sub.P["targetClass"] = "Incident";
      // The subscription asks for updates that change assignedTo. That is why assignIn creates the
      // incident first and assigns it in a second step instead of passing the user to
      // createObject.
      sub.P["when"] = "updated";
      sub.P["changedField"] = "assignedTo";
      sub.P["toAssigned"] = true;
      sub.P["enabled"] = true;
      sub.Rel["emailTemplate"] = {"mail.assigned"};
      tx.Add(std::move(sub));
      Obj aff;
      aff.ID = "u.aff";
      aff.Class = "User";
      aff.P["displayName"] = "Ben Nutzer";
      tx.Add(std::move(aff));
    });
  }
  // Opens the SMTP channel. A test that skips this has no smtpHost, so flush must take another way
  // out or record that there is none.
  void settings(int port) {
    app->store().Write([&](Tx& tx) {
      tx.Settings()["smtpHost"] = "localhost";
      tx.Settings()["smtpPort"] = port;
      tx.Settings()["smtpFrom"] = "Pelkar Service <service@example.test>";
    });
  }
  // An incident assigned to a user with `email`.
  void assign(const std::string& title, const std::string& email,
              const std::string& description = "") {
    app->store().Write([&](Tx& tx) { assignIn(tx, title, email, description); });
  }
  // Works inside the caller's transaction, so a test can place other changes between two
  // assignments of one write. Each call adds a new user, so the assignee is never one from an
  // earlier call.
  void assignIn(Tx& tx, const std::string& title, const std::string& email,
                const std::string& description = "") {
    Obj u;
    u.Class = "User";
    u.P["displayName"] = "Ana Lyst";
    u.P["email"] = email;
    // The user was given no ID, so it is taken from the stored object; u itself has been moved
    // from by then.
    const std::string uid = tx.Add(std::move(u))->ID;
    const Obj* inc = createObject(
        tx, "Incident",
        {{"classification", "ic.other"}, {"title", title}, {"description", description}}, kAffected,
        systemActor);
    updateObject(tx, *inc, {}, {{"assignedTo", {uid}}}, systemActor);
  }
  // Returns copies in outbox order, newest last, so the result is a snapshot: call it again after
  // a flush to see the new statuses.
  std::vector<MailRec> outbox() {
    return app->store().Read([](const Tx& tx) {
      std::vector<MailRec> out;
      for (const OutboxRecord& r : tx.D().Outbox) out.push_back(MailRec::fromRecord(r));
      return out;
    });
  }
};

TEST(Notifier, AssignmentMailReachesThePeer) {
  SmtpPeer peer({"--starttls", "--smtputf8"});
  // Lets the TLS client verify the peer's certificate against the peer's own CA. It must be set
  // before flush opens the connection.
  setenv("SSL_CERT_FILE", peer.caFile().c_str(), 1);
  Fixture f;
  f.settings(peer.port());
  // The description adds a lone \r, a lone \n and a text line that starts with a dot to the line
  // ends already in the template.
  f.assign("Drucker im Büro", "ana@example.test", "Zeile\r.Punkt\nEnde");
  ASSERT_EQ(f.outbox().size(), 1u);
  // The write only queues; the record keeps this status until a flush handles it.
  EXPECT_EQ(f.outbox()[0].Status, "wartet");
  f.n.flush();
  EXPECT_EQ(f.outbox()[0].Status, "gesendet");
  const auto recs = peer.records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  // The envelope sender is the bare address, although smtpFrom also holds a display name.
  EXPECT_EQ(r["mailFrom"], "service@example.test");
  EXPECT_EQ(r["headers"], Json({"From", "To", "Subject", "Date", "MIME-Version", "Content-Type",
                                "Content-Transfer-Encoding"}));
  EXPECT_EQ(r["subject"], "[IR2] Ihnen zugewiesen: Drucker im Büro");
  EXPECT_TRUE(r["dateHasZone"].get<bool>());
  EXPECT_TRUE(r["crlfOnly"].get<bool>());
  // Each kind of line end arrives as \r\n: the \r in "Zeile\r.Punkt" just as the \n after "Punkt".
  // Both leading dots survive the transfer, so the lone dot does not end the message early, and
  // the last line gets its own \r\n.
  EXPECT_EQ(r["body"], "Hallo Ana Lyst,\r\n.\r\nZeile\r\n.Punkt\r\nEnde\r\n");
}

TEST(Notifier, RefusedAndInjectedRecipientsFailAloneAndNothingLeaves) {
  SmtpPeer peer({});
  Fixture f;
  f.settings(peer.port());
  f.assign("A", "refused@example.test");
  // The line break makes this an invalid address, so it is turned down by the notifier's own check
  // and never reaches the peer.
  f.assign("B", "a@example.test\r\nBcc: x@example.test");
  f.assign("C\r\nBcc: y@example.test", "ok@example.test");
  // One flush handles all three records. A failure is written to its own record and does not stop
  // those behind it.
  f.n.flush();
  const auto ob = f.outbox();
  ASSERT_EQ(ob.size(), 3u);
  // rfind with position 0 is a prefix test: the start of the status is fixed, while the rest of
  // the peer's reply may vary.
  EXPECT_EQ(ob[0].Status.rfind("Fehler: RCPT TO abgelehnt: 550", 0), 0u) << ob[0].Status;
  // The status shows the line break escaped, as a visible backslash sequence, so it stays on one
  // line.
  EXPECT_EQ(ob[1].Status,
            "Fehler: Ungültige E-Mail-Adresse: a@example.test\\r\\nBcc: x@example.test");
  EXPECT_EQ(ob[2].Status, "gesendet");
  const auto recs = peer.records();
  ASSERT_EQ(recs.size(), 1u);
  // The "Bcc:" inside the title did not become a recipient; the envelope names only the assigned
  // user.
  EXPECT_EQ(recs[0]["rcpt"], Json({"ok@example.test"}));
  // The line break is still part of the decoded subject, so it travelled as encoded text and not
  // as a new header line. The number is IR4 because the two failed mails belong to IR2 and IR3.
  EXPECT_EQ(recs[0]["subject"], "[IR4] Ihnen zugewiesen: C\r\nBcc: y@example.test");
}

TEST(Notifier, WithoutSmtpHostTheRecordSaysSo) {
  Fixture f;
  f.assign("A", "ana@example.test");
  f.n.flush();
  EXPECT_EQ(f.outbox()[0].Status, "nicht gesendet (kein SMTP-Kanal eingerichtet)");
}

// Without SMTP the notifications take the support mailbox the survey leaves by, when the
// Microsoft 365 connection is set up; the record names that way.
TEST(Notifier, WithoutSmtpTheSupportMailboxCarriesThem) {
  struct Case {
    const char* mode;
    const char* mailbox;
    bool graphFails;
    const char* status;
    const char* via;
    size_t graphCalls;
  };
  // The Graph way needs both a mode other than "off" and a mailbox. If either is missing, the
  // sender is not called and the record says there is no channel. If the sender is called but
  // throws, its message follows "Fehler: " in the status and Via stays empty, since nothing went
  // out that way.
  const Case cases[] = {
      {"sim", "support@example.test", false, "gesendet", "m365", 1},
      {"live", "support@example.test", true, "Fehler: Graph: 403 Zugriff verweigert", "", 1},
      {"off", "support@example.test", false, "nicht gesendet (kein SMTP-Kanal eingerichtet)", "",
       0},
      {"sim", "", false, "nicht gesendet (kein SMTP-Kanal eingerichtet)", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.mailbox);
    Fixture f;
    attachGraphSeam(*f.app);
    std::vector<std::string> calls;
    // Replaces the real Graph call, so even "live" sends nothing to the network. The calls are
    // counted before the throw, so a failing attempt counts too.
    setGraphMailSender(*f.app,
                       [&](const std::string& tenant, const std::string& box, const std::string& to,
                           const std::string& subject, const std::string&) {
                         calls.push_back(tenant + " " + box + " " + to + " " + subject);
                         if (c.graphFails) throw Error("Graph: 403 Zugriff verweigert");
                       });
    f.app->store().Write([&](Tx& tx) {
      tx.Settings()["m365Mode"] = c.mode;
      tx.Settings()["mailHomeTenant"] = "t-provider";
      tx.Settings()["supportMailbox"] = c.mailbox;
    });
    f.assign("Drucker", "ana@example.test");
    f.n.flush();
    const MailRec r = f.outbox().at(0);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Via, c.via);
    // Must stop the test on a mismatch, because calls[0] is read next.
    ASSERT_EQ(calls.size(), c.graphCalls);
    if (c.graphCalls) {
      EXPECT_EQ(calls[0],
                "t-provider support@example.test ana@example.test [IR2] Ihnen "
                "zugewiesen: Drucker");
    }
    // A failed record is not tried again either: the "live" case stays at one call after this
    // second flush.
    f.n.flush();  // sent once
    EXPECT_EQ(calls.size(), c.graphCalls);
  }
}

TEST(Notifier, WaitingRecordsAreNeverTrimmed) {
  Fixture f;
  f.app->store().Write([&](Tx& tx) {
    // One more than the 300 records the outbox keeps, all queued by a single write.
    for (int i = 0; i < 301; ++i) {
      Obj u;
      u.Class = "User";
      u.P["email"] = "ana@example.test";
      const std::string uid = tx.Add(std::move(u))->ID;
      const Obj* inc = createObject(
          tx, "Incident", {{"classification", "ic.other"}, {"title", "T"}}, kAffected, systemActor);
      updateObject(tx, *inc, {}, {{"assignedTo", {uid}}}, systemActor);
    }
  });
  EXPECT_EQ(f.outbox().size(), 301u);
  f.n.flush();  // no SMTP: all leave "wartet"
  f.assign("Neu", "ana@example.test");
  const auto ob = f.outbox();
  // The new record would be the 302nd. With the older ones no longer waiting, the two oldest go
  // and 300 remain, with the new one at the end still waiting.
  ASSERT_EQ(ob.size(), 300u);
  EXPECT_EQ(ob.back().Status, "wartet");
}

TEST(Notifier, UndoneWriteTakesItsRecordsBack) {
  Fixture f;
  EXPECT_THROW(f.app->store().Write([&](Tx& tx) {
    Obj u;
    u.Class = "User";
    u.P["email"] = "ana@example.test";
    const std::string uid = tx.Add(std::move(u))->ID;
    const Obj* inc = createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "T"}},
                                  kAffected, systemActor);
    // This queues a record inside the open write, so there is something to take back when the
    // throw below undoes it.
    updateObject(tx, *inc, {}, {{"assignedTo", {uid}}}, systemActor);
    throw Error("abgebrochen");
  }),
               Error);
  EXPECT_TRUE(f.outbox().empty());
}

// The notifier keeps each subscription's criteria as read; an event must still see what the
// document holds now: a changed criterion, and the earlier one again once its change is undone.
TEST(Notifier, EventsMatchTheCriteriaTheSubscriptionHoldsNow) {
  Fixture f;
  // Replaces the whole criteria list with one condition, so an earlier title no longer counts.
  auto setTitle = [&](Tx& tx, const char* title) {
    tx.Mut("sub.assigned")->P["criteria"] =
        Json::array({{{"field", "title"}, {"op", "contains"}, {"value", title}}});
  };
  f.app->store().Write([&](Tx& tx) { setTitle(tx, "Drucker"); });
  f.assign("Drucker defekt", "ana@example.test");
  f.assign("Netz weg", "ana@example.test");
  // Only "Drucker defekt" contains "Drucker"; "Netz weg" queues nothing.
  EXPECT_EQ(f.outbox().size(), 1u);
  f.app->store().Write([&](Tx& tx) { setTitle(tx, "Netz"); });
  f.assign("Drucker defekt", "ana@example.test");
  f.assign("Netz weg", "ana@example.test");
  ASSERT_EQ(f.outbox().size(), 2u);
  EXPECT_TRUE(f.outbox()[1].Subject.ends_with(": Netz weg")) << f.outbox()[1].Subject;
  // Read in the undone write, then gone with it: the next event matches "Netz" again.
  EXPECT_THROW(f.app->store().Write([&](Tx& tx) {
    setTitle(tx, "Drucker");
    Obj u;
    u.Class = "User";
    u.P["email"] = "ana@example.test";
    const std::string uid = tx.Add(std::move(u))->ID;
    const Obj* inc =
        createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Drucker"}},
                     kAffected, systemActor);
    // The title matches the uncommitted criterion, so the notifier really evaluates "Drucker"
    // here. Criteria kept from this moment past the undo would let "Drucker defekt" through below.
    updateObject(tx, *inc, {}, {{"assignedTo", {uid}}}, systemActor);
    throw Error("abgebrochen");
  }),
               Error);
  f.assign("Drucker defekt", "ana@example.test");
  f.assign("Netz weg", "ana@example.test");
  ASSERT_EQ(f.outbox().size(), 3u);
  EXPECT_TRUE(f.outbox()[2].Subject.ends_with(": Netz weg")) << f.outbox()[2].Subject;
  // Changed through a pointer held across the events of one write: each event sees the
  // criteria as they stand at that moment.
  f.app->store().Write([&](Tx& tx) {
    Obj* sub = tx.Mut("sub.assigned");
    // Still judged by "Netz", so nothing is queued.
    f.assignIn(tx, "Drucker kaputt", "ana@example.test");
    // Written through the pointer taken earlier, with no further Mut call. Noticing changes only
    // when Mut is called would therefore miss this one, and "Drucker leer" would queue nothing.
    sub->P["criteria"] =
        Json::array({{{"field", "title"}, {"op", "contains"}, {"value", "Drucker"}}});
    f.assignIn(tx, "Drucker leer", "ana@example.test");
  });
  ASSERT_EQ(f.outbox().size(), 4u);
  EXPECT_TRUE(f.outbox()[3].Subject.ends_with(": Drucker leer")) << f.outbox()[3].Subject;
  // The criterion set through the pointer also holds after the commit.
  f.assign("Drucker leer", "ana@example.test");
  EXPECT_EQ(f.outbox().size(), 5u);
  // Gone: nothing of it is kept.
  f.app->store().Write([&](Tx& tx) { tx.Remove("sub.assigned"); });
  f.assign("Drucker leer", "ana@example.test");
  EXPECT_EQ(f.outbox().size(), 5u);
}

TEST(Notifier, RenderFillsPlaceholdersOnce) {
  Fixture f;
  f.app->store().Write([&](Tx& tx) {
    const Obj* inc =
        createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Drucker $ID$"}},
                     kAffected, systemActor);
    // The text is filled in one pass: the "$ID$" that comes from the title is left alone, and a
    // placeholder without a match stays as written.
    EXPECT_EQ(f.n.render(tx, *inc, "$ID$ $Title$ $Unbekannt$"), "IR2 Drucker $ID$ $Unbekannt$");
  });
}

TEST(Notifier, StatusLabelFromTheClassOwnListFirst) {
  Fixture f;
  f.app->store().Write([&](Tx& tx) {
    // The general lists know no "WaitCustomer"; an incident's statuses live in its own list.
    tx.Lists() = parseJson(R"([
      {"id":"IncidentStatus","items":[{"id":"Active","label":"Aktiv"},{"id":"Closed","label":"Erledigt"}]},
      {"id":"TicketStatus","items":[{"id":"WaitCustomer","label":"Warten auf Kunden"},
                                    {"id":"Closed","label":"Geschlossen"}]},
      {"id":"ActivityStatus","items":[{"id":"InProgress","label":"Läuft"}]}])");
    const Obj* inc = createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "T"}},
                                  kAffected, systemActor);
    const Obj* act = createObject(tx, "ManualActivity", {{"title", "A"}}, {}, systemActor);
    // The incident's own list is TicketStatus and the activity's is ActivityStatus. "Closed"
    // stands in two lists and gives "Geschlossen", although "Erledigt" comes first. A status found
    // in no list is shown as it is.
    const struct {
      const Obj* o;
      const char* status;
      const char* label;
    } cases[] = {
        {inc, "WaitCustomer", "Warten auf Kunden"},
        {inc, "Closed", "Geschlossen"},  // the own list wins over an earlier general one
        {inc, "Active", "Aktiv"},        // then the general lists
        {inc, "Nirgends", "Nirgends"},
        {act, "InProgress", "Läuft"},
    };
    for (const auto& c : cases) {
      // Set directly on the property and not through setStatus, so a made-up status can be
      // rendered too.
      tx.Mut(c.o)->P["status"] = c.status;
      EXPECT_EQ(f.n.render(tx, *c.o, "$Status$"), c.label) << c.status;
    }
  });
}

TEST(Notifier, WorkerFlushesOnKickAndOnItsTickAndEndsOnStop) {
  using namespace std::chrono_literals;
  testing::ServerTestDir dir;
  auto app = dir.app();
  // Puts a record straight into the outbox, so the worker is tested without subscriptions or
  // events.
  auto addWaiting = [&](const std::string& id) {
    app->store().Write([&](Tx& tx) {
      MailRec r{Time::now(), {"ana@example.test"}, "S", "B", std::string(kWaiting), "r", id};
      tx.OutboxAppend(r.toRecord());
    });
  };
  // Gives an empty string if no record has this id.
  auto statusOf = [&](const std::string& id) {
    return app->store().Read([&](const Tx& tx) {
      for (const OutboxRecord& r : tx.D().Outbox)
        if (r.id() == id) return std::string(r.status());
      return std::string();
    });
  };
  // Polls every 10 ms and returns as soon as the record stops waiting; the limit only bounds a
  // failing run.
  auto waitDone = [&](const std::string& id, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (statusOf(id) == kWaiting && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return statusOf(id) != kWaiting;
  };
  {
    // A tick that never comes within the test: only the kick wakes the worker.
    Notifier n(*app, Notifier::Options{.tick = std::chrono::hours(1)});
    // Declared after the notifier, so on any way out of the block the thread is stopped and joined
    // before the notifier it uses is destroyed.
    std::jthread worker([&](std::stop_token st) { n.worker(st); });
    addWaiting("k1");
    std::this_thread::sleep_for(100ms);
    // Appending a record does not wake the worker by itself; the kick is needed.
    EXPECT_EQ(statusOf("k1"), kWaiting);
    n.kick();
    n.kick();  // a second signal while one waits is dropped, never blocks
    EXPECT_TRUE(waitDone("k1", 60s));
    EXPECT_EQ(statusOf("k1"), kNoChannel);
    const auto stopAt = std::chrono::steady_clock::now();
    worker.request_stop();
    worker.join();
    // The stop request must wake the worker out of its wait. The wide bound leaves room for a slow
    // machine and is still far below the tick.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10min);  // not the hour of the tick
  }
  {
    // Without a kick, the ticker flushes.
    Notifier n(*app, Notifier::Options{.tick = 50ms});
    std::jthread worker([&](std::stop_token st) { n.worker(st); });
    addWaiting("t1");
    EXPECT_TRUE(waitDone("t1", 60s));
    // A second record shows that the ticker goes on after its first flush.
    addWaiting("t2");
    EXPECT_TRUE(waitDone("t2", 60s));
  }
}

}  // namespace
}  // namespace pelkar

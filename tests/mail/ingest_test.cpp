// Which work item a mail lands in: the duplicate checks, the ticket number and the
// conversation, over a store whose ids, creation times and classes disagree on every order a
// lookup could take by mistake.
#include <gtest/gtest.h>

#include "../server/server_support.h"
#include "base/json.h"
#include "m365/module.h"
#include "mail/ingest.h"
#include "mail/module.h"
#include "mail_modules.h"
#include "model/actors.h"
#include "model/module.h"
#include "server/module.h"
#include "store/store.h"

namespace pelkar {
namespace {

using testing::mailModules;

// Files single mails through ingestMail and checks which work item each one lands in, or why it
// was skipped. Desk holds the App with the seeded store, message() builds the mail in Graph's JSON
// shape, and the result's flags and ticket id are compared with the expected ones. The table test
// builds a new Desk for each case, since a filed mail changes what the next lookup finds. The
// second test keeps one Desk on purpose: its steps depend on what the earlier ones stored, so
// their order matters.
const char* const kKnown = "kunde@a.example";

// Each pair in mails is the internetMessageId, then the Graph id. A null conv or ticketNo and an
// empty mails list leave the property out altogether instead of storing an empty value. The items
// seeded with a ticketNo pass num 0, so the number a case looks for stands in that property.
void addItem(Tx& tx, const char* id, const char* cls, int64_t num, const char* created,
             const char* conv, std::vector<std::pair<const char*, const char*>> mails,
             const char* ticketNo = nullptr, bool deleted = false) {
  Obj o;
  o.ID = id;
  o.Class = cls;
  o.Num = num;
  // The parse result is dereferenced unchecked, so created must be a valid RFC 3339 time.
  o.Created = *parseRFC3339(created);
  o.Deleted = deleted;
  o.Rel["org"] = {"org-a"};
  if (conv) o.P["mailConversation"] = conv;
  if (ticketNo) o.P["ticketNo"] = ticketNo;
  Json thread = Json::array();
  for (const auto& [imid, msgId] : mails)
    thread.push_back(
        Json{{"dir", "in"}, {"from", kKnown}, {"internetMessageId", imid}, {"msgId", msgId}});
  if (!mails.empty()) o.P["mailThread"] = std::move(thread);
  tx.Add(std::move(o));
}

class Desk {
 public:
  Desk() : app(dir.app(mailModules())) {
    app->store().Write([](Tx& tx) {
      Obj org;
      org.ID = "org-a";
      org.Class = "Organisation";
      org.P["tenantDomain"] = "a.example";
      tx.Add(std::move(org));
      Obj user;
      user.ID = "u-a";
      user.Class = "User";
      user.P["email"] = kKnown;
      user.Rel["org"] = {"org-a"};
      tx.Add(std::move(user));
      // Both items hold <m1@a> and cv-1, and the two lookups must part: the message id leads to
      // wi-b, created first, the conversation to wi-a, created last. Because the ids sort the
      // other way round, a lookup by id order gives the wrong item in both cases.
      addItem(tx, "wi-b", "Incident", 10, "2024-01-01T00:00:00Z", "cv-1", {{"<m1@a>", "g1"}});
      addItem(tx, "wi-a", "Incident", 11, "2024-01-02T00:00:00Z", "cv-1", {{"<m1@a>", "g2"}});
      // Shows IR10 just as wi-b does with its number 10; the tag [IR10] must pick this one, whose
      // id sorts first.
      addItem(tx, "a-dup", "Incident", 0, "2024-02-01T00:00:00Z", nullptr, {}, "IR10");
      addItem(tx, "wi-low", "Incident", 0, "2024-02-01T00:00:00Z", nullptr, {}, "sr77");
      // Shares cv-2 and <m2@a> with the older problem pr-1. The message id must stop at this
      // class, the conversation must go on to the problem, so creation time across classes decides
      // neither.
      addItem(tx, "sr-1", "ServiceRequest", 12, "2023-12-01T00:00:00Z", "cv-2", {{"<m2@a>", ""}});
      addItem(tx, "sr-2", "ServiceRequest", 0, "2023-12-01T00:00:00Z", nullptr, {},
              " CAS-00002-ABCDEF ");
      addItem(tx, "pr-1", "Problem", 13, "2023-11-01T00:00:00Z", "cv-2", {{"<m2@a>", ""}});
      addItem(tx, "cr-del", "ChangeRequest", 14, "2023-11-01T00:00:00Z", "cv-3", {{"<m3@a>", ""}},
              nullptr, true);
      // The long s folds to "s": an activity's case number in another spelling.
      addItem(tx, "ma-1", "ManualActivity", 0, "2023-11-01T00:00:00Z", nullptr, {},
              "CA\u017f-00001-ABCDEF");
      // Carries a case number but is no work item. A mail naming CAS-00003-ABCDEF must pass it by
      // and fall back to its conversation, cv-2.
      Obj notItem;
      notItem.ID = "org-x";
      notItem.Class = "Organisation";
      notItem.P["ticketNo"] = "CAS-00003-ABCDEF";
      tx.Add(std::move(notItem));
    });
  }

  mailIngestResult file(const Json& msg, bool force = false) {
    return ingestMail(*app, CancelCtx(), "t", "support@example.test", msg, mailActor, force, "");
  }

  // Declared before app, so the directory exists when the App is built from it and is removed only
  // after the App is gone.
  testing::ServerTestDir dir;
  std::unique_ptr<App> app;
};

// Empty arguments stay in the message as empty strings, which must match nothing. The receive time
// is later than the creation of every seeded item.
Json message(const std::string& from, const std::string& subject, const std::string& body,
             const std::string& conv, const std::string& imid, const std::string& id) {
  return Json{{"id", id},
              {"subject", subject},
              {"from", {{"emailAddress", {{"name", ""}, {"address", from}}}}},
              {"body", {{"contentType", "text"}, {"content", body}}},
              {"conversationId", conv},
              {"internetMessageId", imid},
              {"receivedDateTime", "2024-03-01T10:00:00Z"}};
}

TEST(MailIngest, FindsTheWorkItemOfEveryKindOfMatch) {
  enum Outcome { kAssigned, kDuplicate, kCreated, kNoCustomer };
  // A mail found by number is still checked against that item's thread. "[IR 11]" with Graph id g2
  // finds wi-a, which already holds g2, so it is a duplicate; with g1, held by wi-b only, it is
  // assigned to wi-a.
  struct Case {
    const char* what;
    const char* from;
    const char* subject;
    const char* body;
    const char* conv;
    const char* imid;
    const char* id;
    bool force;
    Outcome outcome;
    const char* ticket;  // for a new ticket: none
  } cases[] = {
      {"message id: the first by creation, not by id", kKnown, "x", "", "cv-1", "<m1@a>", "n",
       false, kDuplicate, "wi-b"},
      {"message id: the first class before the older problem", kKnown, "x", "", "", "<m2@a>", "n",
       false, kDuplicate, "sr-1"},
      {"a deleted item neither holds the message id, the number nor the conversation", kKnown,
       "[CR 14] Anfrage", "", "cv-3", "<m3@a>", "n", false, kCreated, nullptr},
      {"number tag", kKnown, "AW: [IR 11] Drucker", "", "", "<new@a>", "n", false, kAssigned,
       "wi-a"},
      {"a number two items show: the first by id", kKnown, "AW: [IR10]", "", "", "", "n", false,
       kAssigned, "a-dup"},
      {"a number differing in case only", kKnown, "[SR 77]", "", "", "", "n", false, kAssigned,
       "wi-low"},
      {"an activity's case number by case folding", kKnown, "Fall CAS-00001-ABCDEF", "", "", "",
       "n", false, kAssigned, "ma-1"},
      {"the body gives a case number, never a tag; blanks around a number", kKnown, "x",
       "siehe [IR 11] und CAS-00002-ABCDEF", "", "", "n", false, kAssigned, "sr-2"},
      {"a number of no work item leaves the conversation: the last class's", kKnown,
       "CAS-00003-ABCDEF", "", "cv-2", "", "n", false, kAssigned, "pr-1"},
      {"conversation: the newest of the class, not the last id", kKnown, "[IR 999]", "", "cv-1", "",
       "n", false, kAssigned, "wi-a"},
      {"a stranger's number counts for nothing", "x@fremd.example", "[IR 11]", "", "", "", "n",
       false, kNoCustomer, nullptr},
      {"forced, a stranger's number counts", "x@fremd.example", "[IR 11]", "", "", "", "n", true,
       kAssigned, "wi-a"},
      {"the same Graph message in the found item", kKnown, "[IR 11]", "", "", "", "g2", false,
       kDuplicate, "wi-a"},
      {"a Graph message id of another item is no duplicate", kKnown, "[IR 11]", "", "", "", "g1",
       false, kAssigned, "wi-a"},
      {"nothing matches", kKnown, "Neu", "", "cv-9", "<m9@a>", "n", false, kCreated, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    const mailIngestResult r =
        d.file(message(c.from, c.subject, c.body, c.conv, c.imid, c.id), c.force);
    EXPECT_EQ(r.Assigned, c.outcome == kAssigned);
    EXPECT_EQ(r.Created, c.outcome == kCreated);
    // Assigned and created mails must leave Skipped empty, so the three flags rule each other out.
    EXPECT_EQ(r.Skipped, c.outcome == kDuplicate    ? kSkipDuplicate
                         : c.outcome == kNoCustomer ? kSkipNoCustomer
                                                    : std::string_view());
    // A duplicate names the item that already holds the mail, so the ticket is checked for it too.
    // Null leaves the id unchecked, as that of a new ticket is not known beforehand.
    if (c.ticket) {
      EXPECT_EQ(r.Ticket, c.ticket);
    }
    if (c.outcome == kCreated) {
      d.app->store().Read([&](const Tx& tx) {
        const Obj* o = tx.Get(r.Ticket);
        // ASSERT_TRUE leaves only the lambda; the loop goes on with the next case.
        ASSERT_TRUE(o);
        EXPECT_EQ(o->S("mailConversation"), c.conv);
      });
    }
  }
}

// What one intake files, the next one finds: by message id, by conversation, by number.
TEST(MailIngest, LaterMailsFindWhatEarlierOnesFiled) {
  Desk d;
  const mailIngestResult first = d.file(message(kKnown, "Neu", "", "cv-new", "<n1@a>", "g-n1"));
  ASSERT_TRUE(first.Created);
  // Another Graph id and no conversation: only the internetMessageId can connect this mail with
  // the first.
  const mailIngestResult again = d.file(message(kKnown, "Neu", "", "", "<n1@a>", "g-other"));
  EXPECT_EQ(again.Skipped, kSkipDuplicate);
  EXPECT_EQ(again.Ticket, first.Ticket);
  // A new message id and no number in the subject, so the conversation alone has to lead to the
  // ticket.
  const mailIngestResult reply = d.file(message(kKnown, "AW: Neu", "", "cv-new", "<n2@a>", "g2n"));
  EXPECT_TRUE(reply.Assigned);
  EXPECT_EQ(reply.Ticket, first.Ticket);
  // Splits the shown number after its two letters, so that IR15, say, is sent as "[IR 15]", the
  // spelling with a blank.
  const mailIngestResult byNo = d.file(
      message(kKnown, "[" + first.DisplayID.substr(0, 2) + " " + first.DisplayID.substr(2) + "]",
              "", "", "<n3@a>", "g3n"));
  EXPECT_TRUE(byNo.Assigned);
  EXPECT_EQ(byNo.Ticket, first.Ticket);
  // A conversation taken over by hand moves the next mail with it.
  d.app->store().Write([&](Tx& tx) {
    // Changes both values behind the intake's back. Lookups must follow the store as it is now,
    // not what an earlier filing found.
    tx.Mut(first.Ticket)->P["mailConversation"] = "cv-moved";
    tx.Mut("wi-b")->P["mailThread"][0]["internetMessageId"] = "<changed@a>";
  });
  // No item holds cv-new any more, so the mail opens a ticket of its own.
  EXPECT_TRUE(d.file(message(kKnown, "x", "", "cv-new", "", "g4n")).Created);
  EXPECT_EQ(d.file(message(kKnown, "x", "", "cv-moved", "", "g5n")).Ticket, first.Ticket);
  EXPECT_EQ(d.file(message(kKnown, "x", "", "", "<changed@a>", "g6n")).Ticket, "wi-b");
  // Before the change <m1@a> led to wi-b, the older item; now only wi-a still holds it.
  EXPECT_EQ(d.file(message(kKnown, "x", "", "", "<m1@a>", "g7n")).Ticket, "wi-a");
}

}  // namespace
}  // namespace pelkar

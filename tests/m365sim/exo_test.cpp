// The Exchange endpoint on a small fixture: the mailbox lookup, the permission steps, the
// recipient view and the times taken from the simulator's clock.

#include <gtest/gtest.h>

#include "base/msgraph.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/exchange/exo.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::quickSim;
using testing::simCall;

// Keeps the status beside the parsed body, so the error cases can check both.
struct ExoReply {
  int code;
  Json body;
};

// The two underscore keys are internal size and item counts. The statistics test expects its text
// and its item count from them, so a change here has to be followed there.
Json mailbox(std::string_view display, std::string_view address, std::string_view upn,
             std::string_view oid) {
  return Json{{"DisplayName", display},
              {"PrimarySmtpAddress", address},
              {"UserPrincipalName", upn},
              {"ExternalDirectoryObjectId", oid},
              {"RecipientTypeDetails", "UserMailbox"},
              {"_sizeMB", 512.3},
              {"_items", 640}};
}

// A cmdlet is posted to the one InvokeCommand address, as a real client would do, and the results
// are checked in the answer or directly in the tenant's lists. SetUp replaces most of those lists
// but leaves the quarantine as seeded.
class Exo : public ::testing::Test {
 protected:
  static Time moment() { return *parseRFC3339("2026-03-10T14:30:15Z"); }
  // The simulator gets a fixed clock, which makes exact times testable. It must stay declared
  // before t, since members are initialised in order of declaration and t refers into it.
  std::unique_ptr<msSim> sim = quickSim([] { return moment(); });
  simTenant& t = sim->tenants.at(std::string(demo::kBakery.tenantId));

  // Three mailboxes whose names cross: the second's display name is the third's address, so
  // the order of the tests on one entry decides which is found.
  void SetUp() override {
    t.Mailboxes = {
        mailbox("Anna Alt", "anna@brandt.example", "a.alt@login.example", "Oid-A"),
        mailbox("bert@brandt.example", "b2@brandt.example", "b2@brandt.example", "oid-b"),
        mailbox("Bert Berg", "bert@brandt.example", "bert@brandt.example", "oid-c")};
    // The first user's principal name equals Anna's mailbox address apart from case, not her
    // mailbox's own principal name. The third has an empty one, which the permission test uses for
    // a principal that cannot be named.
    t.Users = {Json{{"id", "u1"}, {"userPrincipalName", "Anna@Brandt.example"}},
               Json{{"id", "u2"},
                    {"userPrincipalName", "bert@brandt.example"},
                    {"proxyAddresses",
                     Json::array({"SMTP:bert@brandt.example", "smtp:b.berg@brandt.example"})}},
               Json{{"id", "u3"}, {"userPrincipalName", ""}}};
    t.MbxPerms.clear();
    t.RcpPerms.clear();
    // An extra recipient beside the mailboxes. Its Name, DisplayName and address all differ, so a
    // test can tell which of them was matched, and _seeded must not show in an answer.
    t.Recips = {Json{{"Name", "office_1"},
                     {"DisplayName", "Office | Brandt"},
                     {"PrimarySmtpAddress", "office@brandt.example"},
                     {"RecipientType", "MailUniversalDistributionGroup"},
                     {"_seeded", true}}};
  }

  ExoReply run(std::string_view cmdlet, Json params = Json::object()) {
    const Json body{{"CmdletInput", {{"CmdletName", cmdlet}, {"Parameters", std::move(params)}}}};
    const auto a = simCall(*sim, "POST", "/sim/outlook.office365.com/adminapi/beta/x/InvokeCommand",
                           "Bearer sim." + t.ID + ".x", body.dump());
    return ExoReply{a.code, parseJson(a.body)};
  }
};

TEST_F(Exo, MailboxLookupTriesAllFourKeysOnOneEntryBeforeTheNext) {
  const struct {
    std::string_view identity;
    const char* display;  // null: no mailbox
  } cases[] = {
      {"ANNA ALT", "Anna Alt"},             // display name, any case
      {"Anna@Brandt.Example", "Anna Alt"},  // address, any case
      {"A.ALT@login.example", "Anna Alt"},  // principal name, any case
      {"Oid-A", "Anna Alt"},                // object id, exact
      {"oid-a", nullptr},                   // object id in another case
      {"BERT@brandt.example",
       "bert@brandt.example"},  // the second's name beats the third's address
      {"oid-c", "Bert Berg"},
      {"", nullptr},
      {"nix", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identity));
    const Json* m = simExoMailbox(t, c.identity);
    // Compares whether both are null before either is used. After this line a found mailbox is
    // certain to have an expected name.
    ASSERT_EQ(m != nullptr, c.display != nullptr);
    if (m) {
      EXPECT_EQ(js(*m, "DisplayName"), c.display);
    }
  }
}

TEST_F(Exo, PermissionStepsFindPrincipalGrantAndList) {
  // The principal: "User" before "Trustee", found by id or principal name, named by its UPN.
  ASSERT_EQ(
      run("Add-MailboxPermission", {{"Identity", "Anna Alt"}, {"User", "u2"}, {"Trustee", "u1"}})
          .code,
      200);
  ASSERT_EQ(t.MbxPerms.size(), 1u);
  // The grant stores resolved values, not what was sent: the display name becomes the mailbox
  // address, and the id u2 becomes that user's principal name. FullAccess is filled in when no
  // right is given.
  EXPECT_EQ(t.MbxPerms[0], (Json{{"Identity", "anna@brandt.example"},
                                 {"User", "bert@brandt.example"},
                                 {"AccessRights", {"FullAccess"}},
                                 {"IsInherited", false},
                                 {"Deny", false}}));
  // "Recipient" in the name chooses the send-as list and its key.
  ASSERT_EQ(
      run("Add-RecipientPermission", {{"Identity", "oid-c"}, {"Trustee", "ANNA@brandt.example"}})
          .code,
      200);
  ASSERT_EQ(t.RcpPerms.size(), 1u);
  // The request wrote the name with capitals, but the user's own spelling is stored.
  EXPECT_EQ(js(t.RcpPerms[0], "Trustee"), "Anna@Brandt.example");
  EXPECT_EQ(t.RcpPerms[0]["AccessRights"], Json::array({"SendAs"}));
  EXPECT_EQ(t.MbxPerms.size(), 1u);

  // Remove takes the last matching grant and keeps the others in order.
  t.MbxPerms = {
      Json{{"Identity", "ANNA@brandt.example"}, {"User", "Bert@brandt.example"}, {"n", 1}},
      Json{{"Identity", "other@brandt.example"}, {"User", "bert@brandt.example"}, {"n", 2}},
      Json{{"Identity", "anna@brandt.example"}, {"User", "bert@brandt.example"}, {"n", 3}},
      Json{{"Identity", "anna@brandt.example"}, {"User", "anna@brandt.example"}, {"n", 4}}};
  ASSERT_EQ(
      run("Remove-MailboxPermission", {{"Identity", "anna@brandt.example"}, {"User", "u2"}}).code,
      200);
  std::vector<double> left;
  for (const Json& e : t.MbxPerms) left.push_back(jf(e, "n"));
  // Entries 1 and 3 both match, since case is ignored, and the later one goes. Entry 2 is for
  // another mailbox and entry 4 for another user.
  EXPECT_EQ(left, (std::vector<double>{1, 2, 4}));

  // Errors change nothing: an unknown mailbox, a principal without a principal name.
  const Json before = t.MbxPerms;
  const ExoReply noBox = run("Add-MailboxPermission", {{"Identity", "nix"}, {"User", "u2"}});
  EXPECT_EQ(noBox.code, 404);
  EXPECT_NE(js(noBox.body["error"], "message").find("object 'nix'"), std::string::npos);
  // User u3 exists, but with an empty principal name there is nothing to store in the grant, so
  // the answer is the same 404 as for an unknown object.
  const ExoReply noName = run("Add-MailboxPermission", {{"Identity", "Anna Alt"}, {"User", "u3"}});
  EXPECT_EQ(noName.code, 404);
  EXPECT_NE(js(noName.body["error"], "message").find("object 'u3'"), std::string::npos);
  EXPECT_EQ(Json(t.MbxPerms), before);
}

TEST_F(Exo, RecipientsCarryProxiesAndExtraRecipients) {
  const ExoReply all = run("Get-Recipient");
  // Three mailboxes first, then the one extra recipient.
  ASSERT_EQ(all.body["value"].size(), 4u);
  // A mailbox's Name is its display name without the space. Anna's user has no proxyAddresses, so
  // her list is made from the primary address, while Bert's is taken from his user record.
  EXPECT_EQ(all.body["value"][0]["Name"], "AnnaAlt");
  EXPECT_EQ(all.body["value"][0]["EmailAddresses"], Json::array({"SMTP:anna@brandt.example"}));
  EXPECT_EQ(all.body["value"][2]["EmailAddresses"], t.Users[1]["proxyAddresses"]);
  EXPECT_EQ(all.body["value"][3], publicCopy(t.Recips[0]));

  EXPECT_EQ(js(t.simRecipient("OFFICE_1"), "PrimarySmtpAddress"), "office@brandt.example");
  EXPECT_EQ(js(t.simRecipient("BertBerg"), "PrimarySmtpAddress"), "bert@brandt.example");
  // The lookup goes by Name, so "BertBerg" is found and the display name with its space is not.
  // The result is then a null value.
  EXPECT_TRUE(t.simRecipient("Bert Berg").is_null());

  // Send-as by trustee: the recipient's name, or the stored identity where none has one.
  t.RcpPerms = {Json{{"Identity", "OFFICE@brandt.example"}, {"Trustee", "anna@brandt.example"}},
                Json{{"Identity", "gone@brandt.example"}, {"Trustee", "Anna@brandt.example"}},
                Json{{"Identity", "office@brandt.example"}, {"Trustee", "bert@brandt.example"}}};
  const ExoReply grants = run("Get-RecipientPermission", {{"Trustee", "ANNA@brandt.example"}});
  // Two of the three grants belong to Anna, whatever the case. The first finds the office by its
  // address and shows its name, and the second has no recipient and keeps the stored address.
  ASSERT_EQ(grants.body["value"].size(), 2u);
  EXPECT_EQ(grants.body["value"][0]["Identity"], "office_1");
  EXPECT_EQ(grants.body["value"][1]["Identity"], "gone@brandt.example");
  // A subject that is no mailbox is found among the recipients.
  const ExoReply office = run("Get-RecipientPermission", {{"Identity", "office_1"}});
  // Two stored grants are for the office address, yet three rows are expected: a query by subject
  // gives one row more than the grants, with Bert's last.
  ASSERT_EQ(office.body["value"].size(), 3u);
  EXPECT_EQ(office.body["value"][0]["Identity"], "office_1");
  EXPECT_EQ(office.body["value"][2]["Trustee"], "bert@brandt.example");
}

TEST_F(Exo, QuarantineReleaseChecksEveryIdentityFirst) {
  // A request is checked in full before anything is removed, so a valid first id followed by 7 or
  // by an unknown one leaves both entries. A non-empty Identity wins over Identities, an empty one
  // is passed over, Identities may be a single string, and a repeated id does no harm.
  const struct {
    const char* params;
    int code;
    size_t left;  // of the bakery's two entries
  } cases[] = {
      {R"({})", 404, 2},
      {R"({"Identities": []})", 404, 2},
      {R"({"Identities": ["q-brandt-1", 7]})", 404, 2},
      {R"({"Identities": ["q-brandt-1", "Q-BRANDT-2"]})", 404, 2},  // exact case only
      {R"({"Identity": "", "Identities": "q-brandt-2"})", 200, 1},
      {R"({"Identity": "q-brandt-1", "Identities": ["nix"]})", 200, 1},
      {R"({"Identities": ["q-brandt-1", "q-brandt-2", "q-brandt-1"]})", 200, 0},
  };
  const simList seeded = t.Quarantine;
  for (std::string_view cmdlet : {"Release-QuarantineMessage", "Delete-QuarantineMessage"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cmdlet) + " " + c.params);
      // A successful case empties part of the list, so each case starts again from the seeded
      // copy.
      t.Quarantine = seeded;
      EXPECT_EQ(run(cmdlet, parseJson(c.params)).code, c.code);
      EXPECT_EQ(run("Get-QuarantineMessage").body["value"].size(), c.left);
    }
  }
}

TEST_F(Exo, TimesComeFromTheSimulatorsClock) {
  const ExoReply stats = run("Get-MailboxStatistics", {{"Identity", "anna@brandt.example"}});
  const Json& s = stats.body["value"][0];
  // 512.3 MB times 1048576 is 537185484.8, and the fraction is cut off, not rounded up.
  EXPECT_EQ(s["TotalItemSize"], "512.3 MB (537185484 bytes)");
  EXPECT_EQ(s["ItemCount"], 640);
  const Time logon = *parseRFC3339(js(s, "LastLogonTime"));
  EXPECT_LE(logon, moment());
  EXPECT_GT(logon.sec, moment().sec - 72 * 3600);
  // The last logon lies a whole number of hours back, from 0 to 71, as the two bounds before this
  // allow.
  EXPECT_EQ((moment().sec - logon.sec) % 3600, 0);

  const ExoReply trace = run("Get-MessageTrace");
  EXPECT_EQ(trace.body["value"][0]["Received"], "2026-03-10T14:30:15Z");
  // Entry 0 carries the clock's own time and entry 11 lies 407 minutes earlier, which is eleven
  // steps of 37 minutes.
  EXPECT_EQ(trace.body["value"][11]["Received"], "2026-03-10T07:43:15Z");
  EXPECT_EQ(trace.body["value"][5]["Subject"], "Rechnung");
}

}  // namespace
}  // namespace pelkar

// The block routes through the front door: the allow/block list and junk-mail cmdlets, the
// refusal control, message rules sharing the id counter, the injected mail and the folder
// summary it shows in.

#include <gtest/gtest.h>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/mail/junk.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::kProviderId;
using testing::SimAnswer;

// Written in lower case because it is also used directly as a key into the simulator's stored
// messages. The tests send other spellings of the address to show that requests are matched
// without regard to case.
constexpr char kBlockSupport[] = "support@tolvi.example";

// The parsed reply and its status. body is null when the reply was empty, as after a 204, so
// code_() and message() are for replies that carry an "error" object.
struct BlockReply {
  int code = 0;
  Json body;
  std::string code_() const { return body["error"].value("code", ""); }
  std::string message() const { return body["error"].value("message", ""); }
};

// Every request goes out as the provider tenant through request(). On top of it, cmdlet() speaks
// the Exchange form and graph() the Graph form, so one test can change state on one surface and
// observe it on the other. Each test starts with a new simulator, which is why the ids it expects
// can be literal.
class Block : public ::testing::Test {
 protected:
  Time clock = *parseRFC3339("2026-03-10T14:30:15Z");
  std::unique_ptr<msSim> sim = testing::quickSim([this] { return clock; });
  simTenant& provider() { return sim->tenants.at(kProviderId); }

  BlockReply request(const std::string& method, const std::string& host, const std::string& path,
                     const Json& body) {
    const SimAnswer a = testing::simCall(*sim, method, "/sim/" + host + path,
                                         std::string("Bearer sim.") + kProviderId + ".x",
                                         body.is_null() ? "" : body.dump());
    // Empty text is not valid JSON and would make parse throw, so it is turned into a null value
    // first.
    return BlockReply{a.code, a.body.empty() ? Json() : Json::parse(a.body)};
  }
  // Graph has a route per action, but here all cmdlets share one POST address; the name and the
  // parameters travel in the body.
  BlockReply cmdlet(const std::string& name, const Json& params = Json::object()) {
    return request("POST", std::string(kExchangeHost),
                   "/adminapi/beta/" + std::string(kProviderId) + "/InvokeCommand",
                   Json{{"CmdletInput", {{"CmdletName", name}, {"Parameters", params}}}});
  }
  BlockReply graph(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return request(method, std::string(kGraphHost), "/v1.0" + path, body);
  }
  // extra is taken by value and then completed, so a caller can add parameters such as an expiry,
  // but ListType, Block and Entries are set last and win.
  BlockReply block(const Json& entries, Json extra = Json::object()) {
    extra["ListType"] = "Sender";
    extra["Block"] = true;
    extra["Entries"] = entries;
    return cmdlet("New-TenantAllowBlockListItems", extra);
  }
  size_t listed() { return cmdlet("Get-TenantAllowBlockListItems").body["value"].size(); }
};

TEST_F(Block, RuleAndEntryShareOneCounterAndTheEntryBlocksInjectedMail) {
  const BlockReply rule =
      graph("POST", "/users/" + std::string(kBlockSupport) + "/mailFolders/inbox/messageRules",
            Json{{"displayName", "Archiv"}, {"actions", {{"moveToFolder", "JunkEmail"}}}});
  ASSERT_EQ(rule.code, 201) << rule.body;
  // The rule takes number 1 and the list entry below number 2. Creating them in the other order
  // would swap the numbers in both literals.
  EXPECT_EQ(rule.body["id"], "AQAAAsimrule0001=");
  EXPECT_EQ(rule.body["actions"]["moveToFolder"], "JunkEmail");

  const BlockReply e = block(Json::array({"spam.example"}));
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.body["value"][0]["Identity"], "RgAAAAsim000002");
  // Without a date an entry lasts 30 days: 10 March plus 30 days is 9 April, at the same time of
  // day.
  EXPECT_EQ(e.body["value"][0]["ExpirationDate"], "2026-04-09T14:30:15Z");

  const std::string summary = "/users/SUPPORT%40tolvi.example/mailFolders/JunkEmail";
  // Copied before the mail is injected, so the later counts can be compared with it as
  // differences, whatever the generated mailbox holds.
  const Json before = graph("GET", summary).body;
  EXPECT_EQ(before["id"], "junkemail");
  EXPECT_EQ(before["displayName"], "Junk-E-Mail");

  // The entry names a domain and the sender is an address in it, written with a capital. The match
  // sends the mail to the junk folder, and the summary must then show one more message and one
  // more unread.
  const BlockReply in = graph("POST", "/_sim/inbound",
                              Json{{"mailbox", "Support@tolvi.example"},
                                   {"from", "X@spam.example"},
                                   {"subject", "Gewinn"},
                                   {"body", "Hallo"}});
  ASSERT_EQ(in.code, 201) << in.body;
  EXPECT_EQ(in.body["folder"], "junkemail");
  const Json after = graph("GET", summary).body;
  EXPECT_EQ(after["unreadItemCount"], before["unreadItemCount"].get<int>() + 1);
  EXPECT_EQ(after["totalItemCount"], before["totalItemCount"].get<int>() + 1);
  const Json& stored = provider().Messages.at(kBlockSupport).back();
  EXPECT_EQ(stored["internetMessageId"],
            "<" + toLower(in.body["id"].get<std::string>()) + "@inbound.sim.invalid>");

  // Neither subject nor body is given; a mailbox is enough for the mail to be accepted, and an
  // unlisted sender lands in the inbox.
  const BlockReply clean =
      graph("POST", "/_sim/inbound", Json{{"mailbox", kBlockSupport}, {"from", "a@kunde.example"}});
  EXPECT_EQ(clean.body["folder"], "inbox");
  EXPECT_EQ(graph("POST", "/_sim/inbound", Json{{"mailbox", "nobody@tolvi.example"}}).code, 404);
}

TEST_F(Block, NewEntriesTable) {
  struct Case {
    const char* name;
    Json params;
    int code;
    std::string message;  // error message, or the first entry's expiry
  };
  // The rows run in order against one simulator and build on each other: "again" is refused
  // because "plain date" stored c.example. The "no entries" row gets past the list type in lower
  // case and fails because a blank text and a number don't count as entries. A bare date runs to
  // 23:59 UTC of that day, 10:00+02:00 is turned into 08:00 UTC, and an unreadable date falls back
  // to the 30 days.
  const Case cases[] = {
      {"allow entry",
       {{"ListType", "Sender"}, {"Entries", {"a.example"}}},
       400,
       "Simulator: nur -ListType Sender -Block"},
      {"other list",
       {{"ListType", "Url"}, {"Block", true}, {"Entries", {"a.example"}}},
       400,
       "Simulator: nur -ListType Sender -Block"},
      {"no entries",
       {{"ListType", "sender"}, {"Block", true}, {"Entries", {"  ", 3}}},
       400,
       "|Microsoft.Exchange.Management.Tasks.ValidationException|Entries darf nicht leer sein."},
      {"duplicate in call",
       {{"ListType", "Sender"},
        {"Block", true},
        {"Entries", {"b.example", "A.example", "a.example"}}},
       400,
       "|Microsoft.Exchange.Management.Tasks.ValidationException|Entry a.example already exists."},
      {"plain date",
       {{"ListType", "Sender"},
        {"Block", true},
        {"Entries", {"c.example"}},
        {"ExpirationDate", "2026-05-01"}},
       200,
       "2026-05-01T23:59:00Z"},
      {"offset",
       {{"ListType", "Sender"},
        {"Block", true},
        {"Entries", {"d.example"}},
        {"ExpirationDate", "2026-05-01T10:00:00+02:00"}},
       200,
       "2026-05-01T08:00:00Z"},
      {"unreadable date",
       {{"ListType", "Sender"},
        {"Block", true},
        {"Entries", {"e.example"}},
        {"ExpirationDate", "bald"}},
       200,
       "2026-04-09T14:30:15Z"},
      {"again",
       {{"ListType", "Sender"}, {"Block", true}, {"Entries", {"f.example", "C.EXAMPLE"}}},
       400,
       "|Microsoft.Exchange.Management.Tasks.ValidationException|Entry c.example already exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row because accepted rows lengthen the list. The comparison matters most
    // for refused calls with a usable entry beside the bad one, such as f.example next to
    // C.EXAMPLE: neither may be stored.
    const size_t before = listed();
    const BlockReply r = cmdlet("New-TenantAllowBlockListItems", c.params);
    ASSERT_EQ(r.code, c.code) << r.body;
    if (c.code == 200) {
      EXPECT_EQ(r.body["value"][0]["ExpirationDate"], c.message);
      // Holds because the accepted rows carry one entry each.
      EXPECT_EQ(listed(), before + 1);
    } else {
      EXPECT_EQ(r.message(), c.message);
      EXPECT_EQ(listed(), before) << "a refused call adds nothing";
    }
  }
  // When both are given, NoExpiration wins over the date and the expiry is null.
  const BlockReply none = block(Json::array({"g.example"}),
                                Json{{"NoExpiration", true}, {"ExpirationDate", "2026-05-01"}});
  EXPECT_TRUE(none.body["value"][0]["ExpirationDate"].is_null());
}

TEST_F(Block, ListingAndRemoving) {
  // Creates entries 1 and 2; the ids used below follow from this order.
  block(Json::array({"a.example", "b@c.example"}));
  EXPECT_EQ(cmdlet("Get-TenantAllowBlockListItems", {{"ListType", "Url"}}).body["value"].size(),
            0u);
  const Json one =
      cmdlet("Get-TenantAllowBlockListItems", {{"Entry", "B@C.example"}}).body["value"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["Identity"], "RgAAAAsim000002");

  const BlockReply byText =
      cmdlet("Remove-TenantAllowBlockListItems", {{"Ids", "RgAAAAsim000001"}});
  EXPECT_EQ(byText.code, 404) << "a single id text is not a list";
  EXPECT_EQ(
      byText.message(),
      "|Microsoft.Exchange.Management.Tasks.ManagementObjectNotFoundException|Entry not found.");
  EXPECT_EQ(cmdlet("Remove-TenantAllowBlockListItems", {{"Ids", {"RgAAAAsim000001"}}}).code, 200);
  // Unlike Ids, Entries accepts a single text, and it finds the entry despite the different case.
  // With both entries gone the list must be empty.
  EXPECT_EQ(cmdlet("Remove-TenantAllowBlockListItems", {{"Entries", "B@c.example"}}).code, 200);
  EXPECT_EQ(listed(), 0u);
}

TEST_F(Block, JunkConfigurationTable) {
  const BlockReply got =
      cmdlet("Get-MailboxJunkEmailConfiguration", {{"Identity", "Support@Tolvi.example"}});
  ASSERT_EQ(got.code, 200) << got.body;
  const Json& cfg = got.body["value"][0];
  EXPECT_EQ(cfg["@odata.type"], "#Exchange.MailboxJunkEmailConfiguration");
  // The answer gives the stored lower-case address, while the error for an unknown mailbox below
  // repeats the spelling of the request.
  EXPECT_EQ(cfg["Identity"], "support@tolvi.example");
  EXPECT_EQ(cfg.size(), 9u) << cfg;

  const BlockReply missing =
      cmdlet("Get-MailboxJunkEmailConfiguration", {{"Identity", "Wer@Nirgends.example"}});
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.message(),
            "|Microsoft.Exchange.Configuration.Tasks.ManagementObjectNotFoundException|The "
            "operation couldn't be performed because object 'Wer@Nirgends.example' couldn't be "
            "found.");

  Json many = Json::array();
  for (int i = 0; i < 1025; ++i) many.push_back("s" + std::to_string(i) + ".example");
  Json most = many;
  // Dropping one of the 1025 names leaves exactly 1024, so the two lists lie on either side of the
  // limit.
  most.erase(most.size() - 1);
  const std::string tooMany =
      "|Microsoft.Exchange.Data.DataValidationException|The value of BlockedSendersAndDomains "
      "exceeds the maximum of 1024 entries.";
  struct Case {
    const char* name;
    Json params;
    int code;
    Json blocked;  // the stored list afterwards (size only when a number)
    Json trusted;
  };
  const Case cases[] = {
      {"replace",
       {{"BlockedSendersAndDomains", {" A@x.example ", "y.example"}}},
       200,
       {"a@x.example", "y.example"},
       Json::array()},
      {"add and remove",
       {{"BlockedSendersAndDomains",
         {{"Add", {"z.example", "z.example", "y.example"}}, {"Remove", {"Y.example"}}}}},
       200,
       {"a@x.example", "z.example"},
       Json::array()},
      {"1024 pass", {{"BlockedSendersAndDomains", most}}, 200, 1024, Json::array()},
      {"1025 refused", {{"BlockedSendersAndDomains", many}}, 400, 1024, Json::array()},
      {"trusted too long",
       {{"BlockedSendersAndDomains", "only.example"}, {"TrustedSendersAndDomains", many}},
       400,
       1024,
       Json::array()},
      {"null empties",
       {{"BlockedSendersAndDomains", nullptr},
        {"TrustedSendersAndDomains", "t.example"},
        {"Enabled", "false"}},
       200,
       Json::array(),
       {"t.example"}},
  };
  // Reads the stored state directly, which shows what a refused call left behind without going
  // through the Get cmdlet.
  simBlock& b = *provider().blk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = c.params;
    p["Identity"] = "support@tolvi.example";
    const BlockReply r = cmdlet("Set-MailboxJunkEmailConfiguration", p);
    ASSERT_EQ(r.code, c.code) << r.body;
    if (c.code == 400) {
      EXPECT_EQ(r.message(), tooMany);
    }
    const Json& stored = b.junk.at("support@tolvi.example");
    // The limit rows give just a count, which saves repeating 1024 names. After "trusted too long"
    // it is still 1024: the short blocked list in that call was acceptable, but nothing is stored
    // when the other list is refused.
    if (c.blocked.is_number()) {
      EXPECT_EQ(stored["BlockedSendersAndDomains"].size(), c.blocked.get<size_t>());
    } else {
      EXPECT_EQ(stored["BlockedSendersAndDomains"], c.blocked);
    }
    EXPECT_EQ(stored["TrustedSendersAndDomains"], c.trusted);
  }
  // The text "false" is kept as a text and not turned into a boolean.
  EXPECT_EQ(b.junk.at("support@tolvi.example")["Enabled"], "false") << "stored as sent";
}

TEST_F(Block, RefusalControl) {
  const std::string rules =
      "/users/" + std::string(kBlockSupport) + "/mailFolders/inbox/messageRules";
  // The number among the names doesn't make the control call fail, and the named cmdlet is still
  // refused afterwards.
  BlockReply set =
      graph("POST", "/_sim/exodeny", Json{{"cmdlets", {"New-TenantAllowBlockListItems", 7}}});
  EXPECT_EQ(set.code, 204);
  const BlockReply refused = block(Json::array({"a.example"}));
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.code_(), "Forbidden");
  EXPECT_EQ(refused.message(),
            "|Microsoft.Exchange.Management.Tasks.CmdletAccessDeniedException|The user isn't "
            "assigned to any management roles that allow running the cmdlet "
            "New-TenantAllowBlockListItems.");
  // The refusal is per cmdlet: reading the list still works, and so do the message rules.
  EXPECT_EQ(cmdlet("Get-TenantAllowBlockListItems").code, 200);
  EXPECT_EQ(graph("GET", rules).code, 200);

  // "rules" set to false turns message rules off. As this call names no cmdlets, it also lifts the
  // earlier refusal, which the block() call after the loop confirms.
  graph("POST", "/_sim/exodeny", Json{{"rules", false}});
  // The DELETE names a rule that doesn't exist, yet the answer is 403 and not 404, so the refusal
  // comes before the lookup.
  for (const auto& [method, path] :
       {std::pair{"GET", rules}, {"POST", rules}, {"DELETE", rules + "/x"}}) {
    const BlockReply r = graph(method, path, Json::object());
    EXPECT_EQ(r.code, 403) << method;
    EXPECT_EQ(r.code_(), "ErrorAccessDenied");
  }
  EXPECT_EQ(block(Json::array({"a.example"})).code, 200) << "the new set replaced the old";

  // An empty object clears the control altogether.
  graph("POST", "/_sim/exodeny", Json::object());
  EXPECT_EQ(graph("GET", rules).code, 200);
}

TEST_F(Block, MessageRuleRoutes) {
  const std::string rules =
      "/users/" + std::string(kBlockSupport) + "/mailFolders/inbox/messageRules";
  // The target folder isn't known, so the rule is refused, but the shared counter has already
  // moved on. The next rule is therefore number 2 and not 1.
  const BlockReply bad = graph("POST", rules, Json{{"actions", {{"moveToFolder", "Privat"}}}});
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.message(), "Id is malformed.");
  const BlockReply ok = graph("POST", rules, Json{{"displayName", "Werbung"}, {"isEnabled", "no"}});
  EXPECT_EQ(ok.body["id"], "AQAAAsimrule0002=") << "the refused rule used its number";
  // "no" is a text and not a boolean, so it is ignored and the rule is enabled by default.
  EXPECT_EQ(ok.body["isEnabled"], true);
  EXPECT_TRUE(ok.body["conditions"].is_null());

  // The folder in the path is "x" and the address is in capitals, yet the same rule is listed:
  // rules belong to the mailbox, whichever folder the path names.
  EXPECT_EQ(graph("GET", "/users/SUPPORT%40tolvi.example/mailFolders/x/messageRules")
                .body["value"]
                .size(),
            1u);
  const BlockReply patch = graph("PATCH", rules + "/AQAAAsimrule0002=", Json::object());
  EXPECT_EQ(patch.code, 400);
  EXPECT_EQ(patch.message(), "Nicht simuliert: PATCH messageRules");
  // Deleting twice shows that the first call really removed the rule.
  EXPECT_EQ(graph("DELETE", rules + "/AQAAAsimrule0002=").code, 204);
  const BlockReply again = graph("DELETE", rules + "/AQAAAsimrule0002=");
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.code_(), "ErrorItemNotFound");
}

TEST_F(Block, FolderSummaryCountsOnlyItsFolder) {
  const Json inbox =
      graph("GET", "/users/" + std::string(kBlockSupport) + "/mailFolders/Inbox").body;
  EXPECT_EQ(inbox["id"], "inbox");
  EXPECT_EQ(inbox["displayName"], "Posteingang");
  size_t total = 0;
  // A stored message without a "_folder" field belongs to the inbox, so the expected count adds 1
  // for each of those and 0 for the rest.
  for (const Json& m : provider().Messages.at(kBlockSupport)) total += !m.contains("_folder");
  EXPECT_EQ(inbox["totalItemCount"], total);
  // Guards the comparison above, which would prove little if both sides were zero.
  EXPECT_GT(total, 0u);
  // A folder that is not well-known goes on to the mailbox routes.
  const BlockReply other =
      graph("GET", "/users/" + std::string(kBlockSupport) + "/mailFolders/AAMkF1");
  EXPECT_FALSE(other.body.contains("displayName"));
}

}  // namespace
}  // namespace pelkar

// The logon model as device service and gateway use it: the German texts, the match of a
// ticket's user against a device's logons, the stored list's merge and order, and the
// device-side snapshot with its test file.
#include "remote/common/logon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/timeutil.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// The defaults describe a console session with number 1 and an idle time of -1, which stands for
// unknown. Cases therefore spell out only what they are about.
rcLogon logon(std::string user, std::string state, int64_t idle = -1, std::string kind = "console",
              std::string upn = "", std::string name = "", int64_t session = 1) {
  rcLogon l;
  l.User = std::move(user);
  l.UPN = std::move(upn);
  l.Name = std::move(name);
  l.State = std::move(state);
  l.IdleSec = idle;
  l.Kind = std::move(kind);
  l.Session = session;
  return l;
}

// Reduces a list to its account names, which is enough to compare order and selection.
std::vector<std::string> users(const std::vector<rcLogon>& list) {
  std::vector<std::string> out;
  for (const rcLogon& l : list) out.push_back(l.User);
  return out;
}

TEST(Logon, GermanTexts) {
  // Idle time is rounded down to whole minutes, and hours are not turned into days: 7325 s is 2 h,
  // 2 min and 5 s, and 90061 s stays at 25 hours.
  struct IdleCase {
    int64_t s;
    const char* want;
  } idles[] = {{0, "unter 1 Min."},      {59, "unter 1 Min."},    {60, "1 Min."},
               {3599, "59 Min."},        {3600, "1 Std. 0 Min."}, {7325, "2 Std. 2 Min."},
               {90061, "25 Std. 1 Min."}};
  for (const auto& c : idles) EXPECT_EQ(rcIdleText(c.s), c.want) << c.s;

  // The principal name takes precedence over the account in the brackets, and without a display
  // name it leads with the account behind it. Idle time appears just for an active logon whose
  // idle time is known, so the locked one with 30 s and the active one with -1 show none. A
  // console gets no word of its own.
  struct Case {
    rcLogon l;
    const char* want;
  } cases[] = {
      {logon("PRAXIS\\empfang", "locked", 30, "console", "", "Empfang"),
       "Empfang (PRAXIS\\empfang) · gesperrt"},
      {logon("AzureAD\\MaxMuster", "active", 7325, "rdp", "max@muster.de", "Max Muster"),
       "Max Muster (max@muster.de) · aktiv · Remotedesktop · Leerlauf 2 Std. 2 Min."},
      {logon("AzureAD\\MaxMuster", "disconnected", 50, "rdp", "max@muster.de"),
       "max@muster.de (AzureAD\\MaxMuster) · getrennt · Remotedesktop"},
      {logon("anna", "active", -1), "anna · aktiv"},
      // An unknown state gives no word and no empty separator, and no idle part either.
      {logon("anna", "connected", 100, "rdp"), "anna · Remotedesktop"},
      {logon("anna", "", 100, ""), "anna"},
  };
  for (const auto& c : cases) EXPECT_EQ(rcLogonText(c.l), c.want);
}

TEST(Logon, MatchingAndClasses) {
  // Besides real entries this holds a blank id and the two-letter name "ab", neither of which may
  // match anyone.
  const rcIdent praxis{{"SMTP:Empfang.Praxis@Muster.de", "  ", "sip:anna@muster.de"},
                       {"Empfang Praxis", "ab"}};
  struct Case {
    rcLogon l;
    rcIdent id;
    // Tells how the match came about, by principal name or by name, and is empty for no match.
    // Names are compared squeezed, so "Empfang.Praxis" and "Empfang Praxis" both become
    // empfangpraxis. That comparison needs the AzureAD domain, in any letter case: the same name
    // under WORKGROUP or with no domain stays unmatched.
    const char* want;
  } cases[] = {
      {logon("AZUREAD\\Empfang.Praxis", "active"), {{}, {"Empfang Praxis"}}, "name"},
      // The local part of an id is a name too.
      {logon("AzureAD\\EmpfangPraxis", "active"), {{"empfang.praxis@muster.de"}, {}}, "name"},
      {logon(" azuread \\ EmpfangPraxis", "active"), praxis, "name"},
      {logon("AzureAD\\", "active"), {{}, {""}}, ""},
      {logon("AzureAD\\  ", "active"), praxis, ""},
      {logon("azuread\\ab", "active"), praxis, ""},  // squeezes to 2 bytes
      {logon("WORKGROUP\\empfangpraxis", "active"), praxis, ""},
      {logon("empfangpraxis", "active"), praxis, ""},
      // A principal name decides alone, even where the name would match.
      {logon("AzureAD\\EmpfangPraxis", "active", 0, "console", "other@muster.de", "Empfang Praxis"),
       praxis, ""},
      {logon("AzureAD\\EP", "active", 0, "console", " Empfang.Praxis@muster.DE"), praxis, "upn"},
      // A bare user with "@" is a principal name; with a backslash it is not.
      {logon("Anna@Muster.de", "active"), praxis, "upn"},
      {logon("X\\anna@muster.de", "active"), praxis, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rcLogonMatch(c.l, c.id), c.want) << c.l.User;

  // Normalising an id trims it, lowers its case and strips leading smtp: and sip: prefixes, even
  // two in a row. Squeezing keeps letters and digits, including non-ASCII ones, and cuts the
  // 26-letter alphabet after its 20th letter. It does not strip prefixes, so "SMTP:sip:x" gives
  // smtpsipx, and it drops the invalid byte that normalising leaves in place.
  struct Norm {
    const char* in;
    const char* id;
    const char* squeezed;
  } norms[] = {
      {"SMTP:sip:x", "x", "smtpsipx"},
      {"  Sip:Anna@Muster.de ", "anna@muster.de", "sipannamusterde"},
      {"smtp:", "", "smtp"},
      {"Jürgen-Groß 2", "jürgen-groß 2", "jürgengroß2"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},
      {"\xff٣ÄÖ_", "\xff٣äö_", "٣äö"},
  };
  for (const auto& c : norms) {
    EXPECT_EQ(rcNormID(c.in), c.id) << c.in;
    EXPECT_EQ(rcSqueeze(c.in), c.squeezed) << c.in;
  }

  const rcLogon here = logon("AzureAD\\EmpfangPraxis", "locked");
  const rcLogon away = logon("AzureAD\\EmpfangPraxis", "disconnected");
  const rcLogon stranger = logon("PRAXIS\\chef", "active");
  // Offline is decided first, though the matching logon is still reported. With no logons, the
  // known flag separates nobody from unknown. A locked match counts as here and a disconnected one
  // as away. The stranger stands first in the mixed lists, so the search must go past an entry
  // that does not match.
  struct ClassCase {
    bool online, known;
    std::vector<rcLogon> logons;
    const char* cls;
    const char* how;
  } classes[] = {
      {true, true, {}, "nobody", ""},
      {true, false, {}, "unknown", ""},
      {false, true, {stranger, here}, "offline", "name"},
      {true, true, {stranger}, "other", ""},
      {true, true, {stranger, away}, "away", "name"},
      {true, true, {stranger, here, away}, "here", "name"},
  };
  for (const auto& c : classes) {
    const rcDevMatch m = rcClassify(c.online, c.known, c.logons, praxis);
    EXPECT_EQ(m.Class, c.cls);
    EXPECT_EQ(m.How, c.how);
    // A logon is expected exactly when a way of matching is named.
    EXPECT_EQ(m.Logon.has_value(), *c.how != '\0') << c.cls;
    if (m.Logon) {
      EXPECT_EQ(m.Logon->User, "AzureAD\\EmpfangPraxis");
    }
  }
}

TEST(Logon, OrderAndPreferredDevice) {
  // State ranks before everything else: the five active logons lead, then locked u1 and
  // disconnected u6. The unrecognised state of u2 comes last although its idle time is 0.
  std::vector<rcLogon> list = {
      logon("u1", "locked", 5),          logon("u2", "weird", 0),
      logon("u3", "active", 900, "rdp"), logon("u4", "active", -1),
      logon("u5", "active", 10),         logon("u6", "disconnected", 0),
      logon("u7", "active", 10, "rdp"),  logon("u8", "active", 10, "rdp"),
  };
  rcSortLogons(list);
  // Console before idle time; unknown idle last among consoles; equal ones keep their order.
  EXPECT_EQ(users(list),
            (std::vector<std::string>{"u5", "u4", "u7", "u8", "u3", "u1", "u6", "u2"}));

  // By default a candidate is free, in class here and matched by name, so each case varies just
  // the property that should decide.
  const auto cand = [](std::string id, rcLogon l, std::string how = "name",
                       std::string cls = "here", bool busy = false) {
    return rcCand{std::move(id), busy, rcDevMatch{std::move(cls), std::move(how), std::move(l)}};
  };
  struct Case {
    std::vector<rcCand> cands;
    // The id of the chosen device, or empty if none qualifies. An active logon beats a locked one
    // even when idle for 600 s against 5 s. In the "late" case the busy and the away device drop
    // out despite their principal name matches, which leaves the logon idle for 9000 s. With
    // everything equal the earlier candidate wins.
    const char* want;
  } cases[] = {
      {{cand("locked", logon("a", "locked", 5)), cand("active", logon("a", "active", 600))},
       "active"},
      {{cand("rdp", logon("a", "active", 60, "rdp")), cand("console", logon("a", "active", 60))},
       "console"},
      {{cand("name", logon("a", "active", 60)), cand("upn", logon("a", "active", 60), "upn")},
       "upn"},
      {{cand("first", logon("a", "active", 60)), cand("second", logon("a", "active", 60))},
       "first"},
      // Idle time weighs before the console here.
      {{cand("console", logon("a", "active", 61)), cand("rdp", logon("a", "active", 60, "rdp"))},
       "rdp"},
      {{cand("busy", logon("a", "active", 0), "upn", "here", true),
        cand("away", logon("a", "disconnected", 0), "upn", "away"),
        cand("late", logon("a", "locked", 9000))},
       "late"},
      {{rcCand{"nologon", false, rcDevMatch{"here", "", std::nullopt}}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rcPickPreferred(c.cands), c.want);
}

TEST(Logon, MergeKeepsTheStampWhileTheStateHolds) {
  const Time t1 = *parseRFC3339("2024-05-02T06:58:11.250Z");
  // With its offset this is 05:10 UTC, earlier than the first time, so the merges below also see a
  // clock that runs backwards.
  const Time t2 = *parseRFC3339("2024-05-02T07:10:00+02:00");
  const Time t3 = *parseRFC3339("2024-05-02T07:20:00Z");
  const Time t4 = *parseRFC3339("2024-05-02T07:30:00Z");

  // 25 logons exceed the 20 that a merge keeps, and nine of them carry the state "connected".
  std::vector<rcLogon> cur;
  for (int i = 0; i < 25; ++i) {
    cur.push_back(logon("u" + std::to_string(i), i % 3 == 0 ? "connected" : "locked", 100 - i));
  }
  rcSortLogons(cur);
  std::vector<rcLogon> stored = rcMergeLogons({}, cur, t1);
  ASSERT_EQ(stored.size(), 20u);
  // The merge keeps the first 20 in the order given and stores "connected" as "active". With no
  // earlier list each entry gets the merge time, cut to whole seconds: 06:58:11.250 becomes
  // 06:58:11.
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(stored[i].User, cur[i].User);
    EXPECT_EQ(stored[i].State, cur[i].State == "connected" ? "active" : cur[i].State);
    EXPECT_EQ(stored[i].Changed, "2024-05-02T06:58:11Z");
  }

  // Padded and oversized values show the clean-up: texts are trimmed, the principal name is
  // lowered, the account keeps its letter case, and the name is cut from 130 to 120 characters.
  // The device's own Changed text is replaced by the merge time.
  rcLogon raw = logon("  PRAXIS\\Empfang ", "locked", 5, " console ", " Empfang@Muster.DE ",
                      std::string(130, 'x'), 2);
  raw.Since = "  2024-05-02T06:00:00Z  ";
  raw.Changed = "vom Gerät";
  std::vector<rcLogon> list = rcMergeLogons({}, {raw}, t1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].User, "PRAXIS\\Empfang");
  EXPECT_EQ(list[0].UPN, "empfang@muster.de");
  EXPECT_EQ(list[0].Name, std::string(120, 'x'));
  EXPECT_EQ(list[0].Since, "2024-05-02T06:00:00Z");
  EXPECT_EQ(list[0].Kind, "console");
  EXPECT_EQ(list[0].Changed, "2024-05-02T06:58:11Z");

  // Still locked, idle time and letter case changed: the first stamp stays.
  raw.User = "praxis\\EMPFANG";
  raw.IdleSec = 400;
  // Each merge takes the previous result as its stored list, so the stamp has to survive being
  // carried over twice.
  list = rcMergeLogons(list, {raw}, t2);
  list = rcMergeLogons(list, {raw}, t3);
  EXPECT_EQ(list[0].Changed, "2024-05-02T06:58:11Z");
  raw.State = "active";
  list = rcMergeLogons(list, {raw}, t4);
  EXPECT_EQ(list[0].Changed, "2024-05-02T07:30:00Z");
  // A new session number restarts it as well.
  raw.Session = 3;
  // The stored session is 2 and the state is unchanged, so the new number alone restarts the
  // stamp. It takes the merge time even though that lies before the stored stamp.
  EXPECT_EQ(rcMergeLogons(list, {raw}, t1)[0].Changed, "2024-05-02T06:58:11Z");

  // The change key ignores idle time, name, logon time, stamp and letter case of the account.
  const std::vector<rcLogon> a = {logon("PRAXIS\\Empfang", "locked", 5, "console", "E@x.de")};
  std::vector<rcLogon> b = a;
  b[0].IdleSec = 999;
  b[0].Name = "Empfang";
  b[0].Since = "2024-05-02T06:00:00Z";
  b[0].Changed = "2024-05-02T07:00:00Z";
  b[0].User = "praxis\\empfang";
  // Account, principal name, state, kind and session are joined by bars, and a semicolon closes
  // each logon. Account and principal name are lowered, so a mere change of case gives the same
  // key.
  EXPECT_EQ(rcLogonKey(a), "praxis\\empfang|e@x.de|locked|console|1;");
  EXPECT_EQ(rcLogonKey(a), rcLogonKey(b));
  b[0].State = "active";
  EXPECT_NE(rcLogonKey(a), rcLogonKey(b));
}

TEST(Logon, JsonFormsAndTestFile) {
  rcLogon full = logon("PRAXIS\\empfang", "locked", -1, "rdp", "e@x.de", "Empfang", 3);
  full.Since = "2024-05-02T06:58:11Z";
  full.Changed = "2024-05-02T07:00:00Z";
  // Compared as text, which fixes the order of the members as well. An idle time of -1 is written
  // out like any other.
  EXPECT_EQ(logonJson(full),
            R"({"user":"PRAXIS\\empfang","upn":"e@x.de","name":"Empfang",)"
            R"("since":"2024-05-02T06:58:11Z","state":"locked","idleSec":-1,"kind":"rdp",)"
            R"("session":3,"changed":"2024-05-02T07:00:00Z"})");
  // User, state and idleSec are written even when empty or zero; the other members are left out.
  EXPECT_EQ(logonJson(rcLogon{}), R"({"user":"","state":"","idleSec":0})");
  std::string dev;
  JsonWriter w(dev);
  writeDevMatch(w, rcDevMatch{"nobody", "", std::nullopt});
  EXPECT_EQ(dev, R"({"class":"nobody"})");

  // Keys in any case, unknown keys, floats for integers; a member of the wrong kind fails.
  std::optional<rcLogon> back = decodeLogon(parseJson(
      R"({"USER":"a","Upn":"a@x.de","idlesec":12.7,"Session":2.0,"extra":[1],"name":null})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->User, "a");
  EXPECT_EQ(back->UPN, "a@x.de");
  // The fraction is cut off, not rounded: 12.7 reads as 12.
  EXPECT_EQ(back->IdleSec, 12);
  EXPECT_EQ(back->Session, 2);
  // One member of the wrong kind refuses the whole logon; a number given as a string is not
  // converted.
  EXPECT_FALSE(decodeLogon(parseJson(R"({"user":"a","idleSec":"12"})")));
  EXPECT_FALSE(decodeLogon(parseJson(R"({"user":5})")));
  std::optional<rcIdent> id = decodeIdent(parseJson(R"({"IDs":["a@x.de",null],"names":["A"]})"));
  ASSERT_TRUE(id);
  // A null inside the list becomes an empty string and keeps its place, whereas a plain string
  // instead of the list, as below, is refused.
  EXPECT_EQ(id->IDs, (std::vector<std::string>{"a@x.de", ""}));
  EXPECT_FALSE(decodeIdent(parseJson(R"({"ids":"a@x.de"})")));

  struct Case {
    const char* file;
    // The accounts expected from the file. A single object counts as a list of one, and an entry
    // without a user is dropped. One undecodable entry empties the result, and text that is not
    // JSON gives an empty list instead of an exception.
    std::vector<std::string> users;
  } cases[] = {
      {R"([{"user":" b ","state":"weird"},{"user":"a"}])", {" b ", "a"}},  // as they are
      {R"({"user":"solo","state":"active"})", {"solo"}},
      {R"({"user":"","state":"active"})", {}},
      {R"([{"user":"a","session":"1"}])", {}},
      {"[]", {}},
      {"kein JSON", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(users(rcParseTestLogons(c.file)), c.users) << c.file;
}

TEST(Logon, SnapshotFromTestFileOrPlatform) {
  testing::TempDir dir;
  const rcLogonOpts opts{dir.path(), false};
  const auto write = [&](const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next call reads it. Earlier content is replaced.
    std::ofstream(dir.file("test-logon.json")) << text;
  };
  // Stays null until the platform source is asked, then holds the options pointer it was given.
  const rcLogonOpts* seen = nullptr;
  setPlatformLogons([&](const rcLogonOpts* o) {
    seen = o;
    return std::vector<rcLogon>{logon("p-locked", "locked", 0), logon("p-active", "active", 9)};
  });

  ::setenv("TOLVI_RC_TEST", "1", 1);
  write(R"([{"user":"t-rdp","state":"active","idleSec":1,"kind":"rdp"},)"
        R"({"user":"t-console","state":"active","idleSec":50,"kind":"console"}])");
  // The file names the remote session first, and the result is sorted: the console leads despite
  // 50 s idle against 1 s.
  EXPECT_EQ(users(rcLogonsNow(&opts)), (std::vector<std::string>{"t-console", "t-rdp"}));
  // An empty list is a valid answer, so the platform is still not asked, as the null pointer below
  // confirms.
  write("[]");
  EXPECT_TRUE(rcLogonsNow(&opts).empty());
  EXPECT_EQ(seen, nullptr);

  // An unreadable file, no folder or another value of the variable leave it to the platform.
  std::filesystem::remove(dir.file("test-logon.json"));
  // A folder in the file's place makes reading it fail while the path still exists.
  std::filesystem::create_directory(dir.file("test-logon.json"));
  EXPECT_EQ(users(rcLogonsNow(&opts)), (std::vector<std::string>{"p-active", "p-locked"}));
  EXPECT_EQ(seen, &opts);
  EXPECT_EQ(users(rcLogonsNow(nullptr)), (std::vector<std::string>{"p-active", "p-locked"}));
  // The folder has to go first, because the file can't be written while a directory holds its
  // name.
  std::filesystem::remove(dir.file("test-logon.json"));
  write("[]");
  ::setenv("TOLVI_RC_TEST", "true", 1);
  // The file says there are no logons, so two entries can only have come from the platform source.
  EXPECT_EQ(rcLogonsNow(&opts).size(), 2u);

  // The installed source refers to a local variable of this test and must be removed before that
  // goes out of scope. With no source set the answer is an empty list.
  setPlatformLogons(nullptr);
  EXPECT_TRUE(rcLogonsNow(&opts).empty());
  ::unsetenv("TOLVI_RC_TEST");
}

}  // namespace
}  // namespace pelkar

// The journal spool: spooled messages reach the archive oldest first and leave the spool only
// once the saved archive holds them (a refused message stays without holding back the later
// ones, a failed save keeps every file, a customer without archiving keeps its files, another
// customer's key opens nothing), and the splitting of journal reports.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/journal_spool.h"
#include "m365backup/mail/model.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/service/process.h"
#include "support/eventually.h"
#include "support/fault_store.h"

namespace pelkar {
namespace {

// Passed to the calls that no test cancels; the worker test builds its own context from a
// stop_source instead.
const CancelCtx kJsplCtx;

// The subject also becomes the Message-ID and part of the body while the date stays fixed, so two
// different subjects give two different SHA-256 values. Use a fresh subject per message: entries()
// is keyed by that hash and would fold equal mails into one.
std::string jsplMail(const std::string& subject) {
  return "From: a@k.de\r\nTo: b@k.de\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@k.de>\r\nDate: Tue, 10 Mar 2026 14:30:15 +0100\r\n\r\n"
         "Inhalt " +
         subject + "\r\n";
}

// Customers with archiving on, a clock that moves on with every spooled message, and the
// store of every archive a pass opens wrapped in `faults`.
struct JsplEnv {
  testing::ServiceFixture f;
  // Replaced each time the hook runs, so after a pass over several customers it holds the wrapper
  // of the archive opened last.
  std::shared_ptr<testing::FaultStore> faults;
  Time now = Time::fromUnix(1'773'000'000);

  // The hook captures `this`, so an env must stay where it was built. It looks at `arm` each time
  // it runs, which lets a test switch faults between passes, and it arms the wrapper before the
  // archive gets to use it.
  JsplEnv() {
    mbRegisterMail(f.svc->reg);
    add("4711");
    add("4712");
    f.svc->journalArcHook = [this](mbArc& a) {
      faults = std::make_shared<testing::FaultStore>(a.st);
      if (arm) arm(*faults);
      a.st = faults;
    };
  }
  void add(const std::string& id) {
    f.addCustomer(id, mbDefaultPolicy(), [&](mbTenant& t) {
      mbMailPolicy mail;
      mail.Archiving = true;
      mail.Internal = true;
      mail.Storage.Kind = "local";
      // Both customers get the same storage directory.
      mail.Storage.Path = f.dir.file("archiv");
      t.Mail = mail;
    });
    // Runs after addCustomer because it reads the stored tenant back and dereferences its mail
    // policy.
    f.svc->arcInit(kJsplCtx, id, parseJson(mbMailPolicyJSON(*f.svc->tenant(id)->Mail)));
  }
  // The clock moves before the message is written, so the first file carries 1773000001 s and no
  // two files share a time. With equal times the random part of the name would decide the order.
  void spool(const std::string& id, const std::string& msg) {
    now = now.add(std::chrono::seconds(1));
    f.setNow(now);
    f.svc->journalSpool(id, msg);
  }
  std::vector<std::string> files(const std::string& id) {
    std::vector<std::string> out;
    const std::string dir = f.svc->tdir(id) + "/journal-spool";
    // The directory is missing until something was spooled, and directory_iterator would throw on
    // it; a missing spool counts as empty.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. The names start with nanoseconds of equal width, so sorting
    // them as text gives the order of spooling, and index 1 is the second message.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Opens the archive anew, so the tests see what a pass saved and not what it held in memory.
  mbArcState state(const std::string& id) {
    return f.svc->arcOpen(kJsplCtx, *f.svc->tenant(id))->state;
  }
  // SHA -> entry of every archived message.
  std::map<std::string, mbArcEntry> entries(const std::string& id) {
    std::unique_ptr<mbArc> a = f.svc->arcOpen(kJsplCtx, *f.svc->tenant(id));
    std::map<std::string, mbArcEntry> out;
    // Entries are spread over one shard per month listed in the state; all of them are merged
    // here.
    for (const std::string& month : a->state.Months) {
      for (const mbArcEntry& e : a->shard(month)) out[e.SHA] = e;
    }
    return out;
  }
  // Needs a customer that has a mail policy, as add() sets one. A failed ASSERT here leaves only
  // this helper, and the test goes on.
  void setArchiving(const std::string& id, bool on) {
    ASSERT_TRUE(f.svc->updateTenant(id, [&](mbTenant& t) {
      t.Mail->Archiving = on;
      return true;
    }));
  }
  // Called for each archive the hook sees, with a new FaultStore. It stays in force for later
  // passes until set to nullptr; empty means no faults.
  std::function<void(testing::FaultStore&)> arm;
};

TEST(MbJournalSpool, FileNameAndValue) {
  JsplEnv env;
  // The explicit length 6 keeps the leading NUL, at which a plain C string would end. NUL and 0xff
  // also show why the value is base64: the raw bytes are not valid UTF-8 for a JSON string.
  env.spool("4711", std::string("\0\xff roh", 6));
  const std::vector<std::string> files = env.files("4711");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(files[0], "1773000001000000000-[0-9a-f]{8}\\.enc")) << files[0];
  const Json v = parseJson(env.f.svc->readEnc("4711", "journal-spool/" + files[0]));
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(base64Decode(v.get<std::string>()), std::string("\0\xff roh", 6));
}

// One message the archive refuses stays for the next pass and holds back none after it;
// refusals in a row, as a store that is away gives them, end the turn early.
TEST(MbJournalSpool, RefusedMessageStaysWithoutHoldingBackTheOthers) {
  JsplEnv env;
  const std::string m1 = jsplMail("eins"), m2 = jsplMail("zwei"), m3 = jsplMail("drei");
  env.spool("4711", m1);
  env.spool("4711", m2);
  env.spool("4711", m3);
  const std::vector<std::string> spooled = env.files("4711");
  env.arm = [&](testing::FaultStore& s) {
    // Only keys that contain the hash of the second mail fail, so the first and third can be
    // stored.
    s.failKeys(testing::FaultStore::Op::Put, "*" + sha256Hex(m2) + "*");
  };
  env.f.svc->journalProcess(kJsplCtx);

  EXPECT_EQ(env.files("4711"), std::vector<std::string>{spooled[1]});
  mbArcState st = env.state("4711");
  // JournalIn counts attempts, refused ones included: 3 = 2 archived + 1 refused.
  EXPECT_EQ(st.JournalIn, 3);
  EXPECT_EQ(st.JournalOK, 2);
  EXPECT_EQ(st.JournalErr, 1);
  EXPECT_EQ(st.SealSeq, 1);  // the archived messages are sealed in the same turn
  auto entries = env.entries("4711");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(sha256Hex(m3)).Source, "journal");

  env.arm = nullptr;
  env.f.svc->journalProcess(kJsplCtx);
  EXPECT_TRUE(env.files("4711").empty());
  st = env.state("4711");
  // The counters add up over passes. The retry is one more attempt and one more success (3+1 and
  // 2+1), and the earlier error stays counted.
  EXPECT_EQ(st.JournalIn, 4);
  EXPECT_EQ(st.JournalOK, 3);
  EXPECT_EQ(st.JournalErr, 1);
  entries = env.entries("4711");
  ASSERT_EQ(entries.size(), 3u);
  // Numbers follow the order of ingest: the refused one came last.
  EXPECT_LT(entries.at(sha256Hex(m3)).No, entries.at(sha256Hex(m2)).No);

  // Every message refused: the turn gives up after three, the rest waits untouched.
  for (int i = 0; i < 5; ++i) env.spool("4711", jsplMail("weg" + std::to_string(i)));
  // The fault hits the mail objects but not the saving of the state, so the counters of this turn
  // can still be read afterwards.
  env.arm = [](testing::FaultStore& s) { s.failKeys(testing::FaultStore::Op::Put, "*/mail/*"); };
  env.f.svc->journalProcess(kJsplCtx);
  env.arm = nullptr;
  EXPECT_EQ(env.files("4711").size(), 5u);
  st = env.state("4711");
  // Three of the five were tried: 4+3 attempts and 1+3 errors. All five files remain.
  EXPECT_EQ(st.JournalIn, 7);
  EXPECT_EQ(st.JournalErr, 4);
}

TEST(MbJournalSpool, FailedSaveKeepsEveryFile) {
  JsplEnv env;
  env.spool("4711", jsplMail("eins"));
  env.spool("4711", jsplMail("zwei"));
  const std::vector<std::string> spooled = env.files("4711");
  // Here the messages themselves can be stored and only the index cannot, so the reopened archive
  // lists nothing and the files are the only way to a second try.
  env.arm = [](testing::FaultStore& s) { s.failKeys(testing::FaultStore::Op::Put, "*index/*"); };
  env.f.svc->journalProcess(kJsplCtx);
  EXPECT_EQ(env.files("4711"), spooled);
  EXPECT_TRUE(env.entries("4711").empty());

  env.arm = nullptr;
  env.f.svc->journalProcess(kJsplCtx);
  EXPECT_TRUE(env.files("4711").empty());
  EXPECT_EQ(env.entries("4711").size(), 2u);
  // Two and not four: what the failed turn counted was lost with its unsaved state.
  EXPECT_EQ(env.state("4711").JournalOK, 2);
}

TEST(MbJournalSpool, ArchivingOffKeepsFilesAndAnotherCustomersKeyOpensNothing) {
  JsplEnv env;
  env.spool("4711", jsplMail("eins"));
  const std::string name = env.files("4711").at(0);
  // Nothing was ever spooled for 4712, so its spool directory has to be made before the copy. Its
  // archiving stays on, so switching off 4711 does not explain why the copy is left alone.
  std::filesystem::create_directories(env.f.svc->tdir("4712") + "/journal-spool");
  std::filesystem::copy_file(env.f.svc->tdir("4711") + "/journal-spool/" + name,
                             env.f.svc->tdir("4712") + "/journal-spool/" + name);
  env.setArchiving("4711", false);
  env.f.svc->journalProcess(kJsplCtx);
  EXPECT_EQ(env.files("4711").size(), 1u);
  EXPECT_EQ(env.state("4711").JournalIn, 0);
  // Sealed under 4711's key, the copy does not open for 4712 and is neither counted nor removed.
  EXPECT_EQ(env.files("4712"), std::vector<std::string>{name});
  EXPECT_EQ(env.state("4712").JournalIn, 0);
  EXPECT_TRUE(env.entries("4712").empty());

  // Switching archiving back on is enough for the waiting file to be taken by the next pass.
  env.setArchiving("4711", true);
  env.f.svc->journalProcess(kJsplCtx);
  EXPECT_TRUE(env.files("4711").empty());
  EXPECT_EQ(env.entries("4711").size(), 1u);
  EXPECT_EQ(env.files("4712"), std::vector<std::string>{name});
}

TEST(MbJournalSpool, ReportIsArchivedAsItsMessageWithRecipients) {
  JsplEnv env;
  const std::string inner = jsplMail("innen");
  const std::string report =
      "From: journal@k.de\r\nX-MS-Journal-Report:\r\n"
      "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n"
      "--g\r\nContent-Type: text/plain\r\n\r\nRecipient: x@extern.de\r\n"
      "--g\r\nContent-Type: message/rfc822\r\n\r\n" +
      inner + "\r\n--g--\r\n";
  // The CRLF before a boundary line belongs to the boundary, so the attached message is exactly
  // `inner` and its hash can be compared below.
  env.spool("4711", report);
  // The worker takes the spool on its own pace and ends with its context.
  env.f.svc->journalEvery = std::chrono::milliseconds(5);
  std::stop_source stop;
  std::thread worker([&] { env.f.svc->journalWorker(CancelCtx(stop.get_token())); });
  // EXPECT and not ASSERT: returning here would destroy a joinable thread, which terminates the
  // program. The archive is read only after the join, when the worker no longer runs.
  EXPECT_TRUE(testing::eventually([&] { return env.files("4711").empty(); }));
  stop.request_stop();
  worker.join();
  EXPECT_TRUE(env.files("4711").empty());
  const auto entries = env.entries("4711");
  ASSERT_EQ(entries.size(), 1u);
  const mbArcEntry& e = entries.begin()->second;
  EXPECT_EQ(e.SHA, sha256Hex(inner));
  EXPECT_TRUE(e.Journal);
  EXPECT_EQ(e.Source, "journal");
  EXPECT_EQ(e.To, (std::vector<std::string>{"b@k.de", "x@extern.de"}));
}

// ---- splitting ----

std::string jsplReport(const std::string& headers, const std::string& parts) {
  // `headers` goes in unchanged and must be empty or end with CRLF; `parts` must come from
  // jsplPart, which uses the same boundary "g".
  return "From: journal@k.de\r\n" + headers +
         "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n" + parts + "--g--\r\n";
}
// The CRLF added after the body belongs to the next boundary, so the part decodes to exactly
// `body`. An empty `cte` leaves out the encoding header.
std::string jsplPart(const std::string& type, const std::string& body,
                     const std::string& cte = "") {
  return "--g\r\nContent-Type: " + type + "\r\n" +
         (cte.empty() ? "" : "Content-Transfer-Encoding: " + cte + "\r\n") + "\r\n" + body + "\r\n";
}

TEST(MbSplitJournal, Table) {
  const std::string inner = jsplMail("innen");
  const std::string other = jsplMail("zweite");
  // 12 << 20 is 12,582,912 bytes, which base64 turns into more than 16 MiB of report.
  const std::string big = jsplMail("gross") + std::string(12 << 20, 'x') + "\r\n";
  // Expected from this text: the Sender line gives no recipient, the Recipient line is cut at its
  // comma to "a@x", and the To line stays one entry, "b@y, c@z".
  const std::string rcptText =
      "Sender: journal@k.de\r\nRecipient: a@x, Expanded: liste@x\r\nTo: b@y, c@z\r\n";
  struct Case {
    const char* name;
    std::string data;
    bool report;
    std::string message;  // when report
    std::vector<std::string> rcpts;
  };
  // In the second case the part "nichts" names nobody and is passed over, the Cc/Bcc part supplies
  // the recipients, and the later "To: f@y" is ignored.
  const std::vector<Case> cases = {
      {"X-MS-Journal-Report with recipients",
       jsplReport("X-MS-Journal-Report: \r\n",
                  jsplPart("text/plain", rcptText) + jsplPart("message/rfc822", inner)),
       true,
       inner,
       {"a@x", "b@y, c@z"}},
      {"Content-Identifier in mixed case, recipients from the first text part naming any",
       jsplReport("Content-Identifier: ExJournalReport\r\n",
                  jsplPart("text/plain", "nichts\r\n") + jsplPart("message/rfc822", inner) +
                      jsplPart("text/plain; charset=utf-8", "Cc: d@y\r\nBcc: e@y\r\n") +
                      jsplPart("text/plain", "To: f@y\r\n")),
       true,
       inner,
       {"d@y", "e@y"}},
      {"Recipient with a leading comma keeps it",
       jsplReport("X-Ms-Journal-Report: x\r\n", jsplPart("text/plain", "Recipient: ,a@x\r\n") +
                                                    jsplPart("message/rfc822", inner)),
       true,
       inner,
       {",a@x"}},
      {"two attached messages: the first",
       jsplReport("X-Ms-Journal-Report: \r\n",
                  jsplPart("message/rfc822", inner) + jsplPart("message/rfc822", other)),
       true,
       inner,
       {}},
      {"12 MiB in base64, taken whole",
       jsplReport("X-Ms-Journal-Report: \r\n",
                  jsplPart("message/rfc822", base64Encode(big), "base64")),
       true,
       big,
       {}},
      {"no attached message: whole",
       jsplReport("X-Ms-Journal-Report: \r\n", jsplPart("text/plain", rcptText)),
       false,
       "",
       {}},
      {"no report header: whole",
       jsplReport("", jsplPart("text/plain", rcptText) + jsplPart("message/rfc822", inner)),
       false,
       "",
       {}},
      {"report header on a single part: whole",
       "X-Ms-Journal-Report: \r\nContent-Type: text/plain\r\n\r\n" + inner,
       false,
       "",
       {}},
      {"header that does not read: whole", " gefaltet\r\n\r\nx", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mbJournalSplit s = mbSplitJournal(c.data);
    if (c.report) {
      // Comparing hashes keeps a mismatch from printing the 12 MiB message.
      EXPECT_EQ(sha256Hex(s.message), sha256Hex(c.message));
      EXPECT_EQ(s.report, c.data);
    } else {
      // When nothing is split off, `message` is the whole input and `report` is empty, so
      // `message` is what to archive either way. No recipients are returned then, even if a text
      // part names some.
      EXPECT_EQ(s.message, c.data);
      EXPECT_FALSE(s.report);
    }
    EXPECT_EQ(s.rcpts, c.rcpts);
  }
}

}  // namespace
}  // namespace pelkar

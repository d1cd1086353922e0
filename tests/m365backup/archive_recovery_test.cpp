// The mail archive read back by an independent reader that knows nothing but the recovery
// code, the storage folder and the written format: every message it opens is the message that
// was archived, whatever form its payload took.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "m365backup/archive/core.h"
#include "m365backup/mail/model.h"
#include "mb_service_fixture.h"
#include "support/run_tool.h"

namespace pelkar {
namespace {

using testing::ServiceFixture;

std::string arcRecMessage(const std::string& date, const std::string& subject,
                          const std::string& body) {
  return "From: lieferant@partner.example\r\nTo: anna@k.de\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-Id: <" + sha256Hex(subject) +
         "@partner.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\n" +
         body;
}

std::string arcRecText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "Rechnung Nr. " + std::to_string(4711 + i) + " offen. ";
  return s.substr(0, n);
}

// Runs the reader over the store; the raw messages land in `out` as <sha>.eml.
testing::ToolResult arcRecRead(const std::string& store, const std::string& code,
                               const std::string& out) {
  return testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                          "/tests/support/mb_archive_open.py " PELKAR_SOURCE_DIR
                          "/docs/formats.md '" +
                          store + "' '" + code + "' --out '" + out + "'");
}

TEST(MbArcRecovery, TheCodeAndTheStorageAloneGiveBackEveryMessage) {
  ServiceFixture f;
  const std::string id = "kunde-4711", store = f.dir.file("archiv");
  mbMailPolicy mail;
  mail.Archiving = true;
  mail.Storage.Kind = "local";
  mail.Storage.Path = store;
  f.addCustomer(id, mbDefaultPolicy(), [&](mbTenant& t) {
    t.Domain = "k.de";
    t.Mail = mail;
  });
  const CancelCtx ctx;
  const std::string code = f.svc->arcInit(ctx, id, parseJson(mbMailPolicyJSON(mail)));
  ASSERT_TRUE(RE2::FullMatch(code, "([A-Z2-7]{5}-){5}[A-Z2-7]{5}")) << code;
  std::shared_ptr<const mbTenant> t;
  {
    std::lock_guard lock(f.svc->mu);
    t = f.svc->tenants.at(id);
  }

  // Short text (deflate), long text (Zstandard), noise (stored as it is); two saves, so the
  // first month has an older index copy, and a second month.
  const std::vector<std::vector<std::string>> rounds = {
      {arcRecMessage("Sat, 01 Jun 2024 10:00:00 +0200", "Kurz", "Guten Tag, anbei.\r\n"),
       arcRecMessage("Mon, 03 Jun 2024 10:00:00 +0200", "Lang", arcRecText(200000))},
      {randomBytes(40000),
       arcRecMessage("Fri, 31 May 2024 23:30:00 -0200", "Monatswechsel", arcRecText(3000)),
       arcRecMessage("Mon, 01 Jul 2024 08:00:00 +0000", "Juli", arcRecText(50000))}};
  std::map<std::string, std::string> archived;  // SHA -> raw message
  const std::string june = store + "/" + mbSafeName(id) + "/index/2024-06";
  std::string older, olderBytes;
  for (const auto& round : rounds) {
    std::lock_guard lock(mbArcLock(*f.svc, id).mu);
    auto arc = f.svc->arcOpen(ctx, *t);
    for (const std::string& raw : round) {
      mbArcSource src;
      src.Mailbox = "anna@k.de";
      src.Folder = "Posteingang";
      src.Source = "import";
      src.Received = Time::now();
      const mbArcIngest r = arc->ingest(ctx, *t, raw, src);
      ASSERT_EQ(r.result, "added");
      ASSERT_TRUE(r.entry);
      archived[r.entry->SHA] = raw;
    }
    arc->save(ctx);
    // The first copy of June comes back beside the second, as an interrupted save leaves it:
    // only the newer one lists the third June message.
    if (older.empty()) {
      for (const auto& e : std::filesystem::directory_iterator(june)) older = e.path();
      olderBytes = readFile(older);
    } else {
      writeFileAtomic(older, olderBytes);
    }
  }
  ASSERT_EQ(archived.size(), 5u);
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(june),
                          std::filesystem::directory_iterator()),
            2);

  const std::string out = f.dir.file("gelesen");
  std::filesystem::create_directories(out);
  const auto r = arcRecRead(store, "  " + code + " ", out);
  ASSERT_EQ(r.status, 0) << r.out;
  // One line "<no> <sha> <month> <size>" per entry of the newest copies.
  std::set<std::string> listed;
  std::istringstream lines(r.out);
  for (std::string no, sha, month, size; lines >> no >> sha >> month >> size;) {
    listed.insert(sha);
    ASSERT_TRUE(archived.count(sha)) << sha;
    EXPECT_EQ(size, std::to_string(archived[sha].size()));
  }
  EXPECT_EQ(listed.size(), archived.size()) << r.out;
  for (const auto& [sha, raw] : archived) {
    const std::string got = readFile(out + "/" + sha + ".eml");
    EXPECT_EQ(sha256Hex(got), sha);
    EXPECT_EQ(got.size(), raw.size());
  }

  // Any other code opens nothing.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::string other = code;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  const auto wrong = arcRecRead(store, other, out);
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

}  // namespace
}  // namespace pelkar

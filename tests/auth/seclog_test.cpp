// The security log as it lies on disk: sealing, the chain, verification, pruning.
#include "auth/seclog.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth/password.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/json.h"
#include "store/crypt.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

namespace fsys = std::filesystem;

const std::string kDataKey = "0123456789abcdef0123456789abcdef";

Time at(std::string_view rfc3339) {
  return parseRFC3339(rfc3339).value();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> rawLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  writeFileAtomic(path, text);
}

// The JSON of one line, opened without the log's help.
Json entryJson(const std::string& line) {
  std::string sealed = base64Decode(line).value();
  std::string plain = gcmOpen(subKey(kDataKey, "protokoll"), sealed, "protokoll");
  return parseJson(plain);
}

// The keys of one line's JSON in their stored order.
std::string keysOf(const std::string& line) {
  std::string sealed = base64Decode(line).value();
  std::string plain = gcmOpen(subKey(kDataKey, "protokoll"), sealed, "protokoll");
  std::string keys;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(plain);
  for (auto& [k, v] : j.items()) {
    keys += (keys.empty() ? "" : ",") + k;
  }
  return keys;
}

SecEvent event(std::string name, Time when = Time{}) {
  SecEvent e;
  e.User = "Maria Meier";
  e.Event = std::move(name);
  e.OK = true;
  e.At = when;
  return e;
}

class SecLogTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<Time> now = std::make_shared<Time>(at("2026-12-15T10:00:00.25Z"));

  std::unique_ptr<SecLog> open() {
    auto clock = now;
    return std::make_unique<SecLog>(tmp.path(), kDataKey, [clock] { return *clock; });
  }
  std::string dir() const { return tmp.file("protokoll"); }
  std::string month(std::string_view name) const { return dir() + "/" + std::string(name); }
};

TEST_F(SecLogTest, FirstEntryOfAFreshLog) {
  auto log = open();
  EXPECT_EQ(modeOf(dir()), 0700u);
  SecEvent e = event("login");
  e.UserID = "u1";
  e.IP = "198.51.100.7";
  e.Detail = "über das Netz";
  log->add(e);

  EXPECT_EQ(log->files(), std::vector<std::string>{"2026-12.log"});
  EXPECT_EQ(modeOf(month("2026-12.log")), 0600u);
  std::vector<std::string> lines = rawLines(month("2026-12.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keysOf(lines[0]), "seq,at,user,uid,ip,event,detail,ok,prev");
  Json j = entryJson(lines[0]);
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["at"], "2026-12-15T10:00:00.25Z");
  EXPECT_EQ(j["prev"], "");
  EXPECT_EQ(j["detail"], "über das Netz");

  SecEvent back = log->decode(lines[0]);
  EXPECT_EQ(back.Seq, 1);
  EXPECT_EQ(back.At, *now);
  EXPECT_EQ(back.User, "Maria Meier");
  EXPECT_EQ(back.UserID, "u1");
  EXPECT_EQ(back.IP, "198.51.100.7");
  EXPECT_EQ(back.Event, "login");
  EXPECT_TRUE(back.OK);
  EXPECT_EQ(log->verify().count, 1);
  EXPECT_EQ(log->verify().problem, "");
}

TEST_F(SecLogTest, ChainContinuesAcrossRestartsAndMonths) {
  {
    auto log = open();
    log->add(event("login", at("2026-11-30T23:59:59.999Z")));
    log->add(event("logout", at("2026-11-30T23:59:59.9999Z")));
  }
  auto log = open();  // a restart
  // A time given with an offset lands in its UTC month.
  log->add(event("server.start", at("2026-12-01T00:30:00+01:00")));
  log->add(event("login", at("2026-12-01T00:00:00Z")));
  EXPECT_EQ(log->files(), (std::vector<std::string>{"2026-11.log", "2026-12.log"}));

  std::vector<std::string> nov = rawLines(month("2026-11.log"));
  std::vector<std::string> dec = rawLines(month("2026-12.log"));
  ASSERT_EQ(nov.size(), 3u);
  ASSERT_EQ(dec.size(), 1u);
  EXPECT_EQ(log->decode(nov[2]).Seq, 3);
  EXPECT_EQ(log->decode(nov[2]).Prev, sha256Hex(nov[1]));
  EXPECT_EQ(log->decode(dec[0]).Seq, 4);
  EXPECT_EQ(log->decode(dec[0]).Prev, sha256Hex(nov[2])) << "the chain crosses the month";
  EXPECT_EQ(entryJson(nov[2])["at"], "2026-11-30T23:30:00Z");
  EXPECT_EQ(log->verify().count, 4);
  EXPECT_EQ(log->verify().problem, "");
}

TEST_F(SecLogTest, OpeningOverADamagedLastLine) {
  open()->add(event("login"));
  std::vector<std::string> lines = rawLines(month("2026-12.log"));
  lines.push_back("kein-eintrag");
  writeLines(month("2026-12.log"), lines);

  auto log = open();
  log->add(event("login"));
  lines = rawLines(month("2026-12.log"));
  SecEvent e = log->decode(lines.back());
  EXPECT_EQ(e.Seq, 1) << "the numbering starts over";
  EXPECT_EQ(e.Prev, sha256Hex("kein-eintrag")) << "the chain head does not";
  EXPECT_EQ(log->verify().problem, "2026-12.log Zeile 2: verändert oder nicht entschlüsselbar");
}

// Three months of three entries each (seq 1-3, 4-6, 7-9), then one kind of damage.
TEST_F(SecLogTest, VerifyReportsTheFirstFault) {
  const std::string changed = "verändert oder nicht entschlüsselbar";
  const std::string broken = "Kette unterbrochen – Eintrag fehlt oder wurde verändert";
  auto edit = [this](std::string_view name, auto fn) {
    std::vector<std::string> lines = rawLines(month(name));
    fn(lines);
    writeLines(month(name), lines);
  };
  auto flip = [](std::string& line, size_t pos) { line[pos] = line[pos] == 'A' ? 'B' : 'A'; };
  struct Case {
    std::string name;
    std::function<void()> damage;
    int64_t count;
    std::string problem;
  } cases[] = {
      {"intact", [] {}, 9, ""},
      {"one character changed", [&] { edit("2026-11.log", [&](auto& l) { flip(l[1], 30); }); }, 4,
       "2026-11.log Zeile 2: " + changed},
      {"nonce changed", [&] { edit("2026-12.log", [&](auto& l) { flip(l[2], 1); }); }, 8,
       "2026-12.log Zeile 3: " + changed},
      {"line removed", [&] { edit("2026-11.log", [](auto& l) { l.erase(l.begin() + 1); }); }, 4,
       "2026-11.log Zeile 2 (Nr. 6): " + broken},
      {"lines swapped", [&] { edit("2026-10.log", [](auto& l) { std::swap(l[0], l[1]); }); }, 1,
       "2026-10.log Zeile 2 (Nr. 1): " + broken},
      {"line copied from elsewhere",
       [&] {
         std::string from = rawLines(month("2026-10.log"))[1];
         edit("2026-12.log", [&](auto& l) { l.insert(l.begin() + 1, from); });
       },
       7, "2026-12.log Zeile 2 (Nr. 2): " + broken},
      {"oldest month pruned", [&] { fsys::remove(month("2026-10.log")); }, 6, ""},
      {"middle month removed", [&] { fsys::remove(month("2026-11.log")); }, 3,
       "2026-12.log Zeile 1 (Nr. 7): " + broken},
      {"blank lines and spaces do not count",
       [&] {
         edit("2026-11.log", [&](auto& l) {
           l[1] = "  \t" + l[1] + " \r";
           l.insert(l.begin() + 1, "   ");
           l.insert(l.begin(), "");
           flip(l.back(), 40);
         });
       },
       5, "2026-11.log Zeile 3: " + changed},
      {"foreign file", [&] { writeFileAtomic(month("notizen.log"), "hallo\n"); }, 9,
       "notizen.log Zeile 1: " + changed},
      {"foreign file that is not a file", [&] { fsys::create_directory(month("alt.log")); }, 9,
       "alt.log: nicht lesbar"},
      {"line past 4 MiB",
       [&] {
         edit("2026-12.log", [](auto& l) { l.push_back(std::string(kSecLogMaxLine + 1, 'A')); });
       },
       6, "2026-12.log: nicht lesbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(dir());
    auto log = open();
    for (std::string_view m : {"2026-10", "2026-11", "2026-12"}) {
      for (int i = 0; i < 3; ++i) {
        log->add(event("login", at(std::string(m) + "-0" + std::to_string(i + 1) + "T08:00:00Z")));
      }
    }
    c.damage();
    SecLog::Verified v = log->verify();
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(v.problem, c.problem);
  }
}

// An entry written by another writer with the key, its members in another order, is
// still followed through the chain.
TEST_F(SecLogTest, VerifyFollowsEntriesInAnyKeyOrder) {
  auto log = open();
  log->add(event("login"));
  const std::string first = rawLines(month("2026-12.log"))[0];
  auto seal = [](const std::string& prev) {
    const std::string json =
        R"({"prev":")" + prev +
        R"(","seq":2,"at":"2026-12-15T10:00:00Z","user":"x","event":"logout","ok":true})";
    return base64Encode(gcmSeal(subKey(kDataKey, "protokoll"), json, "protokoll"));
  };
  writeLines(month("2026-12.log"), {first, seal(sha256Hex(first))});
  EXPECT_EQ(log->verify().problem, "");
  EXPECT_EQ(log->verify().count, 2);
  writeLines(month("2026-12.log"), {first, seal(std::string(64, 'a'))});
  EXPECT_EQ(log->verify().problem,
            "2026-12.log Zeile 2 (Nr. 2): Kette unterbrochen – Eintrag fehlt oder wurde verändert");
}

TEST_F(SecLogTest, FailedAppendIsReportedAndLeavesAGap) {
  auto log = open();
  log->add(event("login", at("2026-11-20T08:00:00Z")));
  // The month file cannot be opened: a folder has taken its name.
  fsys::create_directory(month("2026-12.log"));
  ::testing::internal::CaptureStderr();
  SecEvent lost = event("password.change");
  lost.Detail = "geheimer Hinweis";
  log->add(lost);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Sicherheitsprotokoll: Eintrag Nr. 2 (password.change) nicht geschrieben"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("geheimer Hinweis"), std::string::npos) << "the entry's text stays out";

  fsys::remove(month("2026-12.log"));
  log->add(event("logout"));
  std::vector<std::string> nov = rawLines(month("2026-11.log"));
  std::vector<std::string> dec = rawLines(month("2026-12.log"));
  ASSERT_EQ(dec.size(), 1u);
  EXPECT_EQ(log->decode(dec[0]).Seq, 3);
  EXPECT_EQ(log->decode(dec[0]).Prev, sha256Hex(nov[0]));
  EXPECT_EQ(log->verify().count, 2);
  EXPECT_EQ(log->verify().problem, "");
}

TEST_F(SecLogTest, NewestLinesRemovedWhileRunningOrStopped) {
  auto log = open();
  for (int i = 0; i < 3; ++i) log->add(event("login"));
  writeLines(month("2026-12.log"), {rawLines(month("2026-12.log"))[0]});
  log->add(event("logout"));
  EXPECT_EQ(log->verify().problem,
            "2026-12.log Zeile 2 (Nr. 4): Kette unterbrochen – Eintrag fehlt oder wurde verändert");

  // While stopped: the next start continues from the line that is now the last.
  fsys::remove_all(dir());
  log = open();
  for (int i = 0; i < 3; ++i) log->add(event("login"));
  writeLines(month("2026-12.log"), {rawLines(month("2026-12.log"))[0]});
  log = open();
  log->add(event("server.start"));
  EXPECT_EQ(log->decode(rawLines(month("2026-12.log"))[1]).Seq, 2);
  EXPECT_EQ(log->verify().count, 2);
  EXPECT_EQ(log->verify().problem, "");
}

TEST_F(SecLogTest, AppendsFromManyThreadsFormOneChain) {
  auto log = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) log->add(event("login"));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log->verify().problem, "");
  });
  for (std::thread& th : threads) th.join();
  std::set<int64_t> seqs;
  for (const std::string& line : rawLines(month("2026-12.log"))) seqs.insert(log->decode(line).Seq);
  EXPECT_EQ(seqs.size(), 160u);
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), 160);
  EXPECT_EQ(log->verify().count, 160);
}

TEST_F(SecLogTest, DecodeRefusesWhatIsNoSealedEntry) {
  auto log = open();
  log->add(event("login"));
  const std::string line = rawLines(month("2026-12.log"))[0];
  const std::string key = subKey(kDataKey, "protokoll");
  auto error = [&](std::string_view text) {
    try {
      log->decode(text);
      return std::string("(kein Fehler)");
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(error(line.substr(0, line.size() - 1)), "ungültige Base64-Zeile") << "padding required";
  EXPECT_EQ(error(base64Encode("kurz")), "verschlüsselte Daten zu kurz");
  EXPECT_EQ(error(base64Encode(gcmSeal(key, R"({"seq":1})", "datenbank"))),
            "Authentifizierung fehlgeschlagen")
      << "other associated data";
  EXPECT_EQ(error(base64Encode(gcmSeal(subKey(kDataKey, "x"), R"({"seq":1})", "protokoll"))),
            "Authentifizierung fehlgeschlagen")
      << "other key";
  EXPECT_NE(error(base64Encode(gcmSeal(key, "{kein json", "protokoll"))), "(kein Fehler)");
  EXPECT_NE(error(base64Encode(gcmSeal(key, R"({"ok":"ja"})", "protokoll"))), "(kein Fehler)");
  // Keys the record lacks stay at their defaults; names match without regard to case.
  SecEvent e = log->decode(base64Encode(gcmSeal(key, R"({"SEQ":7,"event":"x"})", "protokoll")));
  EXPECT_EQ(e.Seq, 7);
  EXPECT_EQ(e.Event, "x");
  EXPECT_TRUE(e.At.isZero());
}

TEST_F(SecLogTest, AuditFillsCallerAndAddress) {
  auto log = open();
  Request v6("GET", "/");
  v6.setRemoteAddr("[2001:db8::1]:41234");
  Request v4("GET", "/");
  v4.setRemoteAddr("198.51.100.7:5000");
  Request bare("GET", "/");
  bare.setRemoteAddr("2001:db8::2");
  AuditCaller admin{"Maria Meier", "u1"};

  audit(log.get(), nullptr, &admin, "settings.change", "smtpHost", true);
  audit(log.get(), &v4, nullptr, "export", "", false);
  auditName(log.get(), &v6, "mmeier", "login.fail", "Kennwort falsch", false);
  auditName(log.get(), &bare, "", "login.fail", "", false);
  audit(nullptr, &v4, &admin, "login", "", true);  // no log: nothing, and no harm

  std::vector<std::string> lines = rawLines(month("2026-12.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(keysOf(lines[0]), "seq,at,user,uid,event,detail,ok,prev");
  EXPECT_EQ(entryJson(lines[0])["user"], "Maria Meier");
  EXPECT_EQ(entryJson(lines[0])["uid"], "u1");
  EXPECT_EQ(keysOf(lines[1]), "seq,at,user,ip,event,ok,prev");
  EXPECT_EQ(entryJson(lines[1])["user"], "");
  EXPECT_EQ(entryJson(lines[1])["ip"], "198.51.100.7");
  EXPECT_EQ(entryJson(lines[1])["ok"], false);
  EXPECT_EQ(keysOf(lines[2]), "seq,at,user,ip,event,detail,ok,prev");
  EXPECT_EQ(entryJson(lines[2])["ip"], "2001:db8::1");
  EXPECT_EQ(entryJson(lines[3])["ip"], "2001:db8::2");
}

TEST(SecLogPrune, LimitMovesBackByCalendarMonths) {
  struct Case {
    int y, m, d;
    int64_t months;
    std::string limit;
  } cases[] = {
      {2026, 12, 1, 24, "2024-12"},
      {2026, 12, 31, 24, "2024-12"},
      {2026, 1, 15, 1, "2025-12"},
      {2026, 3, 31, 1, "2026-03"},  // "31 February" is 3 March
      {2024, 3, 31, 1, "2024-03"},  // 2 March in a leap year
      {2026, 3, 28, 1, "2026-02"},
      {2026, 5, 31, 1, "2026-05"},
      {2026, 7, 31, 1, "2026-07"},
      {2026, 12, 15, 12, "2025-12"},
      {2026, 6, 15, 30, "2023-12"},
      {2026, 12, 15, 2026 * 12, "0000-01"},
      {2026, 12, 15, int64_t(1) << 40, "0000-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secLogPruneLimit(c.y, c.m, c.d, c.months), c.limit)
        << c.y << "-" << c.m << "-" << c.d << " - " << c.months;
  }
}

TEST_F(SecLogTest, PruneDeletesMonthsBeforeTheLimit) {
  auto log = open();
  for (std::string_view m : {"2024-10", "2024-11", "2024-12", "2025-06", "2026-12"}) {
    log->add(event("login", at(std::string(m) + "-15T12:00:00Z")));
  }
  writeFileAtomic(month("notizen.log"), "x\n");
  writeFileAtomic(month("2020-01.txt"), "x\n");
  log->prune(0);
  log->prune(-3);
  EXPECT_EQ(log->files().size(), 6u) << "0 or fewer months keep everything";

  log->prune(kSecLogMonthsDefault);  // on 15 December 2026
  EXPECT_EQ(log->files(),
            (std::vector<std::string>{"2024-12.log", "2025-06.log", "2026-12.log", "notizen.log"}));
  EXPECT_TRUE(fsys::exists(month("2020-01.txt")));
  EXPECT_EQ(log->verify().problem.find("notizen.log"), 0u) << "the rest still chains";
  EXPECT_EQ(log->verify().count, 3);
}

TEST(SecLogLabels, KnownAndUnknownEvents) {
  EXPECT_EQ(secEventLabel("login.fail"), "Anmeldung fehlgeschlagen");
  EXPECT_EQ(secEventLabel("server.start"), "Server gestartet");
  EXPECT_EQ(secEventLabel("rc.recording"), "Fernwartungsaufzeichnung angesehen");
  EXPECT_EQ(secEventLabel("import"), "Datenimport");
  EXPECT_EQ(secEventLabel("neu.ereignis"), "neu.ereignis");
}

// Runs the outside reader; returns what it printed.
std::string runCheck(const std::string& args) {
  std::string cmd = "/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/auth/seclog_check.py " + args;
  return testing::runTool(cmd).out;
}

TEST_F(SecLogTest, OutsideReaderOpensTheLinesAndFollowsTheChain) {
  auto log = open();
  log->add(event("login", at("2026-11-30T23:00:00Z")));
  SecEvent full = event("user.change", at("2026-11-30T23:30:00Z"));
  full.UserID = "u1";
  full.IP = "::1";
  full.Detail = "Rollen von „Jörg“ <admin> & mehr";
  log->add(full);
  log->add(event("server.start"));
  const std::string files = month("2026-11.log") + " " + month("2026-12.log");
  EXPECT_EQ(runCheck("log " + hexEncode(kDataKey) + " " + files),
            "1 login seq,at,user,event,ok,prev\n"
            "2 user.change seq,at,user,uid,ip,event,detail,ok,prev\n"
            "3 server.start seq,at,user,event,ok,prev\n"
            "Kette intakt 3\n");

  // One changed character is found by the log's own verification at that line.
  std::vector<std::string> nov = rawLines(month("2026-11.log"));
  nov[1][10] = nov[1][10] == 'x' ? 'y' : 'x';
  writeLines(month("2026-11.log"), nov);
  EXPECT_EQ(log->verify().problem, "2026-11.log Zeile 2: verändert oder nicht entschlüsselbar");
}

TEST(PasswordOutside, StoredHashVerifiesWithPythonsPbkdf2) {
  const std::string stored = hashPassword("Grüße aus Köln 7!");
  EXPECT_EQ(runCheck("password '" + stored + "' 'Grüße aus Köln 7!'"), "passt\n");
  EXPECT_EQ(runCheck("password '" + stored + "' 'Grüße aus Köln 8!'"), "passt nicht\n");
}

}  // namespace
}  // namespace pelkar

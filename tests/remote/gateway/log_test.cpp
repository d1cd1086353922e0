// The hash-chained gateway log: the exact line form, the chain across damage and restarts,
// the encoding's edge characters, concurrent writers, and an independent python3 check.
#include "remote/gateway/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "remote/gateway/state.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

// Member order matters: dir is built from tmp, so tmp has to be declared first. The key files and
// the data directory stay the same for the life of the fixture, so a second open() acts as a
// restart over the same log.
struct LogDir {
  TempDir tmp;
  std::string dir = tmp.file("data");
  rgwEnv env;
  LogDir() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
  }
  std::unique_ptr<rgw> open() { return newRgw(dir, std::string(40, 's'), env); }
  std::string log() const { return readFile(dir + "/gateway.log"); }
  // The default open mode truncates, so this replaces the whole file, and the temporary stream is
  // closed at the end of the statement, before the next read. A gateway already open is not told
  // and keeps its logPrev.
  void setLog(const std::string& s) const {
    std::ofstream(dir + "/gateway.log", std::ios::binary) << s;
  }
};

// The limit is far above any log written here, so the tail is the whole log.
std::vector<std::string> lines(const std::string& log) {
  return rgwLogTail(log, 1'000'000);
}

std::string joinLines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

TEST(GatewayLog, FirstLineAndItsForm) {
  LogDir d;
  auto g = d.open();
  gwLog(*g, "gateway.start", "Version 2.3.0 <test> & mehr", Time::fromUnix(1'750'000'000, 999));
  const std::string body =
      R"({"detail":"Version 2.3.0 \u003ctest\u003e \u0026 mehr","ev":"gateway.start","prev":"","t":"2025-06-15T15:06:40Z"})";
  // The hash covers the line without its own "hash" key, preceded by the previous hash. On a first
  // line that is empty, so hashing the body alone is enough. The key is then placed in sorted
  // order, between "ev" and "prev".
  const std::string hash = sha256Hex(body);
  EXPECT_EQ(
      d.log(),
      R"({"detail":"Version 2.3.0 \u003ctest\u003e \u0026 mehr","ev":"gateway.start","hash":")" +
          hash + R"(","prev":"","t":"2025-06-15T15:06:40Z"})" + "\n");
  // logPrev is what the next line will carry as "prev".
  EXPECT_EQ(g->logPrev, hash);
  EXPECT_TRUE(rgwVerifyChain(d.log()));
  EXPECT_EQ(
      std::filesystem::status(d.dir + "/gateway.log").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(GatewayLog, ChainBreaksAndContinues) {
  LogDir d;
  auto g = d.open();
  for (int i = 0; i < 4; ++i)
    gwLog(*g, "api.denied", "GET /api/log von 192.0.2." + std::to_string(i));
  const std::vector<std::string> all = lines(d.log());
  // Stops the test here on a wrong count, since the cases below index all[0] to all[3].
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(rgwVerifyChain(d.log()));
  EXPECT_TRUE(rgwVerifyChain(all[0] + "\n\n\n" + all[1] + "\n" + all[2] + "\n" + all[3] + "\n"))
      << "empty lines are skipped";

  struct Case {
    const char* name;
    std::string log;
    bool want;
  };
  std::string changed = all[1];
  changed.replace(changed.find("192.0.2.1"), 9, "192.0.2.9");
  // Inserted right after the brace, "a" sorts before "detail", so the line is still valid JSON
  // with sorted keys and only the hash can give it away.
  std::string extra = all[1];
  extra.insert(1, R"("a":"b",)");
  // Removing the last line leaves a shorter chain in which every "prev" still matches, hence true.
  // Removing the first leaves a line whose "prev" is not empty, hence false.
  const Case cases[] = {
      {"middle line deleted", joinLines({all[0], all[2], all[3]}), false},
      {"first line deleted", joinLines({all[1], all[2], all[3]}), false},
      {"lines swapped", joinLines({all[0], all[2], all[1], all[3]}), false},
      {"detail changed", joinLines({all[0], changed, all[2], all[3]}), false},
      {"extra key", joinLines({all[0], extra, all[2], all[3]}), false},
      {"not JSON", joinLines({all[0], "kaputt"}), false},
      {"value not a text", R"({"detail":1,"ev":"x","hash":"","prev":"","t":""})", false},
      {"last line deleted", joinLines({all[0], all[1], all[2]}), true},
      {"empty", "", true},
      {"blank", " \n\n ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(rgwVerifyChain(c.log), c.want) << c.name;

  // Without its last line the running gateway's next line names a hash that is not there...
  d.setLog(joinLines({all[0], all[1], all[2]}));
  // g still holds the hash of all[3] in memory, while the file now ends with all[2].
  gwLog(*g, "session.ended", "x");
  EXPECT_FALSE(rgwVerifyChain(d.log()));
  // ...while after a restart the chain continues from the last line present.
  d.setLog(joinLines({all[0], all[1], all[2]}));
  auto restarted = d.open();
  gwLog(*restarted, "gateway.start", "neu");
  EXPECT_TRUE(rgwVerifyChain(d.log()));
}

// Details with every kind of awkward character are written so that the check, which
// re-encodes what it parsed, accepts them.
TEST(GatewayLog, EncodingOfAwkwardTexts) {
  struct Case {
    std::string detail, encoded;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"Grüße ✓", "\"Grüße ✓\""},
      {"x\xff\xfey", "\"x\xEF\xBF\xBD\xEF\xBF\xBDy\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  LogDir d;
  auto g = d.open();
  for (const Case& c : cases) {
    EXPECT_EQ(rgwLogEncode({{"d", c.detail}}), "{\"d\":" + c.encoded + "}") << c.encoded;
    gwLog(*g, "file.transferred", c.detail);
  }
  EXPECT_TRUE(rgwVerifyChain(d.log()));
  // One line per case shows that line breaks in a detail are escaped and never split an entry.
  EXPECT_EQ(lines(d.log()).size(), std::size(cases));
}

// Four threads write 50 lines each, in no fixed order. If two writers took the same logPrev, two
// lines would name the same predecessor and the check would fail, so taking the hash and appending
// must happen as one step.
TEST(GatewayLog, ConcurrentWritersKeepOneChain) {
  LogDir d;
  auto g = d.open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run; g may be a reference because
    // all threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        gwLog(*g, "agent.online", std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines(d.log()).size(), 200u);
  EXPECT_TRUE(rgwVerifyChain(d.log()));
}

TEST(GatewayLog, Tail) {
  std::string log;
  for (int i = 1; i <= 301; ++i) log += "l" + std::to_string(i) + "\n";
  // Of 301 lines the oldest, l1, drops out. The final newline does not count as a further empty
  // line.
  const std::vector<std::string> tail = rgwLogTail(log, 300);
  ASSERT_EQ(tail.size(), 300u);
  EXPECT_EQ(tail.front(), "l2");
  EXPECT_EQ(tail.back(), "l301");
  // An empty log yields one empty string rather than no lines, and empty lines inside a log are
  // kept.
  EXPECT_EQ(rgwLogTail("", 300), std::vector<std::string>{""});
  EXPECT_EQ(rgwLogTail("a\n\nb\n", 300), (std::vector<std::string>{"a", "", "b"}));
}

// A check written from the documented rules alone, in python3, agrees with ours.
TEST(GatewayLog, IndependentPythonCheckAgrees) {
  LogDir d;
  auto g = d.open();
  for (const char* detail : {"Start", "<b> & \"q\"", "Grüße\n\u2028", "x"})
    gwLog(*g, "enroll.ok", detail);
  const std::vector<std::string> all = lines(d.log());
  const std::string script = d.tmp.file("check.py");
  std::ofstream(script) << R"(import hashlib, json, sys
def enc(o):
    s = json.dumps(o, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s.encode()
prev = ""
ok = True
for line in open(sys.argv[1], "rb").read().decode().strip().split("\n"):
    if not line:
        continue
    o = json.loads(line)
    h = o.pop("hash", "")
    if o.get("prev", "") != prev or hashlib.sha256(prev.encode() + enc(o)).hexdigest() != h:
        ok = False
        break
    prev = h
print("true" if ok else "false")
)";
  const std::string file = d.tmp.file("copy.log");
  struct Case {
    const char* name;
    std::string log;
  };
  const Case cases[] = {
      {"whole", d.log()},
      {"middle deleted", joinLines({all[0], all[1], all[3]})},
      {"last deleted", joinLines({all[0], all[1], all[2]})},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.log;
    testing::ToolResult py = testing::runTool("/usr/bin/python3 " + script + " " + file, false);
    // The script exits with 0 for a broken chain too, so another status means it did not run to
    // its end.
    ASSERT_EQ(py.status, 0) << py.out;
    // This compares the two checks with each other, not with a fixed answer; the last expectation
    // pins the whole log to true.
    EXPECT_EQ(py.out, rgwVerifyChain(c.log) ? "true\n" : "false\n") << c.name;
  }
  EXPECT_TRUE(rgwVerifyChain(d.log()));
}

}  // namespace
}  // namespace pelkar

// The gateway's state: what a fresh folder gets, the exact form of "state.json" and what a
// restart takes over from it, damaged files that stop the start, and saves that fail.
#include "remote/gateway/state.h"
#include "remote/gateway/state_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/fault_fs.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

struct GatewayDir {
  TempDir tmp;
  std::string dir = tmp.file("data");
  rgwEnv env;
  GatewayDir() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
  }
  std::unique_ptr<rgw> open(const Time& now = Time::fromUnix(1'750'000'000)) {
    return newRgw(dir, std::string(40, 's'), env, now);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  void put(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(dir);
    std::ofstream(file(name), std::ios::binary) << data;
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(GatewayState, FreshFolderGetsItsFilesAndKeepsItsKey) {
  GatewayDir g;
  std::string key;
  {
    auto s = g.open();
    EXPECT_EQ(s->recKey.size(), 32u);
    key = s->recKey;
    EXPECT_TRUE(s->devices.empty());
    EXPECT_FALSE(s->locks.has_value());
    EXPECT_EQ(s->logPrev, "");
  }
  EXPECT_EQ(modeOf(g.file("rec")), 0700u);
  EXPECT_EQ(modeOf(g.file(".rec-key")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(g.file("state.json")))
      << "nothing is saved without a change";
  EXPECT_NE(readFile(g.file(".rec-key")).find(key), 0u) << "the key is stored protected";
  EXPECT_EQ(g.open()->recKey, key);
}

TEST(GatewayState, SavedFileHasItsExactForm) {
  GatewayDir g;
  auto s = g.open();
  {
    std::lock_guard lock(s->mu);
    auto d = std::make_shared<rgwDevice>();
    d->ID = "0123456789abcdef01234567";
    d->Customer = "c1";
    d->Hostname = "PC<1>&";
    d->Enrolled = Time::fromUnix(1'700'000'000, 500'000'000);
    d->LastSeen = Time::fromUnix(1'700'000'001);
    d->Code = "123456";
    d->Logons.push_back(rcLogon{.User = "ANNA", .State = "active", .IdleSec = 5});
    s->devices[d->ID] = d;
    s->revoked.insert("ser-1");
    s->custNets["c2"] = "10.0.0.0/8";
    s->custNets["c1"] = "192.168.0.0/16";
    s->locks.emplace();
    (*s->locks)["*"] = rgwLock{.Scope = "*",
                               .Since = Time::fromUnix(1'700'000'002, 120'000'000),
                               .By = "Bea",
                               .Reason = "Vorfall"};
    s->saveLocked();
  }
  EXPECT_EQ(readFile(g.file("state.json")),
            R"({
 "Devices": [
  {
   "id": "0123456789abcdef01234567",
   "customer": "c1",
   "hostname": "PC\u003c1\u003e\u0026",
   "entraId": "",
   "os": "",
   "user": "",
   "version": "",
   "pubKey": "",
   "enrolled": "2023-11-14T22:13:20.5Z",
   "lastSeen": "2023-11-14T22:13:21Z",
   "code": "123456",
   "logons": [
    {
     "user": "ANNA",
     "state": "active",
     "idleSec": 5
    }
   ],
   "logonAt": "0001-01-01T00:00:00Z"
  }
 ],
 "Sessions": null,
 "Revoked": [
  "ser-1"
 ],
 "Nets": {
  "c1": "192.168.0.0/16",
  "c2": "10.0.0.0/8"
 },
 "Locks": {
  "*": {
   "scope": "*",
   "since": "2023-11-14T22:13:22.12Z",
   "by": "Bea",
   "reason": "Vorfall"
  }
 }
})");
  EXPECT_EQ(modeOf(g.file("state.json")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(g.file("state.json.tmp")));
}

TEST(GatewayState, EmptyStateAndSessionKeysAsAReaderSeesThem) {
  GatewayDir g;
  auto s = g.open();
  {
    std::lock_guard lock(s->mu);
    s->saveLocked();
  }
  EXPECT_EQ(readFile(g.file("state.json")),
            "{\n \"Devices\": null,\n \"Sessions\": null,\n \"Revoked\": null,\n \"Nets\": {},\n"
            " \"Locks\": null\n}");
  {
    std::lock_guard lock(s->mu);
    auto x = std::make_shared<rgwSession>();
    x->ID = "sid1";
    x->State = "active";
    x->ForUser = "anna";
    x->Chat.push_back(rgwChat{.From = "benutzer", .Text = "Hallo", .At = Time::fromUnix(5)});
    s->sessions[x->ID] = x;
    s->locks.emplace();  // every stop lifted
    s->saveLocked();
  }
  // An outside reader sees the keys in the record's order, the optional ones only when set.
  testing::ToolResult py = testing::runTool(
      "/usr/bin/python3 -c 'import json,sys;"
      "d=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p);"
      "d=dict(d);print(d[\"Locks\"], d[\"Revoked\"]);"
      "print(\",\".join(k for k,v in d[\"Sessions\"][0]))' " +
      g.file("state.json"));
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out,
            "[] None\n"
            "sid,deviceId,deviceName,customer,tech,techName,company,ticket,reason,viewOnly,record,"
            "emergency,unattended,maxMin,idleMin,keepDays,state,result,consentBy,created,started,"
            "ended,inputs,droppedInputs,frames,recBytes,recExpires,acked,allowClip,allowFiles,"
            "maxFileMB,files,chat,paused,pausedAt,userControl,userClip,userFiles,permLog,quality,"
            "restarts,forUser\n");
}

// A session with every kind of member: the file is what an outside JSON writer makes of it
// with Go's escaping (so layout, separators and escapes are right), and every time is the
// text of the RFC 3339 formatter, whatever day, fraction or zone it has.
TEST(GatewayState, SessionsAreWrittenAsAnOutsideWriterWritesThem) {
  GatewayDir g;
  auto s = g.open();
  const Time times[] = {
      Time{},                                      // zero
      Time::fromUnix(0),                           // the epoch
      Time::fromUnix(-1, 500'000'000),             // the second before it
      Time::fromUnix(951'782'400),                 // 2000-02-29
      Time::fromUnix(1'750'000'000, 123'456'789),  // all nine digits
      Time::fromUnix(1'750'000'000, 100'000'000),  // one digit
      Time::fromUnix(1'750'086'399, 999'999'999),  // the day's last moment
      Time::fromUnix(1'750'086'400, 1),            // the next day's first
      Time{1'750'000'000, 0, 3600},                // another zone, read back from a file
      Time{1'750'000'000, 250'000'000, -5 * 3600 - 1800},
  };
  {
    std::lock_guard lock(s->mu);
    auto x = std::make_shared<rgwSession>();
    x->ID = "sid\"1";
    x->Ticket = "Drucker <defekt> & \\Netz\n\t\x01 – Ölwechsel\u2028\xff";
    x->MaxMin = -3;
    x->RecBytes = 419430400;
    x->ViewOnly = x->UserCtl = true;
    x->LogonAtStart = "anna";
    x->ConsentLogon = "bea";
    x->ForUser = "carl";
    x->OtherUser = true;
    x->TargetSession = 7;
    x->Files.push_back(rgwFile{"a.txt", 3, "ab", "zum-gerät", times[4]});
    x->Files.push_back(rgwFile{"", 0, "", "", times[0]});
    for (const Time& t : times) x->Chat.push_back(rgwChat{"benutzer", "Zeile", t});
    x->PermLog.push_back(rgwChat{"techniker", "", times[5]});
    s->sessions[x->ID] = x;
    s->locks.emplace();
    (*s->locks)["<scope>"] = rgwLock{.Scope = "<scope>", .Revoked = 2};
    s->saveLocked();
  }
  // Python writes the characters that Go escapes as they are.
  const std::string script = g.tmp.file("outside.py");
  std::ofstream(script) << R"(import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
out = json.dumps(json.loads(text), indent=1, ensure_ascii=False)
for c in "<>&\u2028\u2029\ufffd":
    out = out.replace(c, "\\u%04x" % ord(c))
print("same" if out == text else out)
)";
  testing::ToolResult py =
      testing::runTool("/usr/bin/python3 " + script + " " + g.file("state.json"));
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, "same\n");
  const Json doc = parseJson(readFile(g.file("state.json")));
  const Json& chat = doc["Sessions"][0]["chat"];
  ASSERT_EQ(chat.size(), std::size(times));
  for (size_t i = 0; i < std::size(times); ++i) {
    EXPECT_EQ(chat[i]["at"], formatRFC3339Nano(times[i])) << i;
  }
  EXPECT_EQ(doc["Sessions"][0]["files"][1]["at"], "0001-01-01T00:00:00Z");
}

TEST(GatewayState, RestartTakesOverTheRecords) {
  GatewayDir g;
  {
    auto s = g.open();
    std::lock_guard lock(s->mu);
    for (const char* st : {"active", "ended"}) {
      auto x = std::make_shared<rgwSession>();
      x->ID = st;
      x->State = st;
      x->Result = st == std::string("ended") ? "beendet" : "";
      x->MaxMin = 30;
      x->Files.push_back(rgwFile{
          .Name = "a.txt", .Size = 3, .SHA = "ab", .Dir = "zum-gerät", .At = Time::fromUnix(9)});
      s->sessions[x->ID] = x;
    }
    s->saveLocked();
  }
  const std::string saved = readFile(g.file("state.json"));
  const Time restart = Time::fromUnix(1'760'000'000, 250);
  auto s = g.open(restart);
  ASSERT_EQ(s->sessions.size(), 2u);
  EXPECT_EQ(s->sessions["active"]->State, "ended");
  EXPECT_EQ(s->sessions["active"]->Result, kResultRestarted);
  EXPECT_EQ(s->sessions["active"]->Ended, restart);
  EXPECT_EQ(s->sessions["active"]->Files.at(0).Dir, "zum-gerät");
  EXPECT_EQ(s->sessions["ended"]->Result, "beendet");
  EXPECT_EQ(readFile(g.file("state.json")), saved) << "nothing is written back before a change";
  {
    std::lock_guard lock(s->mu);
    s->saveLocked();
    EXPECT_EQ(s->stateJsonLocked(), readFile(g.file("state.json")));
  }
  // What was saved reads back to the same records.
  auto again = g.open(restart);
  ASSERT_EQ(again->sessions.size(), 2u);
  for (const auto& [id, x] : s->sessions) {
    std::string a, b;
    writeSession(a, *x);
    writeSession(b, *again->sessions.at(id));
    EXPECT_EQ(a, b) << id;
  }
}

TEST(GatewayState, KeysAreReadWithoutRegardToCase) {
  GatewayDir g;
  g.put("state.json",
        R"({"devices":[{"ID":"d1","HostName":"a","LOGONAT":"2024-01-01T00:00:00.5+01:00"},
    {"id":"d1","hostname":"b"}],"sessions":null,"revoked":["s"],"nets":{"c":"10.0.0.0/8"},
    "locks":{"*":{"Scope":"*","By":"x","Revoked":2}},"Unknown":1})");
  auto s = g.open();
  ASSERT_EQ(s->devices.size(), 1u) << "a later record with the same id wins";
  EXPECT_EQ(s->devices["d1"]->Hostname, "b");
  EXPECT_EQ(s->revoked.count("s"), 1u);
  EXPECT_EQ(s->custNets["c"], "10.0.0.0/8");
  ASSERT_TRUE(s->locks.has_value());
  EXPECT_EQ(s->locks->at("*").Revoked, 2);
}

TEST(GatewayState, DamagedFilesStopTheStartAndStayUntouched) {
  const std::string whole =
      R"({"Devices":[{"id":"d1","enrolled":"2024-01-01T00:00:00Z"}],"Nets":{}})";
  struct Case {
    const char* name;
    std::string file, data, inMessage;
  };
  const Case cases[] = {
      {"state cut in half", "state.json", whole.substr(0, whole.size() / 2), "state.json"},
      {"devices not a list", "state.json", R"({"Devices":"x"})", "Devices"},
      {"time not RFC 3339", "state.json", R"({"Devices":[{"id":"d","enrolled":"gestern"}]})",
       "enrolled"},
      {"number for a text", "state.json", R"({"Sessions":[{"sid":5}]})", "sid"},
      {"lock no object", "state.json", R"({"Locks":{"*":1}})", "Notfall-Stopp"},
      {"key not protected", ".rec-key", "kein Schlüssel", ".rec-key"},
  };
  for (const Case& c : cases) {
    GatewayDir g;
    g.put(c.file, c.data);
    try {
      g.open();
      ADD_FAILURE() << c.name << ": started";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(g.file(c.file)), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(readFile(g.file(c.file)), c.data) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(g.dir), {}), 1)
        << c.name << ": folder changed";
  }

  // A key that opens but is not 32 bytes long.
  GatewayDir g;
  g.put(".rec-key", keyProtect(g.env.keys, std::string(16, 'k')));
  try {
    g.open();
    ADD_FAILURE() << "started with a short key";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("16 statt 32 Byte"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(g.file("rec")));
}

// A save that fails at any step leaves the last good file, keeps the state in memory and
// is made up for by the next save.
TEST(GatewayState, FailedSaveKeepsTheOldFileAndTriesAgain) {
  GatewayDir g;
  testing::FaultFS fault;
  g.env.fs = &fault;
  auto s = g.open();
  {
    std::lock_guard lock(s->mu);
    s->custNets["c1"] = "10.0.0.0/8";
    s->saveLocked();
  }
  const std::string good = readFile(g.file("state.json"));
  for (int step = 1;; ++step) {
    std::lock_guard lock(s->mu);
    s->custNets["c2"] = "10.2.0.0/16";
    fault.failAt(step);
    s->saveLocked();
    if (fault.count() < step) break;  // this save got through every step
    // Once the rename is done, a failure of the folder's sync leaves the new file in place.
    const std::string now = readFile(g.file("state.json"));
    EXPECT_TRUE(now == good || now == s->stateJsonLocked()) << "step " << step << ": " << now;
    EXPECT_EQ(s->custNets.size(), 2u);
    s->custNets.erase("c2");
  }
  fault.failAt(0);
  std::lock_guard lock(s->mu);
  EXPECT_NE(readFile(g.file("state.json")).find("10.2.0.0/16"), std::string::npos);
}

TEST(GatewayState, LogChainContinuesFromTheLastLine) {
  struct Case {
    const char* name;
    std::string log, want;
  };
  const std::string h1(64, 'a'), h2(64, 'b');
  const Case cases[] = {
      {"last line", "{\"hash\":\"" + h1 + "\"}\n{\"hash\":\"" + h2 + "\"}\n\n", h2},
      {"damaged last line", "{\"hash\":\"" + h1 + "\"}\n{\"hash\":\"", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    GatewayDir g;
    g.put("gateway.log", c.log);
    EXPECT_EQ(g.open()->logPrev, c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelkar

// The desktop console's pieces without a window: its configuration file, the targets it
// hands to programs, the binding's refusals and the probe and replacement of a local server.

#include "server/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

// Drives the console functions against real files in a temporary folder and a small HTTP server
// inside the test process. The configuration tests redirect XDG_CONFIG_HOME, so saveCfg, loadCfg
// and hostAction share one throwaway file, whose permission bits are read back through stat. The
// local-server tests start a FakeLocal, pass its address to the probe or the replacement, and then
// look at what it recorded. DATA_DIR has to be set before replaceOldLocal runs, because the token
// is looked up there.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Points the configuration folder into a fresh temporary directory for each test, so nothing
// touches the user's own file. The variable belongs to the whole process and is therefore removed
// again in TearDown.
class ConsoleCfgTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", tmp.file("cfg").c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  // Returns the message of the Error that hostAction throws, or "" when it succeeds. Comparing
  // with a message thus also proves the refusal; other exception types escape and fail the test.
  std::string errorOf(std::string_view action, std::string_view target) {
    try {
      hostAction(action, target);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
  TempDir tmp;
};

TEST_F(ConsoleCfgTest, WrittenExactlyAndOwnerOnly) {
  EXPECT_EQ(cfgPath(), tmp.file("cfg/pelkar/konsole.json"));
  EXPECT_EQ(loadCfg().server, "");  // missing
  saveCfg({"https://srv.example:8443"});
  // Compared byte for byte: two spaces of indentation and no newline at the end.
  EXPECT_EQ(readFile(cfgPath()), "{\n  \"server\": \"https://srv.example:8443\"\n}");
  EXPECT_EQ(modeOf(cfgPath()), 0600u);
  EXPECT_EQ(modeOf(tmp.file("cfg/pelkar")), 0700u);
  EXPECT_EQ(loadCfg().server, "https://srv.example:8443");
}

TEST_F(ConsoleCfgTest, WhatDoesNotReadAsAServer) {
  // No saveCfg has run in this test, so the folder is created by hand before the broken files go
  // in.
  realFS().createDirs(tmp.file("cfg/pelkar"), 0700);
  for (const char* text : {"kein json", "[\"server\"]", "{\"server\": 5}", ""}) {
    writeFileAtomic(cfgPath(), text);
    EXPECT_EQ(loadCfg().server, "") << text;
  }
}

TEST_F(ConsoleCfgTest, FolderWithoutXdgVariable) {
  // Undoes what SetUp set, so that the path has to come from HOME, which points at the temporary
  // directory meanwhile.
  unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(cfgPath(), tmp.file(".config/pelkar/konsole.json"));
  setenv("HOME", saved.c_str(), 1);
}

TEST_F(ConsoleCfgTest, SetServer) {
  struct Case {
    const char* target;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {" https://srv.example:8443 ", "https://srv.example:8443"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"local", "local"},
      {"", ""},
      {"ftp://x", nullptr},
      {"srv.example:8080", nullptr},
      {"HTTPS://srv", nullptr},
  };
  for (const Case& c : cases) {
    // A known value before each case shows both outcomes: a refused target must leave "vorher" in
    // place, and an accepted empty one must really overwrite it.
    saveCfg({"vorher"});
    if (c.stored) {
      EXPECT_EQ(hostAction("setServer", c.target), "") << c.target;
      EXPECT_EQ(loadCfg().server, c.stored) << c.target;
    } else {
      EXPECT_EQ(errorOf("setServer", c.target), "Adresse muss mit http:// oder https:// beginnen");
      EXPECT_EQ(loadCfg().server, "vorher") << c.target;
    }
  }
}

TEST_F(ConsoleCfgTest, ActionsThatAreRefused) {
  EXPECT_EQ(hostAction("info", "egal"), "desktop");
  EXPECT_EQ(errorOf("open", "file:///etc/passwd"), "nur http(s)- und mailto-Links");
  EXPECT_EQ(errorOf("open", "javascript:alert(1)"), "nur http(s)- und mailto-Links");
  // A leading dash would let the host pass for a command-line option of the program it is handed
  // to.
  EXPECT_EQ(errorOf("ping", "-c1"), "ungültiger Hostname");
  EXPECT_EQ(errorOf("rdp", "srv /u:x"), "ungültiger Hostname");
  EXPECT_EQ(errorOf("Info", ""), "unbekannte Aktion");  // compared exactly
}

TEST(ConsoleHosts, Pattern) {
  // One letter plus 253 makes 254 characters, the longest host accepted; the case with "c"
  // appended has 255 and is refused.
  const std::string longest = "a" + std::string(253, 'b');
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"srv01", true},  {"10.0.0.1", true},  {"srv-1.firma.local", true},
      {"9", true},      {longest, true},     {longest + "c", false},
      {"-c1", false},   {".srv", false},     {"a b", false},
      {"::1", false},   {"srv:3389", false}, {"", false},
      {"srv\n", false}, {"sörver", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOK(c.host), c.ok) << c.host;
}

// A stand-in for a server on the local port: answers GET /api/meta with `meta` and takes a
// local shutdown, after which it no longer answers as ours.
class FakeLocal {
 public:
  // Port 0 lets the system pick a free port. The server is started here so that address() can name
  // the real one.
  explicit FakeLocal(std::string meta)
      : meta_(std::move(meta)),
        server_(
            [this](ResponseWriter& w, Request& r) {
              if (r.path() == "/api/meta") {
                w.write(stopped_ ? std::string("{}") : meta_);
              } else if (r.method() == "POST" && r.path() == "/api/local/shutdown") {
                shutdownBody = r.body();
                requestedWith = r.header("X-Requested-With");
                contentType = r.header("Content-Type");
                // Only an accepted shutdown changes the later answers to "{}"; after a 403 the
                // original meta keeps coming.
                stopped_ = answerOK;
                w.writeHeader(answerOK ? 200 : 403);
                w.write("{}");
              }
            },
            HttpServerOptions{.listen = "127.0.0.1:0"}) {
    server_.start();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Set this before the call under test; the strings below are read after it has returned.
  bool answerOK = true;
  std::string shutdownBody, requestedWith, contentType;

 private:
  std::string meta_;
  std::atomic<bool> stopped_{false};
  // Declared last, so it is destroyed first, while the members its handler uses still exist.
  HttpServer server_;
};

TEST(ConsoleLocal, RecognisesOurServer) {
  struct Case {
    std::string meta;
    bool ours;
    std::string build;
  };
  const Case cases[] = {
      {R"({"name":"Pelkar","build":"0123456789ab"})", true, "0123456789ab"},
      {R"({"name":"Pelkar","build":12})", true, ""},
      {R"({"NAME":"Pelkar"})", true, ""},
      {R"({"name":"Anderes","build":"x"})", false, ""},
      {R"(["Pelkar"])", false, ""},
      {"<html>", false, ""},
  };
  for (const Case& c : cases) {
    FakeLocal fake(c.meta);
    // The trailing slash must not spoil the request path; the check further down passes the
    // address without one.
    EXPECT_EQ(ourServerBuild(fake.address() + "/"), std::pair(c.ours, c.build)) << c.meta;
  }
  // Nothing listening.
  std::string gone;
  {
    FakeLocal fake("{}");
    gone = fake.address();
  }
  EXPECT_EQ(ourServerBuild(gone), std::pair(false, std::string()));
}

TEST(ConsoleLocal, ReplacesWithTheTokenOfTheDataDirectory) {
  TempDir tmp;
  setenv("DATA_DIR", tmp.path().c_str(), 1);
  {
    FakeLocal fake(R"({"name":"Pelkar","build":"alt"})");
    EXPECT_FALSE(replaceOldLocal(fake.address()));  // no token: nothing is asked
    EXPECT_EQ(fake.shutdownBody, "");
  }
  // The blank and the newline around the token must be gone in the body that is sent, which is
  // expected to hold just "geheim".
  writeFileAtomic(tmp.file(".local-token"), " geheim\n");
  {
    FakeLocal fake(R"({"name":"Pelkar","build":"alt"})");
    fake.answerOK = false;
    EXPECT_FALSE(replaceOldLocal(fake.address()));  // refused: the old one stays in use
  }
  FakeLocal fake(R"({"name":"Pelkar","build":"alt"})");
  EXPECT_TRUE(replaceOldLocal(fake.address()));
  EXPECT_EQ(parseJson(fake.shutdownBody), Json({{"token", "geheim"}}));
  EXPECT_EQ(fake.requestedWith, "Pelkar");
  EXPECT_EQ(fake.contentType, "application/json");
  unsetenv("DATA_DIR");
}

}  // namespace
}  // namespace pelkar

// The local instance: the token file, the build stamp and the local shutdown route.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "server/local_instance.h"
#include "server_support.h"

namespace pelkar::testing {
namespace {

TEST(LocalToken, EachStartWritesANewOwnerOnlyToken) {
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();  // creates the data directory
  const std::string first = writeLocalToken(dir.data());
  const std::string second = writeLocalToken(dir.data());
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(first, second);
  // The second write replaces the first, so a reader that kept the earlier token no longer holds
  // the current one.
  EXPECT_EQ(readLocalToken(dir.data()), second);
  struct stat st {};
  ASSERT_EQ(stat((dir.dataDir() + "/.local-token").c_str(), &st), 0);
  // The mask 0777 drops the file type bits of st_mode, leaving the permissions: 0600 is read and
  // write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory without a token file reads as an empty string, so callers must treat "" as "no
  // token".
  EXPECT_EQ(readLocalToken(DataDir(dir.dataDir() + "/fehlt", dir.data().keys())), "");
}

TEST(BuildStamp, IsTwelveHexDigitsOfTheExecutable) {
  const std::string stamp = buildStamp();
  EXPECT_EQ(stamp.size(), 12u);
  EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(buildStamp(), stamp);
}

TEST(LocalShutdown, OnlyTheRightTokenFromLoopbackStopsTheServer) {
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();
  app->localToken = writeLocalToken(dir.data());
  const std::string& t = app->localToken;
  std::string changed = t;
  // Picks a letter that differs from the one in place: an 'a' becomes 'b', anything else becomes
  // 'a'. The length stays 32 and a single character is wrong.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  struct Case {
    std::string remote;
    std::string body;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.20:40000", "{\"token\":\"" + t + "\"}", false},
      {"127.0.0.1:40000", "{\"token\":\"" + changed + "\"}", false},
      {"127.0.0.1:40000", "{\"token\":\"" + t + " \"}", false},
      {"127.0.0.1:40000", "{\"token\":\"\"}", false},
      {"127.0.0.1:40000", "kein JSON", false},
      {"[::ffff:10.0.0.1]:40000", "{\"token\":\"" + t + "\"}", false},
      {"127.8.9.1:40000", "{\"Token\":\"" + t + "\"}", true},
      {"[::1]:40000", "{\"token\":\"" + t + "\"}", true},
      {"[::ffff:127.0.0.1]:40000", "{\"token\":\"" + t + "\"}", true},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("POST", "/api/local/shutdown", {}, c.body, c.remote);
    ResponseRecorder w;
    hLocalShutdown(*app, w, r);
    EXPECT_EQ(w.code(), c.allowed ? 200 : 403) << c.remote << " " << c.body;
    EXPECT_EQ(w.body(), c.allowed ? "{\"ok\":true}\n"
                                  : "{\"error\":\"Keine Berechtigung für diese Aktion\"}\n");
  }
  // The stop follows the answer after a short delay.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !app->stopRequested() && std::chrono::steady_clock::now() < end;) {
    // Polls every 10 ms and leaves as soon as the flag is set, so the 60 seconds are spent only
    // when the stop fails to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(app->stopRequested());
}

TEST(LocalShutdown, AProcessWithoutTokenRefusesEveryone) {
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();
  // Nothing assigns localToken here, and the request sends an empty token. Two empty values must
  // not pass as a match.
  Request r = makeRequest("POST", "/api/local/shutdown", {}, "{\"token\":\"\"}");
  ResponseRecorder w;
  hLocalShutdown(*app, w, r);
  EXPECT_EQ(w.code(), 403);
  EXPECT_FALSE(app->stopRequested());
}

}  // namespace
}  // namespace pelkar::testing

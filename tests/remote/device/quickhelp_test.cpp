// The quick-help client's parts that need no gateway role: the host it shows, the code's
// groups, its page, and the registration's refusals from a scripted gateway answer
// (tests/support/rc_fake.py). The client itself runs against the gateway role in
// tests/e2e/quick_help_test.py.
#include "remote/device/quickhelp.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

TEST(QuickHelp, HostCodeAndPage) {
  const struct {
    const char* in;
    const char* host;
  } hosts[] = {
      {"https://gw.example:8190/x", "gw.example"},
      {"gw.example", "gw.example"},
      {"https://gw.example/pfad", "gw.example"},
      {"http://127.0.0.1:8443", "127.0.0.1"},
      {"https://:8190", ":8190"},  // a cut at the first character is no cut
  };
  for (const auto& h : hosts) EXPECT_EQ(quickHostFromURL(h.in), h.host) << h.in;
  EXPECT_EQ(quickCodeShown("482913"), "482 913");
  EXPECT_EQ(quickCodeShown("48291"), "48291");
  EXPECT_EQ(quickCodeShown("4829134"), "4829134");
  const std::string page = quickPageHTML("482913", "gw<x>");
  EXPECT_NE(page.find(">482 913<"), std::string::npos);
  EXPECT_NE(page.find("gültig, solange dieses Fenster geöffnet ist · gw&lt;x&gt;"),
            std::string::npos);
  EXPECT_NE(page.find("<title>TOLVI Schnellhilfe</title>"), std::string::npos);
  EXPECT_NE(page.find("Schnellhilfe beenden"), std::string::npos);
  EXPECT_NE(quickPageHTML("<b>", "h").find("&lt;b&gt;"), std::string::npos);
}

TEST(QuickHelp, RegistrationAnswers) {
  using nlohmann::json;
  const std::string pub(32, '\x07');
  const struct {
    json answer;
    const char* error;  // "" for success
  } rows[] = {
      {{{"status", 200}, {"body", {{"deviceId", "q-1"}, {"code", "482913"}, {"ttlMin", 30}}}}, ""},
      {{{"status", 200}, {"body", {{"deviceId", "q-1"}, {"code", ""}}}},
       "Antwort 200 des Fernwartungsservers"},
      {{{"status", 200}, {"body", {{"deviceId", "q-1"}, {"error", "kaputt"}}}}, "kaputt"},
      {{{"status", 429}, {"body", {{"error", "Zu viele Anmeldungen"}}}}, "Zu viele Anmeldungen"},
      {{{"status", 502}, {"body", "kein JSON-Objekt"}}, "Antwort 502 des Fernwartungsservers"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.dump());
    testing::TempDir dir;
    std::ofstream(dir.file("script.json")) << json{{"quick", {row.answer}}}.dump();
    testing::PythonPeer peer("rc_fake.py",
                             {"--record", dir.file("record"), "--script", dir.file("script.json")});
    agentOpts opts;
    opts.Hostname = "PC-EMPFANG";
    const std::string server = "http://127.0.0.1:" + std::to_string(peer.port());
    if (*row.error == '\0') {
      const quickStartResult r = quickRegister(server, opts, pub);
      EXPECT_EQ(r.DeviceID, "q-1");
      EXPECT_EQ(r.Code, "482913");
      EXPECT_EQ(r.TTLMin, 30);
      const std::vector<json> rec = testing::readJsonLines(dir.file("record"));
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0]["path"], "/api/quick");
      EXPECT_EQ(rec[0]["contentType"], "application/json");
      const json body = json::parse(base64Decode(rec[0]["body"].get<std::string>()).value());
      EXPECT_EQ(body["hostname"], "PC-EMPFANG");
      EXPECT_EQ(body["version"], "2.3.0");
      EXPECT_EQ(body["pubKey"], base64Encode(pub));
      EXPECT_TRUE(body["os"].get<std::string>().starts_with("Linux – "));
    } else {
      std::string why;
      try {
        quickRegister(server, opts, pub);
      } catch (const std::exception& e) {
        why = e.what();
      }
      EXPECT_EQ(why, row.error);
    }
  }
}

}  // namespace
}  // namespace pelkar

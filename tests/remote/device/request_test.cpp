// The session request as the device service hands it to the worker, and the gateway's
// WebSocket addresses.
#include "remote/device/request.h"

#include <gtest/gtest.h>

namespace pelkar {
namespace {

TEST(SessionRequest, ReadsWhatTheGatewaySendsAndWritesItBack) {
  const auto r = rcRequestFrom(
      R"({"t":"request","SID":"s1","tok":"geheim","tech":"Max","org":"Tolvi","ticket":"T-1",)"
      R"("reason":"Drucker","viewOnly":false,"record":true,"keepDays":30,"maxMin":60,)"
      R"("unattended":false,"clip":true,"files":true,"maxFileMB":25,"resume":false,)"
      R"("targetSession":3,"demoMon":2,"demo":true,"auto":"accept","server":null,"neu":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Sid, "s1");
  EXPECT_EQ(r->Tok, "geheim");
  EXPECT_TRUE(r->Record && r->Clip && r->Files && r->Demo);
  EXPECT_EQ(r->KeepDays, 30);
  EXPECT_EQ(r->MaxFileMB, 25);
  EXPECT_EQ(r->DemoMon, 2);
  EXPECT_EQ(r->Auto, "accept");
  EXPECT_EQ(rcRequestJson(*r),
            R"({"t":"request","sid":"s1","tok":"geheim","tech":"Max","org":"Tolvi",)"
            R"("ticket":"T-1","reason":"Drucker","viewOnly":false,"record":true,"keepDays":30,)"
            R"("maxMin":60,"unattended":false,"targetSession":3,"clip":true,"files":true,)"
            R"("maxFileMB":25,"resume":false,"demoMon":2,"demo":true,"auto":"accept"})");
  const auto back = rcRequestFrom(rcRequestJson(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(rcRequestJson(*back), rcRequestJson(*r));

  for (const char* bad : {"[]", "kein json", R"({"sid":5})", R"({"maxFileMB":1.5})",
                          R"({"demo":"ja"})", R"({"macShare":"x"})"}) {
    EXPECT_FALSE(rcRequestFrom(bad)) << bad;
  }
}

TEST(SessionRequest, WebSocketAddressOfAGatewayPath) {
  const struct {
    const char *server, *want;
  } cases[] = {
      {"https://gw.example:8443/", "wss://gw.example:8443/ws/session"},
      {"HTTPS://gw.example", "wss://gw.example/ws/session"},
      {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080/ws/session"},
      {"http://10.8.0.1/fw", "ws://10.8.0.1/fw/ws/session"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURL(c.server, "/ws/session"), c.want) << c.server;
}

}  // namespace
}  // namespace pelkar

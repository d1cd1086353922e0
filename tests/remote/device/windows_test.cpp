// The device windows' parts that need no window: escaping, the rights list and the helper's
// consent channel.
#include <gtest/gtest.h>

#include <thread>

#include "remote/device/windows.h"

namespace pelkar {
namespace {

TEST(DeviceWindows, EscapeAndPerms) {
  rfbPeer p;
  p.Ticket = R"(<a href="x">&'</a>)";
  const std::string consent = consentPageHTML(p);
  EXPECT_NE(consent.find("&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"), std::string::npos);
  EXPECT_EQ(consent.find("<a href"), std::string::npos);
  p.Ticket.clear();
  EXPECT_TRUE(extraPerms(p).empty());
  p.Files = true;
  p.MaxFileMB = -3;
  p.Clip = true;
  EXPECT_EQ(extraPerms(p),
            (std::vector<std::string>{
                "Zwischenablage (Text) in beide Richtungen",
                "Dateien an Ihr Gerät senden (bis 1 MB, Ordner Downloads/Fernwartung)",
                "Dateien an den Techniker nur, wenn Sie selbst eine auswählen"}));
  p.MaxFileMB = 25;
  EXPECT_NE(extraPerms(p)[1].find("(bis 25 MB"), std::string::npos);
}

TEST(DeviceWindows, HelperConsentChannel) {
  using namespace std::chrono_literals;
  helperState st;
  // An answer given while nobody asks waits for the next question; more are dropped.
  EXPECT_TRUE(st.offerConsent(true));
  EXPECT_FALSE(st.offerConsent(false));
  EXPECT_TRUE(askConsent(st, "Tom", "A"));
  EXPECT_FALSE(askConsent(st, "Tom", "A", 100ms));  // time-out
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    st.offerConsent(true);
  });
  EXPECT_TRUE(askConsent(st, "Tom", "A", 60s));
  later.join();
  std::thread quit([&] {
    std::this_thread::sleep_for(100ms);
    st.Quit();
  });
  const auto t = std::chrono::steady_clock::now();
  // The quit ends the wait: long before the two minutes asked.
  EXPECT_FALSE(askConsent(st, "Tom", "A", 120s));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 60s);
  quit.join();
  EXPECT_EQ(
      st.snapshotJSON(),
      R"({"code":"","keepDays":0,"maxMin":0,"message":"","purpose":"","record":false,"server":"","state":"connecting","tech":"","techOrg":"","viewOnly":false,"viewing":false})");
}

}  // namespace
}  // namespace pelkar

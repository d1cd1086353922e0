// The agent's records on the wire: what decoding refuses, what it keeps apart, and the key
// order and omissions of what the agent sends.
#include <gtest/gtest.h>

#include "agent/protocol.h"
#include "base/error.h"

namespace pelkar {
namespace {

reportReq report(std::string_view text) {
  return decodeReport(decodeJsonValue(text));
}

TEST(AgentProtocol, WrongKindsMakeTheBodyUnreadable) {
  for (const char* body : {
           R"({"cpu":"12"})",
           R"({"hostname":5})",
           R"({"disks":{}})",
           R"({"disks":[{"total":-1}]})",
           R"({"disks":[{"total":1.5}]})",
           R"({"disks":[{"free":"1"}]})",
           R"({"services":[{"name":true}]})",
           R"({"inventory":[]})",
           R"({"inventory":{"cores":2.5}})",
           R"({"inventory":{"software":[1]}})",
           R"({"inventory":{"printers":[{"shared":"ja"}]}})",
           R"({"inventory":{"events":[{"record":"7"}]}})",
           R"({"buffered":[{"t":1,"v":{"cpu":"x"}}]})",
           R"({"buffered":[{"t":1,"v":[]}]})",
           R"([])",
       }) {
    EXPECT_THROW(report(body), Error) << body;
  }
  EXPECT_THROW(decodeEnroll(decodeJsonValue(R"({"machine_id":1})")), Error);
}

TEST(AgentProtocol, DecodingIgnoresUnknownKeysAndKeepsAbsentApartFromEmpty) {
  const reportReq r = report(R"({"HostName":"PC-01","neu":{"x":1},"cpu":12.5,"mem":null,
      "disks":[{"mount":"C:","total":1000,"free":250,"pct":75}],
      "buffered":[{"t":100,"v":null},{"t":160,"v":{"cpu":1}}]})");
  EXPECT_EQ(r.hostname, "PC-01");
  EXPECT_EQ(r.cpu, 12.5);
  EXPECT_EQ(r.mem, 0);
  ASSERT_EQ(r.disks.size(), 1u);
  EXPECT_EQ(r.disks[0].total, 1000u);
  EXPECT_FALSE(r.services.has_value());
  EXPECT_FALSE(r.inventory.has_value());
  ASSERT_EQ(r.buffered.size(), 2u);
  EXPECT_FALSE(r.buffered[0].v.has_value());
  EXPECT_EQ(r.buffered[1].v->at("cpu"), 1);

  EXPECT_FALSE(report(R"({"services":null})").services.has_value());
  const reportReq empty = report(R"({"services":[],"inventory":{"printers":[]}})");
  ASSERT_TRUE(empty.services.has_value());
  EXPECT_TRUE(empty.services->empty());
  ASSERT_TRUE(empty.inventory->printers.has_value());
  EXPECT_FALSE(empty.inventory->media.has_value());
}

TEST(AgentProtocol, EncodingFollowsTheAgentsOrderAndOmissions) {
  reportReq r;
  r.hostname = "PC-01";
  r.version = "2.3.0";
  r.cpu = 12.25;
  r.disks = {{"C:", 512110190592u, 5, 73.3}};
  r.services = std::vector<Service>{{"Spooler", "", "Running"}};
  Inventory inv;
  inv.cores = 4;
  inv.software = {"Editor 1.0"};
  inv.printers = std::vector<PrinterInfo>{{.name = "Laser", .ip = "10.0.0.5", .isDefault = true}};
  inv.media = std::vector<MediaInfo>{};
  inv.events = std::vector<WinEvent>{{.event_id = 4625, .record = 9, .time = 0}};
  r.inventory = inv;
  r.buffered = {{100, SampleValues{{"cpu", 1.5}, {"disk:C:", 26.7}}}};
  EXPECT_EQ(
      encodeReport(r),
      R"({"hostname":"PC-01","os":"","ip":"","version":"2.3.0","cpu":12.25,"mem":0,)"
      R"("disks":[{"mount":"C:","total":512110190592,"free":5,"pct":73.3}],)"
      R"("services":[{"name":"Spooler","status":"Running"}],)"
      R"("inventory":{"cpu_model":"","cores":4,"ram_total":0,"software":["Editor 1.0"],)"
      R"("uptime":0,"domain":"","logged_in":"","model":"","make":"","serial":"","dns_name":"",)"
      R"("printers":[{"name":"Laser","ip":"10.0.0.5","default":true}],)"
      R"("events":[{"event_id":4625,"record":9}]},)"
      R"("buffered":[{"t":100,"v":{"cpu":1.5,"disk:C:":26.7}}]})");
  // Without inventory and buffered samples both keys are left out; services stay a list.
  EXPECT_EQ(encodeReport(reportReq{}),
            R"({"hostname":"","os":"","ip":"","version":"","cpu":0,"mem":0,"disks":[],)"
            R"("services":[]})");
  EXPECT_EQ(encodeEnroll({"k", "PC", "Win", "", "2.3.0"}),
            R"({"key":"k","hostname":"PC","os":"Win","machine_id":"","version":"2.3.0"})");
  // What the agent sends reads back the same.
  const reportReq back = report(encodeReport(r));
  EXPECT_EQ(back.disks[0].total, 512110190592u);
  EXPECT_EQ(back.inventory->printers->at(0).isDefault, true);
  EXPECT_EQ(back.inventory->events->at(0).event_id, 4625);
}

}  // namespace
}  // namespace pelkar

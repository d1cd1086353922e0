// Prepares the data directory of the report benchmark (bench/agent/run): one customer in
// automatic approval, N managed computers with a known device token each and a full
// performance history. Prints one line per computer: its id and its token.
//
//   agent_bench_prepare DATA-DIR COMPUTERS SAMPLES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/protocol.h"
#include "platform/keyprotect.h"
#include "store/ids.h"
#include "store/store.h"

using namespace pelkar;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Aufruf: %s DATENORDNER COMPUTER PROBEN\n", argv[0]);
    return 2;
  }
  const int computers = std::atoi(argv[2]);
  const int samples = std::atoi(argv[3]);
  auto store = OpenStore(DataDir(argv[1], MasterKeys::fromEnvironment()));
  const int64_t last = Time::now().sec - 60;
  std::string out;
  store->Write([&](Tx& tx) {
    tx.Settings()["agentApproval"] = "auto";
    Obj org;
    org.Class = "Organisation";
    org.P["displayName"] = "Lastkunde";
    const std::string orgID = tx.Add(std::move(org))->ID;
    for (int i = 0; i < computers; ++i) {
      Obj pc;
      pc.Class = "WindowsComputer";
      pc.P["displayName"] = "PC-" + std::to_string(i);
      pc.P["agentState"] = "managed";
      pc.P["machineId"] = "M-" + std::to_string(i);
      pc.Rel["org"] = {orgID};
      const std::string id = tx.Add(std::move(pc))->ID;
      const std::string token = randToken(32);
      tx.Secrets()["dev:" + id] = sha(token);
      Json list = Json::array();
      for (int s = 0; s < samples; ++s) {
        const double x = double((i + s) % 100);
        list.push_back(sampleJson(
            {last - int64_t(samples - 1 - s) * 60,
             SampleValues{
                 {"cpu", x}, {"mem", 50}, {"disk:C:", 40}, {"disk:D:", 60}, {"disk:E:", 80}}}));
      }
      tx.Perf()[id] = PerfList::fromJson(list);
      out += id + " " + token + "\n";
    }
  });
  store->Save();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

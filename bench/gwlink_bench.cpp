// 2,000 enrolled devices reconnecting to one gateway at once (challenge, signed "hello",
// "ready"), beside 2,000 bare WebSocket handshakes to the same gateway's agent route in the
// same run (upgrade and challenge only). Target: ratio <= 3.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "bench_support.h"
#include "remote/gateway/http.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

constexpr int kDevices = 2000;
constexpr int kThreads = 50;

struct Dev {
  std::string id;
  Ed25519Keys keys;
};

// Runs `one(i)` for i in 0..kDevices over kThreads threads; the links it returns stay open
// until all are done, so the devices are online together.
double atOnce(const std::function<std::unique_ptr<wsConn>(int)>& one, std::atomic<int>& failed) {
  std::vector<std::unique_ptr<wsConn>> open(kDevices);
  const double t = bench::bestSeconds(
      [&] {
        std::vector<std::thread> ts;
        for (int k = 0; k < kThreads; ++k) {
          ts.emplace_back([&, k] {
            for (int i = k; i < kDevices; i += kThreads) {
              try {
                open[i] = one(i);
              } catch (const std::exception&) {
                ++failed;
              }
            }
          });
        }
        for (std::thread& th : ts) th.join();
      },
      1);
  for (auto& c : open) {
    if (c) c->Close();
  }
  return t;
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const std::string dir = bench::scratchDir("gwlink");
  rgwEnv env;
  env.keys.machineFile = dir + "/machine.key";
  env.keys.userFile = dir + "/user.key";
  auto g = newRgw(dir + "/data", std::string(40, 's'), env);
  std::vector<Dev> devs(kDevices);
  const Time t0 = Time::fromUnix(1'750'000'000);
  for (int i = 0; i < kDevices; ++i) {
    devs[i].id = fmt::format("{:024x}", i);
    devs[i].keys = ed25519Generate();
    auto d = std::make_shared<rgwDevice>();
    d->ID = devs[i].id;
    d->Customer = fmt::format("kunde-{}", i % 40);
    d->Hostname = fmt::format("PC-{:05}", i);
    d->OS = "Windows 11 Pro";
    d->User = "MUSTER\\anna";
    d->Version = "2.3.0";
    d->PubKey = base64Encode(devs[i].keys.pub);
    d->Enrolled = d->LastSeen = t0;
    g->devices[d->ID] = d;
  }
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  // As the gateway's own listeners: no time-outs for the links, no cap on running requests.
  o.readTimeout = o.writeTimeout = o.idleTimeout = std::chrono::milliseconds(0);
  o.maxConnections = 0;
  HttpServer server(routes(*g), o);
  server.start();
  const std::string url = "ws://" + server.address() + "/ws/agent";
  auto dial = [&] {
    auto ws = wsDial(url, {}, std::nullopt, std::chrono::seconds(30));
    ws->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ws;
  };

  std::atomic<int> failed{0};
  const double bare = atOnce(
      [&](int) {
        auto ws = dial();
        ws->Read();  // the challenge
        return ws;
      },
      failed);
  std::atomic<int> notReady{0};
  const double link = atOnce(
      [&](int i) {
        auto ws = dial();
        const std::string nonce = parseJson(ws->Read().data).value("nonce", "");
        const std::string sig =
            ed25519Sign(devs[i].keys.priv, "tolvi-rc-agent|" + nonce + "|" + devs[i].id);
        ws->WriteText(toJson(Json{{"t", "hello"},
                                  {"deviceId", devs[i].id},
                                  {"sig", base64Encode(sig)},
                                  {"info", Json{{"hostname", devs[i].id}, {"lv", 0}}}}));
        if (ws->Read().data != R"({"t":"ready"})") ++notReady;
        return ws;
      },
      failed);
  server.shutdown(std::chrono::seconds(5));

  std::printf("gateway agent link benchmark: %d devices, %d at a time\n", kDevices, kThreads);
  std::printf("  bare handshakes (upgrade, challenge): %8.1f ms\n", bare * 1e3);
  std::printf("  reconnects (challenge, hello, ready): %8.1f ms (%d failed, %d not ready)\n",
              link * 1e3, failed.load(), notReady.load());
  std::printf("  ratio %.2f (target <= 3)\n", link / bare);
  g.reset();
  std::filesystem::remove_all(dir);
  return failed.load() || notReady.load() ? 1 : 0;
}

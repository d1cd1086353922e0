// 1,000 key frames of 200 KB from a fake worker through the gateway's worker and viewer hubs
// to a viewer over loopback, with the session recorded, beside the same bytes over one plain
// WebSocket pair in the same run. Both keep at most three frames in flight, so no frame is
// skipped for a full viewer queue. Target: ratio <= 2. Then, as this build has no tests, the
// viewer's "testperm" must not reach the worker although TOLVI_RC_TEST is "1".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "bench_support.h"
#include "remote/common/frame.h"
#include "remote/gateway/http.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

constexpr int kFrames = 1000;
constexpr size_t kFrameBytes = 200 * 1024;
constexpr int kInFlight = 3;  // what the viewer queue holds

// Sends kFrames frames on `out` while a reader counts those arriving on `in`. The sender
// sleeps while three frames are in flight: a sender that spun would take from the hub's
// threads the processors they wait for on a busy machine, and the more so the longer a
// frame takes, which only the hub pays.
void pump(wsConn& out, wsConn& in, const std::string& frame) {
  std::mutex mu;
  std::condition_variable arrived;
  int got = 0;  // under mu
  std::thread reader([&] {
    for (int n = 0; n < kFrames;) {
      if (in.Read().op != kWsBinary) continue;
      ++n;
      {
        std::lock_guard lock(mu);
        got = n;
      }
      arrived.notify_one();
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    {
      std::unique_lock lock(mu);
      arrived.wait(lock, [&] { return i - got < kInFlight; });
    }
    out.WriteBinary(frame);
  }
  reader.join();
}

// The processor time of the whole process so far (every thread, user and system).
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const std::string dir = bench::scratchDir("gwhubs");
  rgwEnv env;
  env.keys.machineFile = dir + "/machine.key";
  env.keys.userFile = dir + "/user.key";
  auto g = newRgw(dir + "/data", std::string(40, 's'), env);
  auto s = std::make_shared<rgwSession>();
  s->ID = "bench";
  s->Device = "dev1";
  s->Tech = "max";
  s->State = "pending";
  s->Created = Time::now();
  s->MaxMin = 120;
  s->Record = true;
  s->KeepDays = 1;
  s->agentTok = std::string(32, 't');
  s->viewerCtl = std::make_shared<rgwQueue>(64);
  s->viewerOut = std::make_shared<rgwFrameQueue>(3);
  g->sessions[s->ID] = s;

  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  o.readTimeout = o.writeTimeout = o.idleTimeout = std::chrono::milliseconds(0);
  HttpServer server(routes(*g), o);
  server.start();
  // The reference: one plain pair whose server side only reads.
  std::unique_ptr<wsConn> plainServer;
  std::atomic<bool> plainReady{false}, plainDone{false};
  HttpServer plain(
      [&](ResponseWriter& w, Request& r) {
        plainServer = wsAccept(w, r);
        plainReady = true;
        while (!plainDone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      },
      o);
  plain.start();

  std::string frame;
  appendKeyFrameHeader(frame, 1920, 1080);
  frame.resize(kFrameBytes, 'j');
  const auto dial = [](const std::string& url) {
    return wsDial(url, {}, std::nullopt, std::chrono::seconds(10));
  };

  auto worker = dial("ws://" + server.address() + "/ws/session?sid=bench&tok=" + s->agentTok);
  worker->WriteText(R"({"t":"consent","allow":true,"by":"bench"})");
  while (true) {
    std::lock_guard lock(g->mu);
    if (s->State == "active" && s->rec) break;
  }
  const std::string vt = g->api.tokenMake(
      Json{{"k", "view"}, {"sid", "bench"}, {"sub", "max"}, {"exp", Time::now().sec + 600}});
  auto viewer = dial("ws://" + server.address() + "/ws/viewer?sid=bench&vt=" + vt);
  // The viewer's attach asks for a key frame; drain the worker's link in the background.
  std::atomic<bool> permSeen{false};
  std::thread drain([&] {
    try {
      for (;;) {
        if (worker->Read().data.find(R"("t":"perm")") != std::string::npos) permSeen = true;
      }
    } catch (const std::exception&) {
    }
  });

  auto client = dial("ws://" + plain.address() + "/");
  while (!plainReady) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Processor time beside the wall clock: on a machine whose processors are all busy the
  // ratio follows what each side needs of them, not the hand-overs between its threads.
  const double c0 = cpuSeconds();
  const double ref = bench::bestSeconds([&] { pump(*client, *plainServer, frame); }, 2);
  const double c1 = cpuSeconds();
  const double hub = bench::bestSeconds([&] { pump(*worker, *viewer, frame); }, 2);
  const double c2 = cpuSeconds();
  // A build without the tests ignores the viewer's test switch whatever the environment says.
  setenv("TOLVI_RC_TEST", "1", 1);
  viewer->WriteText(R"({"t":"testperm","perm":"control","on":false})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t recBytes = 0;
  {
    std::lock_guard lock(g->mu);
    recBytes = s->RecBytes;
  }
  std::printf(
      "gwhubs: %d Schlüsselbilder à 200 KB, Hub mit Aufzeichnung %.3f s, direktes Paar "
      "%.3f s, Verhältnis %.2f (Ziel <= 2), aufgezeichnet %lld Byte\n",
      kFrames, hub, ref, hub / ref, static_cast<long long>(recBytes));
  std::printf("gwhubs: Prozessorzeit je Lauf: Hub mit Aufzeichnung %.3f s, direktes Paar %.3f s\n",
              (c2 - c1) / 2, (c1 - c0) / 2);
  worker->Close();
  viewer->Close();
  client->Close();
  drain.join();
  plainDone = true;
  server.shutdown(std::chrono::seconds(2));
  plain.shutdown(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
  std::printf("gwhubs: \"testperm\" mit TOLVI_RC_TEST=1 %s\n",
              permSeen ? "befolgt (Fehler)" : "ignoriert");
  return recBytes > 0 && !permSeen ? 0 : 1;
}

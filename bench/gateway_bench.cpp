// The gateway's two hot paths beside their floors in the same run: saving "state.json" of
// 2,000 devices and 5,000 ended sessions with 50 chat lines each, beside writeFileAtomic of
// the same bytes (target <= 2; the ended sessions' text is kept from the save before, so the
// first text, which encodes them all, is shown beside it); and the signed-request check,
// beside a bare HMAC-SHA256 of its canonical text (target <= 3).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <unistd.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/signed_request.h"
#include "bench_support.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

constexpr int kDevices = 2000;
constexpr int kSessions = 5000;
constexpr int kChat = 50;
constexpr int kRequests = 20000;

void fill(rgw& g) {
  const Time t0 = Time::fromUnix(1'750'000'000, 123'456'000);
  for (int i = 0; i < kDevices; ++i) {
    auto d = std::make_shared<rgwDevice>();
    d->ID = fmt::format("{:024x}", i);
    d->Customer = fmt::format("kunde-{}", i % 40);
    d->Hostname = fmt::format("PC-{:05}", i);
    d->OS = "Windows – PC";
    d->User = "MUSTER\\anna";
    d->Version = "2.3.0";
    d->PubKey = std::string(44, 'K');
    d->Enrolled = d->LastSeen = t0;
    g.devices[d->ID] = d;
  }
  for (int i = 0; i < kSessions; ++i) {
    auto s = std::make_shared<rgwSession>();
    s->ID = fmt::format("sitzung-{:08}", i);
    s->Device = fmt::format("{:024x}", i % kDevices);
    s->DeviceName = "PC";
    s->Customer = "kunde";
    s->Tech = "t.techniker";
    s->TechName = "Tina Techniker";
    s->Ticket = fmt::format("Ticket #{} <Drucker> & Netz", i);
    s->State = "ended";
    s->Result = "beendet";
    s->Created = s->Started = s->Ended = t0;
    for (int c = 0; c < kChat; ++c) {
      s->Chat.push_back({"techniker", fmt::format("Zeile {} – bitte einmal neu starten", c), t0});
    }
    g.sessions[s->ID] = s;
  }
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("gw-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  rgwEnv env;
  env.keys.machineFile = (dir / "machine.key").string();
  env.keys.userFile = (dir / "user.key").string();
  auto g = newRgw((dir / "data").string(), std::string(40, 's'), env);
  fill(*g);
  // The first text encodes every record; the saves after it reuse the kept text of the
  // ended sessions, as the saves of a running gateway do.
  std::string bytes;
  const double first = bench::bestSeconds(
      [&] {
        std::lock_guard lock(g->mu);
        bytes = g->stateJsonLocked();
      },
      1);
  const std::string refPath = (dir / "ref.json").string();
  const double save = bench::bestSeconds(
      [&] {
        std::lock_guard lock(g->mu);
        g->saveLocked();
      },
      5);
  const double write = bench::bestSeconds([&] { writeFileAtomic(refPath, bytes, 0600); }, 5);

  SignedApi api(std::string(40, 's'), 1u << 20);
  const std::string body(200, 'b');
  const std::string ts = std::to_string(Time::now().sec);
  std::vector<std::string> nonces, sigs;
  for (int i = 0; i < kRequests; ++i) {
    nonces.push_back(fmt::format("nonce-{:016}", i));
    sigs.push_back(hexEncode(
        api.mac(signedCanonical(ts, nonces.back(), "POST", "/api/session", bodyDigestHex(body)))));
  }
  int passed = 0;
  const double check = bench::bestSeconds(
      [&] {
        SignedApi fresh(std::string(40, 's'), 1u << 20);
        const Time now = Time::now();
        for (int i = 0; i < kRequests; ++i) {
          passed += fresh.requestOK(ts, nonces[i], "POST", "/api/session", body, sigs[i], now);
        }
      },
      3);
  const std::string canon =
      signedCanonical(ts, nonces[0], "POST", "/api/session", bodyDigestHex(body));
  size_t sink = 0;
  const double hmac = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kRequests; ++i)
          sink += size_t(hmacSha256(std::string(40, 's'), canon)[0]);
      },
      3);

  std::printf("gateway benchmark: state of %d devices, %d sessions x %d chat lines (%.1f MB)\n",
              kDevices, kSessions, kChat, double(bytes.size()) / 1e6);
  std::printf("  first text, every record encoded: %6.1f ms\n", first * 1e3);
  std::printf("  saveLocked:                      %8.1f ms\n", save * 1e3);
  std::printf("  writeFileAtomic of the same bytes: %6.1f ms\n", write * 1e3);
  std::printf("  ratio %.2f (target <= 2)\n", save / write);
  std::printf("  signedOK, %d requests:        %8.1f ms (%d passed)\n", kRequests, check * 1e3,
              passed / 3);
  std::printf("  bare HMAC-SHA256 of the text:    %8.1f ms (%zu)\n", hmac * 1e3, sink % 2);
  std::printf("  ratio %.2f (target <= 3)\n", check / hmac);
  std::filesystem::remove_all(dir);
  return 0;
}

// The start of the real server up to its first answer on /healthz, on an empty data
// directory (which the start seeds completely) beside the same on an already seeded one
// (where seeding finds everything present). Each figure is the median of several runs; the
// ratio shows what a first start costs over a start that finds its data in place. Beside it,
// the seeding transaction alone in this process, on an empty and on a seeded store, shows
// how much of that difference is the seeding's own. The same again in demo mode, where the
// first start also hashes the demo password and makes the whole demo data set.
//
// The executable is the `pelkar` beside this program (or $PELKAR_BIN); every run has its own
// master-key files in the temp folder, which lies in /dev/shm where there is one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/module.h"
#include "auth/password.h"
#include "base/tables.h"
#include "compliance/module.h"
#include "demo/seed_demo.h"
#include "model/module.h"
#include "seed/nav.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 9;

std::string pelkarBin() {
  if (const char* b = std::getenv("PELKAR_BIN")) return b;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "pelkar").string();
}

// One GET over a fresh connection; the status code, or 0 when nothing answered.
int healthz(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf - 1);
      if (n > 12) {
        buf[n] = 0;
        status = std::atoi(buf + 9);  // "HTTP/1.1 200"
      }
    }
  }
  close(fd);
  return status;
}

// Starts the server on `dataDir`, waits for its first 200 on /healthz, stops it and
// returns the seconds from the start of the process to that answer.
double startToHealthz(const std::string& bin, const std::string& dataDir, bool demo = false) {
  int err[2];
  if (pipe(err) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> args{bin, "server", "--listen", "127.0.0.1:0", "--data", dataDir};
  if (demo) args.push_back("--demo");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("kann " + bin + " nicht starten");
  }
  posix_spawn_file_actions_destroy(&fa);
  close(err[1]);

  // "Pelkar 2.3.0 läuft auf 127.0.0.1:PORT (Daten: …)"
  std::string log;
  const std::string marker = " läuft auf 127.0.0.1:";
  char buf[4096];
  while (log.find(" (Daten: ") == std::string::npos) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("Server startet nicht:\n" + log);
    log.append(buf, size_t(n));
  }
  const int port = std::atoi(log.c_str() + log.find(marker) + marker.size());
  int status = 0;
  for (int i = 0; i < 20000 && status != 200; ++i) {
    status = healthz(port);
    if (status != 200) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  kill(pid, SIGTERM);
  // The server writes its log until it ends; keep the pipe drained.
  while (read(err[0], buf, sizeof buf) > 0) {
  }
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (status != 200) throw std::runtime_error("/healthz antwortet nicht:\n" + log);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds of one seeding transaction on the store at `dir` (opened before the clock starts).
double seedingAlone(const std::string& dir) {
  auto store = pelkar::OpenStore(pelkar::DataDir(dir, pelkar::MasterKeys::fromEnvironment()));
  const auto t0 = Clock::now();
  store->Write([](pelkar::Tx& tx) {
    pelkar::seedDefaultsTx(tx, pelkar::defaultNav(), pelkar::defaultObjects());
  });
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  store->Save();
  return took;
}

// Seconds of the demo password's hash and of the demo's seeding transaction alone, on a store
// that has the defaults, over an App with the modules the seeding drives.
struct DemoTimes {
  double hash, seeding;
};
DemoTimes demoSeedingAlone(const std::string& dir, pelkar::Modules modules) {
  auto store = pelkar::OpenStore(pelkar::DataDir(dir, pelkar::MasterKeys::fromEnvironment()));
  store->Write([](pelkar::Tx& tx) {
    pelkar::seedDefaultsTx(tx, pelkar::defaultNav(), pelkar::defaultObjects());
  });
  pelkar::App app(std::move(store), modules);
  const auto t0 = Clock::now();
  const std::string hash = pelkar::hashPassword(pelkar::demoPassword());
  const auto t1 = Clock::now();
  pelkar::DemoRandom rnd(1);
  const pelkar::Time now = pelkar::Time::now();
  app.store().Write([&](pelkar::Tx& tx) { pelkar::seedDemoTx(app, tx, hash, now, rnd); });
  return {std::chrono::duration<double>(t1 - t0).count(),
          std::chrono::duration<double>(Clock::now() - t1).count()};
}

}  // namespace

int main() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path root = base / ("pelkar-seed-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  setenv("PELKAR_MACHINE_KEY_FILE", (root / "machine-key").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root / "user-key").c_str(), 1);
  const std::string bin = pelkarBin();
  int rc = 0;
  try {
    const std::string seeded = (root / "seeded").string();
    startToHealthz(bin, seeded);  // seeds it, and warms the page cache for the executable
    std::vector<double> empty, again;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path fresh = root / ("empty-" + std::to_string(i));
      empty.push_back(startToHealthz(bin, fresh.string()));
      fs::remove_all(fresh);
      again.push_back(startToHealthz(bin, seeded));
    }
    const double e = median(empty), s = median(again);
    std::printf("seed: start to first /healthz answer, median of %d runs\n", kRuns);
    std::printf("  empty data directory   %8.2f ms\n", e * 1e3);
    std::printf("  seeded data directory  %8.2f ms\n", s * 1e3);
    std::printf("  ratio empty/seeded     %8.2f\n", e / s);

    const std::string demoSeeded = (root / "demo-seeded").string();
    startToHealthz(bin, demoSeeded, true);
    std::vector<double> demoEmpty, demoAgain;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path fresh = root / ("demo-empty-" + std::to_string(i));
      demoEmpty.push_back(startToHealthz(bin, fresh.string(), true));
      fs::remove_all(fresh);
      demoAgain.push_back(startToHealthz(bin, demoSeeded, true));
    }
    const double de = median(demoEmpty), ds = median(demoAgain);
    std::printf(
        "seed: --demo, start to first /healthz answer, median of %d runs (goal: ratio <= 4)\n",
        kRuns);
    std::printf("  empty data directory   %8.2f ms\n", de * 1e3);
    std::printf("  seeded data directory  %8.2f ms\n", ds * 1e3);
    std::printf("  ratio empty/seeded     %8.2f\n", de / ds);

    static const pelkar::Module* const kModules[] = {
        &pelkar::modelModule(), &pelkar::serverModule(), &pelkar::complianceModule(),
        &pelkar::agentModule()};
    pelkar::initTables(kModules);
    std::vector<double> txEmpty, txSeeded;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path fresh = root / ("tx-" + std::to_string(i));
      txEmpty.push_back(seedingAlone(fresh.string()));
      txSeeded.push_back(seedingAlone(fresh.string()));
      fs::remove_all(fresh);
    }
    std::printf("seed: the seeding transaction alone, median of %d runs\n", kRuns);
    std::printf("  empty store            %8.3f ms\n", median(txEmpty) * 1e3);
    std::printf("  seeded store           %8.3f ms\n", median(txSeeded) * 1e3);
    std::vector<double> hashes, txDemo;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path fresh = root / ("demo-tx-" + std::to_string(i));
      const DemoTimes t = demoSeedingAlone(fresh.string(), kModules);
      hashes.push_back(t.hash);
      txDemo.push_back(t.seeding);
      fs::remove_all(fresh);
    }
    std::printf("  demo password hash     %8.3f ms\n", median(hashes) * 1e3);
    std::printf("  demo data transaction  %8.3f ms\n", median(txDemo) * 1e3);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
    rc = 1;
  }
  fs::remove_all(root);
  return rc;
}

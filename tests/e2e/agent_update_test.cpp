// The device's update check against the real gateway role: programs signed with the
// update-signing tool, served by `pelkar fernwartung-gateway` (over its own TLS with the
// authority pinned where it matters), the download started as the update helper, and the move
// of the device's trust to a new key that the old one signed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/http_exchange.h"
#include "base/text.h"
#include "platform/keyprotect.h"
#include "remote/device/config.h"
#include "remote/device/update.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

using namespace std::chrono_literals;

const char* const kGatewaySecret =
    "RC_GW_SECRET=geheim-update-rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";

std::string fileText(const std::string& path) {
  try {
    return readFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

// `pelkar fernwartung-gateway` on a free loopback port over its own data folder; stopped
// (SIGTERM, then SIGKILL) with the object.
class GatewayProcess {
 public:
  GatewayProcess(const PelkarEnv& env, const std::string& name,
                 const std::vector<std::string>& extra) {
    const std::string log = env.root() + "/" + name + ".out";
    std::vector<std::string> args = {
        std::getenv("PELKAR_BIN"), "fernwartung-gateway", "--listen", "127.0.0.1:0", "--data",
        env.root() + "/" + name};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> vars;
    for (const std::string& v : env.environment()) {
      if (!v.starts_with("RC_GW_")) vars.push_back(v);
    }
    vars.emplace_back(kGatewaySecret);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& v : vars) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("gateway not started");

    const std::string marker = "Fernwartungs-Gateway hört auf ";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      const std::string out = fileText(log);
      if (const size_t at = out.find(marker); at != std::string::npos) {
        const size_t from = at + marker.size();
        address = out.substr(from, out.find(' ', from) - from);
        const std::string fpMark = "CA-Fingerabdruck (SHA-256) für Agent und Installationsskript: ";
        if (const size_t f = out.find(fpMark); f != std::string::npos) {
          fp = out.substr(f + fpMark.size(), 64);
        }
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    stop();
    throw std::runtime_error("gateway did not start:\n" + fileText(log));
  }
  ~GatewayProcess() { stop(); }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  std::string address;  // "127.0.0.1:PORT"
  std::string fp;       // its own authority's fingerprint with --tls auto

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         ::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

// A "program" of 1.5 MiB that, started as the update helper, writes the words it was started
// with into `record`; `build` makes its bytes (and so its hash) differ.
std::string helperProgram(const std::string& record, const std::string& build) {
  std::string s = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + ".tmp' && mv '" +
                  record + ".tmp' '" + record + "'\nexit 0\n# " + build + " ";
  s.append(1536 * 1024, 'x');
  return s + "\n";
}

std::string writeProgram(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(dirName(path));
  writeFileAtomic(path, content, 0755);
  return path;
}

// The signing key of `folder` made with the tool; its public key.
std::string makeSigningKey(const PelkarEnv& env, const std::string& folder) {
  const CommandResult r = env.run({"update-schluessel", "--schluessel-ordner", folder});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return std::string(trimSpace(fileText(folder + "/update-signing.pub")));
}

void signProgram(const PelkarEnv& env, const std::string& keys, const std::string& program,
                 const std::string& version = "2.3.0") {
  const CommandResult r = env.run(
      {"update-signieren", "--schluessel-ordner", keys, "--datei", program, "--version", version});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

struct LogLines {
  std::vector<std::string> lines;
  deviceLog fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// A record as enrolment leaves it, trusting `updateKey`.
agentCfg record(const std::string& server, const std::string& updateKey,
                const std::string& pin = "") {
  return agentCfg{.Server = server,
                  .DeviceID = "dev-1",
                  .Customer = "c1",
                  .Key = "AAAA",
                  .UpdateKey = updateKey,
                  .Pin = pin};
}

std::string waitForFile(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(path)) return fileText(path);
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DeviceUpdate, PinnedCheckHandsARebuildToTheHelperAndRefusesWhatTheKeyDidNotSign) {
  // The helper must start as the plain detached program, not as a systemd unit.
  ::unsetenv("INVOCATION_ID");
  PelkarEnv env;
  const std::string keys = env.root() + "/schluessel";
  const std::string pub = makeSigningKey(env, keys);
  const std::string helperRecord = env.root() + "/helper.txt";
  const std::string program =
      writeProgram(env.root() + "/dist/Pelkar.exe", helperProgram(helperRecord, "neu"));
  signProgram(env, keys, program);
  const std::string sha = sha256FileHex(program);
  GatewayProcess gw(env, "gw", {"--tls", "auto", "--agent-exe", program, "--update-pub", pub});
  ASSERT_EQ(gw.fp.size(), 64u);
  const std::string server = "https://" + gw.address;

  agentOpts opts;
  opts.Dir = env.root() + "/geraet";
  const std::string installed =
      writeProgram(env.root() + "/installiert/pelkar", helperProgram(helperRecord, "alt"));
  const agentUpdateHooks asInstalled{.self = installed};

  {
    // Without a key of its own the device asks nobody: not even a connection is made.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    agentCfg keyless = record("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "");
    LogLines log;
    EXPECT_FALSE(agentUpdateCheck(opts, keyless, log.fn(), asInstalled));
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the keyless device connected";
    ::close(s);
    EXPECT_TRUE(log.lines.empty());
  }

  const struct {
    const char* what;
    agentCfg cfg;
    agentUpdateHooks hooks;
    std::vector<std::string> lines;
  } quiet[] = {
      {"a gateway under another authority",
       record(server, pub, std::string(64, '0')),
       asInstalled,
       {}},
      {"the program already current", record(server, pub, gw.fp), {.self = program}, {}},
      {"a manifest the trusted key did not sign",
       record(server, base64Encode(ed25519Generate().pub), gw.fp),
       asInstalled,
       {"Aktualisierung abgelehnt: Signatur des Manifests ungültig"}},
  };
  for (const auto& c : quiet) {
    agentCfg cfg = c.cfg;
    LogLines log;
    EXPECT_FALSE(agentUpdateCheck(opts, cfg, log.fn(), c.hooks)) << c.what;
    EXPECT_EQ(log.lines, c.lines) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(opts.Dir + "/update/Pelkar.new.exe"));

  // A rebuild of the same version with another hash is fetched, checked and started.
  agentCfg cfg = record(server, pub, gw.fp);
  LogLines log;
  ASSERT_TRUE(agentUpdateCheck(opts, cfg, log.fn(), asInstalled));
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"Aktualisierung auf Version 2.3.0 geprüft (SHA-256 " +
                                     sha.substr(0, 12) + ") – wird eingespielt"});
  const std::string downloaded = opts.Dir + "/update/Pelkar.new.exe";
  EXPECT_EQ(modeOf(opts.Dir + "/update"), 0700u);
  EXPECT_EQ(modeOf(downloaded), 0700u);
  EXPECT_EQ(sha256FileHex(downloaded), sha);
  EXPECT_EQ(waitForFile(helperRecord), downloaded + "\nfernwartung-agent\napply-update\n--dir\n" +
                                           opts.Dir + "\n" + installed + "\n");

  // Signed again as an older version: refused, whatever the key says.
  signProgram(env, keys, program, "2.2.9");
  LogLines older;
  EXPECT_FALSE(agentUpdateCheck(opts, cfg, older.fn(), asInstalled));
  EXPECT_EQ(older.lines, std::vector<std::string>{"Aktualisierung abgelehnt: Version 2.2.9 ist "
                                                  "älter als die installierte 2.3.0 (kein "
                                                  "Zurückstufen)"});
}

TEST(DeviceUpdate, GatewayInOtherHandsGetsNoFurtherThanTheSignedBytes) {
  PelkarEnv env;
  const std::string keys = env.root() + "/schluessel";
  const std::string pub = makeSigningKey(env, keys);
  const std::string program =
      writeProgram(env.root() + "/dist/Pelkar.exe", helperProgram(env.root() + "/h", "neu"));
  signProgram(env, keys, program);
  GatewayProcess gw(env, "gw", {"--agent-exe", program, "--update-pub", pub});

  // Between device and gateway a proxy that changes the gateway's answers, as a gateway in
  // other hands might.
  enum class change { longerProgram, paddedManifest };
  std::atomic<change> mode{change::longerProgram};
  HttpSession upstream;
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  HttpServer proxy(
      [&](ResponseWriter& w, Request& r) {
        HttpExchange ex;
        ex.url = "http://" + gw.address + r.path();
        ex.timeout = 60s;
        pelkar::HttpReply got = upstream.exchange(ex);
        if (mode == change::longerProgram && r.path() == "/download/agent.exe") got.body += "x";
        // Still the signed manifest, but past what a device reads of one.
        if (mode == change::paddedManifest && r.path() == "/download/manifest") {
          got.body.insert(0, 64 * 1024, ' ');
        }
        w.writeHeader(got.status);
        w.write(got.body);
      },
      o);
  proxy.start();

  const struct {
    change mode;
    std::vector<std::string> lines;
  } cases[] = {
      {change::longerProgram,
       {"Aktualisierung verworfen: Prüfsumme der Datei stimmt nicht zum signierten Manifest"}},
      {change::paddedManifest, {}},
  };
  for (const auto& c : cases) {
    mode = c.mode;
    agentOpts opts;
    opts.Dir = env.root() + "/geraet";
    agentCfg cfg = record("http://" + proxy.address(), pub);
    LogLines log;
    bool started = false;
    const agentUpdateHooks hooks{.startHelper = [&](const agentOpts&, const std::string&,
                                                    const std::string&) { started = true; },
                                 .self = writeProgram(env.root() + "/installiert/pelkar", "alt")};
    EXPECT_FALSE(agentUpdateCheck(opts, cfg, log.fn(), hooks));
    EXPECT_EQ(log.lines, c.lines);
    EXPECT_FALSE(started);
    EXPECT_FALSE(std::filesystem::exists(opts.Dir + "/update/Pelkar.new.exe"));
  }
  proxy.shutdown(1s);
}

TEST(DeviceUpdate, RotationFromTheToolMovesTheTrustOnlyOfDevicesThatHeldTheOldKey) {
  PelkarEnv env;
  env.useKeysHere();
  // The earlier gateway's key, protected for this machine as that installation kept it.
  const Ed25519Keys old = ed25519Generate();
  const std::string oldPub = base64Encode(old.pub);
  std::filesystem::create_directories(env.root() + "/alt");
  writeFileAtomic(env.root() + "/alt/.update-key",
                  keyProtect(MasterKeys::fromEnvironment(), old.priv), 0600);
  const std::string keys = env.root() + "/schluessel";
  const std::string pub = makeSigningKey(env, keys);
  const std::string program =
      writeProgram(env.root() + "/dist/Pelkar.exe", helperProgram(env.root() + "/h", "neu"));
  signProgram(env, keys, program);
  const CommandResult rot =
      env.run({"update-rotation", "--alt-schluessel", env.root() + "/alt", "--neu-pub",
               keys + "/update-signing.pub", "--out", env.root() + "/dist/rotation.json"});
  ASSERT_EQ(rot.exitCode, 0) << rot.err;
  GatewayProcess gw(env, "gw", {"--agent-exe", program, "--update-pub", pub});
  const std::string server = "http://" + gw.address;

  std::vector<std::string> handed;
  const agentUpdateHooks hooks{.startHelper = [&](const agentOpts&, const std::string& d,
                                                  const std::string&) { handed.push_back(d); },
                               .self = writeProgram(env.root() + "/installiert/pelkar", "alt")};
  const std::string moved =
      "Aktualisierungsschlüssel gewechselt (Rotation, vom bisherigen Schlüssel bestätigt)";

  agentOpts opts;
  opts.Dir = env.root() + "/geraet";
  agentCfg cfg = record(server, oldPub);
  opts.save(cfg);
  LogLines log;
  ASSERT_TRUE(agentUpdateCheck(opts, cfg, log.fn(), hooks));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], moved);
  EXPECT_TRUE(log.lines[1].starts_with("Aktualisierung auf Version 2.3.0 geprüft"));
  const agentCfg saved = opts.load();
  EXPECT_EQ(saved.UpdateKey, pub);
  EXPECT_EQ(saved.DeviceID, "dev-1");
  EXPECT_EQ(cfg.UpdateKey, pub);

  // A record that cannot be written: the process trusts the new key anyway, says so once, and
  // its next check goes on without another rotation.
  agentOpts broken;
  broken.Dir = env.root() + "/kaputt";
  std::filesystem::create_directories(broken.Dir + "/agent.json");
  agentCfg inMemory = record(server, oldPub);
  LogLines failed;
  EXPECT_FALSE(agentUpdateCheck(broken, inMemory, failed.fn(), hooks));
  ASSERT_EQ(failed.lines.size(), 1u);
  EXPECT_TRUE(failed.lines[0].starts_with(
      "Neuer Aktualisierungsschlüssel konnte nicht gespeichert werden: "))
      << failed.lines[0];
  EXPECT_EQ(inMemory.UpdateKey, pub);
  LogLines next;
  EXPECT_TRUE(agentUpdateCheck(broken, inMemory, next.fn(), hooks));
  ASSERT_EQ(next.lines.size(), 1u);
  EXPECT_NE(next.lines[0], moved);

  // A device that trusted some third key ignores the rotation and refuses the new signature.
  agentOpts other;
  other.Dir = env.root() + "/fremd";
  const std::string third = base64Encode(ed25519Generate().pub);
  agentCfg foreign = record(server, third);
  other.save(foreign);
  LogLines refused;
  EXPECT_FALSE(agentUpdateCheck(other, foreign, refused.fn(), hooks));
  EXPECT_EQ(refused.lines,
            std::vector<std::string>{"Aktualisierung abgelehnt: Signatur des Manifests ungültig"});
  EXPECT_EQ(other.load().UpdateKey, third);
  EXPECT_EQ(handed.size(), 2u);
}

}  // namespace
}  // namespace pelkar::testing

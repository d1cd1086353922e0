// The website certificate checks against a real TLS peer on loopback (openssl s_server with
// certificates made by python3-cryptography), the reading of the "websites" text, the
// simulation and the 12-hour rule of a pass. No address but 127.0.0.1 is dialled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../server/server_support.h"
#include "base/fs.h"
#include "base/text.h"
#include "msp/certificates.h"
#include "msp/module.h"
#include "support/run_tool.h"

// Runs checkCert against sockets the tests open themselves: TlsPeer starts a child server and
// learns its port from the log, while LoopbackSocket supplies a port that refuses or stays silent.
// The plain helpers for host lists, addresses and error texts are checked on literal input. The
// CertPass fixture goes one level up: it puts customers into an app's store under a fixed clock,
// runs certJob or certLoop, and reads back what was written to their properties. A TlsPeer is
// usable once its constructor returns, since that waits for the port.
extern char** environ;

namespace pelkar::testing {
namespace {

using namespace std::chrono_literals;

// `openssl s_server` on 127.0.0.1 with a fresh certificate; killed at the end.
class TlsPeer {
 public:
  // The certificate's notAfter (Unix seconds) comes back from the maker.
  TlsPeer(const TempDir& dir, const std::string& cn, int days, const std::string& orgs = "")
      : log_(dir.file("s_server.log")) {
    // This must finish before the server starts, which loads cert.pem and key.pem from the same
    // directory. orgs stands last and unquoted, so "Alpha Beta" reaches the script as two words.
    const ToolResult made =
        runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/msp/make_cert.py " + dir.path() +
                    " " + cn + " " + std::to_string(days) + " " + orgs,
                false);
    if (made.status != 0) throw std::runtime_error("Zertifikat nicht erzeugt: " + made.out);
    notAfter = std::stoll(made.out);
    // The output goes to a file: a pipe closed after the port line would end the server
    // with SIGPIPE at its next line.
    const std::string& log = log_;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order counts: descriptor 1 is opened on the log first and then copied to 2, so both
    // streams land in one file. Copied earlier, 2 would still point at the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The server quits at the end of its input, so its input stays open until the end.
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The child drops its copy of the write end. If it kept one, closing input_ in the parent
    // could never give it an end of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    // -tlsextdebug logs the client's extensions, the server name among them.
    const char* argv[] = {"openssl",    "s_server", "-accept",   "127.0.0.1:0",  "-cert",
                          cert.c_str(), "-key",     key.c_str(), "-tlsextdebug", nullptr};
    // posix_spawnp returns the error number itself, so anything but 0 means that no child was
    // started. cert and key are named variables because argv points into their text.
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("openssl s_server nicht startbar");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    input_ = in[1];
    std::string seen;
    // Polls every 50 ms for at most 60 seconds. The log may not exist yet in the first rounds;
    // readFile then throws and the loop simply tries again.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      try {
        seen = readFile(log);
      } catch (const Error&) {
      }
      // A line break must follow the address, or a half-written port could be read. While the
      // address is absent, the inner find gives npos, the outer search from there finds nothing
      // either, and the wait goes on.
      if (seen.find('\n', seen.find("ACCEPT 127.0.0.1:")) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (seen.find("ACCEPT 127.0.0.1:") == std::string::npos) {
      throw std::runtime_error("openssl s_server meldet keinen Port: " + seen);
    }
    const size_t at = seen.find("ACCEPT 127.0.0.1:") + 17;
    port = std::stoi(seen.substr(at));
  }
  ~TlsPeer() {
    // The kill comes before waitpid, which would otherwise block on a running server. waitpid then
    // reaps the child so that no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(input_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string log() const { return readFile(log_); }
  int port = 0;
  int64_t notAfter = 0;

 private:
  std::string log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// A loopback socket; `listening` makes it a listener that never accepts or answers.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the system picks a free port, and getsockname is what reveals
    // it.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // With a listener the system completes the TCP connection by itself, so a client connects and
    // then waits in the TLS handshake. Without listen, a connect to the port is refused.
    if (listening) listen(fd, 4);
  }
  ~LoopbackSocket() { close(fd); }
  int fd = -1;
  int port = 0;
};

// Together 800 ms, so that the tests with refusing or silent peers end quickly.
const TlsProbeLimits kShort{300ms, 500ms};

TEST(CertCheck, ReadsTheCertificateTheHostPresents) {
  TempDir a, b;
  // Minus one day puts notAfter in the past: an expired certificate must still be read and
  // reported, not turned into an error.
  TlsPeer expired(a, "abgelaufen.test", -1);
  const Json r = checkCert({}, expired.address(), false);
  ASSERT_TRUE(r.contains("notAfter")) << r;
  EXPECT_EQ(r["host"], expired.address());  // the port stays in "host"
  EXPECT_EQ(r["notAfter"], formatRFC3339(Time::fromUnix(expired.notAfter)));
  EXPECT_EQ(r["issuer"], "abgelaufen.test");
  EXPECT_EQ(r["subject"], "abgelaufen.test");
  EXPECT_FALSE(r.contains("error"));

  TlsPeer orgs(b, "www.x.test", 40, "Alpha Beta");
  const Json o = checkCert({}, orgs.address(), false);
  ASSERT_TRUE(o.contains("issuer")) << o;
  // With organisations in the certificate the issuer is their names joined by a comma; without
  // them, as above, it is the common name. The subject is the common name in both cases.
  EXPECT_EQ(o["issuer"], "Alpha, Beta");
  EXPECT_EQ(o["subject"], "www.x.test");
}

TEST(CertCheck, ServerNameIsTheHostAloneAndNeverAnAddress) {
  TempDir a;
  TlsPeer peer(a, "localhost", 30);
  // An address first: no server name at all; then a name with a port: the name alone
  // ("localhost" resolves on this machine). So the log holds exactly one server name.
  ASSERT_TRUE(checkCert({}, peer.address(), false).contains("notAfter"));
  const Json named = checkCert({}, "localhost:" + std::to_string(peer.port), false);
  ASSERT_TRUE(named.contains("notAfter")) << named;
  const std::string log = peer.log();
  const size_t first = log.find("\"server name\"");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("\"server name\"", first + 1), std::string::npos) << log;
  // The log's dump shows unprintable bytes as dots. Five precede the name in the extension: list
  // length (2), name type (1) and name length (2), here 00 0c 00 00 09 for the nine letters of
  // "localhost".
  EXPECT_NE(log.find(".....localhost"), std::string::npos) << log;
}

TEST(CertCheck, UnreachableHostsGiveTheirError) {
  std::string closedAddr;
  {
    // The inner block closes the socket before the probe, leaving a port that was just free and
    // has no listener.
    LoopbackSocket closed(false);
    closedAddr = "127.0.0.1:" + std::to_string(closed.port);
  }
  const Json refused = checkCert({}, closedAddr, false, kShort);
  ASSERT_TRUE(refused.contains("error")) << refused;
  // Only "host" and "error" are there, with no certificate fields left empty beside them.
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused["host"], closedAddr);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());

  LoopbackSocket silent(true);
  const std::string silentAddr = "127.0.0.1:" + std::to_string(silent.port);
  const auto start = std::chrono::steady_clock::now();
  const Json quiet = checkCert({}, silentAddr, false, kShort);
  ASSERT_TRUE(quiet.contains("error")) << quiet;
  // The given limit, not the default one, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, TlsProbeLimits{}.handshake);
  EXPECT_NE(quiet["error"].get<std::string>().find("Zeitüberschreitung"), std::string::npos)
      << quiet;

  // A stop ends a waiting handshake at once, whatever its limit.
  std::stop_source stop;
  // The 200 ms let the probe reach its wait before the stop arrives. Both limits are ten minutes,
  // so an end within 60 seconds can only come from the stop.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Json stopped = checkCert(stop.get_token(), silentAddr, false, {10min, 10min});
  ASSERT_TRUE(stopped.contains("error")) << stopped;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(stopped["error"], "Vorgang abgebrochen");
}

TEST(CertCheck, LongErrorsAreCutAtACharacter) {
  // 119 ASCII bytes and then a two-byte letter that straddles byte 120.
  const std::string text = std::string(119, 'x') + "ä" + std::string(80, 'y');
  const std::string cut = certErrorText(text);
  // The cut falls back to byte 119 rather than splitting the letter, and the ellipsis comes on top
  // of the limit. A text of exactly 120 bytes stays whole, as the last check shows.
  EXPECT_EQ(cut, std::string(119, 'x') + "…");
  EXPECT_TRUE(validUtf8(cut));
  EXPECT_EQ(certErrorText("kurz"), "kurz");
  EXPECT_EQ(certErrorText(std::string(120, 'z')), std::string(120, 'z'));
}

TEST(CertCheck, HostsAndAddresses) {
  // Scheme, path and a trailing dot are dropped, but duplicates stay: both spellings give the same
  // host twice.
  EXPECT_EQ(websiteHosts("https://www.x.test/pfad\nwww.x.test."),
            (std::vector<std::string>{"www.x.test", "www.x.test"}));
  EXPECT_EQ(websiteHosts(" a.test, ;b.test:8443\n\nhttp://c.test/x/y  \tz"),
            (std::vector<std::string>{"a.test", "b.test:8443", "c.test", "z"}));
  EXPECT_TRUE(websiteHosts("\n , ;").empty());
  // One colon outside brackets separates a port. Several mean a bare IPv6 address, which needs
  // brackets before ":443" can be appended.
  const std::pair<const char*, const char*> addrs[] = {
      {"www.x.test", "www.x.test:443"},     {"www.x.test:8443", "www.x.test:8443"},
      {"2001:db8::1", "[2001:db8::1]:443"}, {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"192.0.2.1", "192.0.2.1:443"},
  };
  for (auto [host, addr] : addrs) EXPECT_EQ(certAddress(host), addr) << host;
}

TEST(CertCheck, SimulationIsStablePerHost) {
  for (const char* host : {"www.x.test", "kanzlei.test", "shop.test:8443"}) {
    const Json a = checkCert({}, host, true), b = checkCert({}, host, true);
    EXPECT_EQ(a, b) << host;
    EXPECT_EQ(a["subject"], host);
    EXPECT_TRUE(a["issuer"] == "Let's Encrypt R11" || a["issuer"] == "Sectigo RSA DV") << a;
    // The lower bound is negative because a simulated certificate may already have expired.
    const int64_t days = daysUntil(Time::now(), *parseRFC3339(a["notAfter"].get<std::string>()));
    EXPECT_GE(days, -13) << a;
    EXPECT_LE(days, 127) << a;
  }
}

class CertPass : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    // The clock reads the member at each call, so the store's time stands still at `now` and the
    // ages in the tests are exact.
    app->store().setClock([this] { return now; });
    app->store().Write([&](Tx& tx) { tx.Settings()["m365Mode"] = "sim"; });
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  // `checked` and `certs` are Json so that a test can also store null or text that is no time.
  std::string customer(const std::string& websites, Json checked, Json certs) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = "Kunde";
      o.P["websites"] = websites;
      o.P["certsChecked"] = std::move(checked);
      o.P["certs"] = std::move(certs);
      return tx.Add(std::move(o))->ID;
    });
  }
  Json certsOf(const std::string& id) {
    // Returns a copy, which stays valid after the read has ended.
    return app->store().Read([&](const Tx& tx) { return tx.Get(id)->P.at("certs"); });
  }
  ServerTestDir dir;
  std::unique_ptr<App> app;
  Time now = *parseRFC3339("2025-06-01T12:00:00Z");
};

TEST_F(CertPass, TwelveHourRule) {
  const auto ago = [&](int h) { return formatRFC3339(now.add(std::chrono::hours(-h))); };
  // The old record holds an error and no notAfter, so a renewed check shows in the record itself.
  const Json old = Json::array({Json{{"host", "a.test"}, {"error", "alt"}}});
  const std::string fresh = customer("a.test", ago(11), old);
  const std::string stale = customer("a.test", ago(13), old);
  const std::string garbled = customer("a.test", "gestern", old);
  // Checked an hour ago, but with two hosts against one stored record, so it is due despite its
  // age. An unreadable time, as in `garbled`, also makes a customer due; one without hosts is left
  // alone even after 20 hours.
  const std::string grown = customer("a.test\nb.test", ago(1), old);
  const std::string none = customer("", ago(20), old);
  certJob(*app, {});
  EXPECT_EQ(certsOf(fresh), old);
  EXPECT_EQ(certsOf(none), old);
  for (const std::string& id : {stale, garbled, grown}) {
    const Json c = certsOf(id);
    ASSERT_TRUE(c.is_array()) << c;
    EXPECT_TRUE(c[0].contains("notAfter")) << c;
    EXPECT_EQ(app->store().Read([&](const Tx& tx) { return tx.Get(id)->S("certsChecked"); }),
              formatRFC3339(now));
  }
  EXPECT_EQ(certsOf(grown).size(), 2u);
}

TEST_F(CertPass, LoopStopsDuringItsFirstWait) {
  const std::string id = customer("a.test", nullptr, nullptr);
  std::stop_source stop;
  std::jthread t([&] { certLoop(*app, stop.get_token(), {10min, 30min, kShort}); });
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  // The join comes before certsOf, so the loop has ended and can no longer write when the property
  // is read.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // not the ten minutes of the wait
  EXPECT_TRUE(certsOf(id).is_null());                     // no pass ran
}

}  // namespace
}  // namespace pelkar::testing

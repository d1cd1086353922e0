#include "m365/client/mail_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "m365/client/client.h"
#include "m365/client/test_transport.h"
#include "m365/fixtures.h"
#include "m365/sync/baseline_fetch.h"
#include "support/eventually.h"

extern char** environ;

namespace pelkar {
namespace {

// A UDP socket bound to a free loopback port; it never reads, so queries sent to it go
// unanswered.
struct LoopbackUdp {
  int fd = -1;
  uint16_t port = 0;
  LoopbackUdp() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~LoopbackUdp() { close(fd); }
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  pclose(f);
  return out;
}

// dnsmasq answering for the zone "test." only, from the records given on its command line.
class MailDns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In its file dnsmasq keeps the blanks of quoted texts; on its command line it does not.
    // It serves the records of one name in the reverse order of their lines.
    conf = ::testing::TempDir() + "mail_dns_" + std::to_string(getpid()) + ".conf";
    {
      std::FILE* f = std::fopen(conf.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(
          "txt-record=_dmarc.q.test,\"v=DMARC1; p=Quarantine; rua=mailto:d@x.test\"\n"
          "txt-record=_dmarc.last.test,\"v=DMARC1; p=reject; p=none\"\n"
          "txt-record=_dmarc.nop.test,\"v=DMARC1; rua=mailto:d@x.test\"\n"
          "txt-record=_dmarc.empty.test,\"v=DMARC1; p=\"\n"
          "txt-record=_dmarc.second.test,\"v=DMARC1; p=reject\"\n"
          "txt-record=_dmarc.second.test,\"google-site-verification=abc\"\n"
          "txt-record=_dmarc.two.test,\"v=DMARC1; p=none\"\n"
          "txt-record=_dmarc.two.test,\"v=DMARC1; p=reject\"\n"
          "txt-record=_dmarc.blank.test,\" v=DMARC1; p=reject\"\n"
          "txt-record=upper.test,\"V=SPF1 include:spf.x.test -all\"\n"
          "txt-record=blank.test,\" v=spf1 -all\"\n"
          "txt-record=split.test,\"v=sp\",\"f1 -all\"\n"
          "txt-record=other.test,\"v=spf1 -all\"\n"
          "txt-record=other.test,\"ms=12345\"\n"
          "txt-record=t.test,\"v=spf1 include:spf.x.test -all\"\n"
          "txt-record=_dmarc.t.test,\"v=DMARC1; p=Quarantine\"\n",
          f);
      std::fclose(f);
    }
    // The free port is chosen before dnsmasq binds it, so another process may take it first
    // (its TCP side above all): then dnsmasq ends at once and another port is tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
      {
        LoopbackUdp probe;
        port = probe.port;
      }
      const uint16_t p = port;
      std::vector<std::string> args = {"/usr/sbin/dnsmasq",   "--keep-in-foreground",
                                       "--conf-file=" + conf, "--no-resolv",
                                       "--no-hosts",          "--listen-address=127.0.0.1",
                                       "--bind-interfaces",   "--port=" + std::to_string(p),
                                       "--pid-file=",         "--local=/test/"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
      setDnsServerForTest("127.0.0.1", port);
      bool exited = false;
      testing::eventually([&] {
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        return exited || lookupTXT("upper.test", fast()).has_value();
      });
      if (!exited) return;
      pid = -1;
    }
  }
  static void TearDownTestSuite() {
    setDnsServerForTest("", 0);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::remove(conf.c_str());
  }
  // For a server that never answers: its one short wait is what the case costs.
  static DnsOptions fast() { return {std::chrono::seconds(1), 1}; }
  // For dnsmasq, which answers: a loaded machine may keep it from doing so for a long time.
  static DnsOptions patient() { return {std::chrono::seconds(60), 1}; }
  static std::string dig(const std::string& name) {
    return run("dig +short +time=60 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 TXT " +
               name);
  }

  static inline pid_t pid = -1;
  static inline uint16_t port = 0;
  static inline std::string conf;
};

TEST_F(MailDns, TheServedRecordsAreTheOnesTheCasesAssume) {
  EXPECT_EQ(dig("_dmarc.second.test"),
            "\"google-site-verification=abc\"\n\"v=DMARC1; p=reject\"\n");
  EXPECT_EQ(dig("_dmarc.two.test"), "\"v=DMARC1; p=reject\"\n\"v=DMARC1; p=none\"\n");
  EXPECT_EQ(dig("split.test"), "\"v=sp\" \"f1 -all\"\n");
}

TEST_F(MailDns, PoliciesAndRecordsFollowTheRules) {
  struct Case {
    std::string domain;
    bool spf;
    bool dmarcFound;
    std::string policy;
  };
  const Case cases[] = {
      {"q.test", false, true, "quarantine"},
      {"last.test", false, true, "none"},      // the last p= wins
      {"nop.test", false, true, "none"},       // no p= at all
      {"empty.test", false, true, ""},         // p= with nothing after it
      {"second.test", false, true, "reject"},  // a record of another kind comes first
      {"two.test", false, true, "reject"},     // the first DMARC record decides
      {"blank.test", false, false, ""},        // a leading blank is not "v="
      {"upper.test", true, false, ""},         // "V=SPF1" counts
      {"split.test", true, false, ""},         // the strings of a record are joined
      {"other.test", true, false, ""},
      {"nothing-here.test", false, false, ""},  // unknown name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(txtSPF(c.domain, patient()), c.spf) << c.domain;
    auto [found, policy] = txtDMARC(c.domain, patient());
    EXPECT_EQ(found, c.dmarcFound) << c.domain;
    EXPECT_EQ(policy, c.policy) << c.domain;
  }
}

TEST_F(MailDns, AServerThatNeverAnswersGivesFalse) {
  LoopbackUdp sink;
  setDnsServerForTest("127.0.0.1", sink.port);
  EXPECT_FALSE(txtSPF("upper.test", fast()));
  EXPECT_EQ(txtDMARC("q.test", fast()), std::make_pair(false, std::string()));
  setDnsServerForTest("127.0.0.1", port);
  EXPECT_TRUE(txtSPF("upper.test", patient()));
}

TEST_F(MailDns, TheBaselineReadsVerifiedCustomDomainsInLiveMode) {
  auto t = std::make_shared<ScriptedTransport>();
  MSClient client([t](const msConfig&) -> std::shared_ptr<MsTransport> { return t; },
                  std::make_shared<testing::FakeMsClock>());
  client.configure(msConfig{"live", "app", "geheim"}, {});
  baselineData b;
  b.domains = {Json{{"id", "t.test"}, {"isVerified", true}},
               Json{{"id", "kanzlei.ONMICROSOFT.COM"}, {"isVerified", true}},
               Json{{"id", "u.test"}, {"isVerified", false}}, Json{{"id", "v.test"}}};
  const BaselineGet get = [](std::string_view, std::string_view) { return std::optional<Json>(); };
  const BaselineEx ex = [](std::string_view, std::string_view) {
    return std::optional<JsonList>();
  };
  fetchBaselineExt(CancelCtx(), client, "tenant", b, get, ex);
  ASSERT_EQ(b.dns.size(), 1u);
  EXPECT_TRUE(b.dns["t.test"].SPF);
  EXPECT_EQ(b.dns["t.test"].DMARC, "quarantine");

  b.domains.erase(b.domains.begin());
  fetchBaselineExt(CancelCtx(), client, "tenant", b, get, ex);
  EXPECT_TRUE(b.dns.empty());
}

}  // namespace
}  // namespace pelkar

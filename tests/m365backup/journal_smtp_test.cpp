#include "m365backup/archive/journal_smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/mail/smtp.h"
#include "base/x509.h"
#include "m365backup/mail/model.h"
#include "mb_service_fixture.h"
#include "support/eventually.h"

namespace pelkar {
namespace {

using testing::ServiceFixture;

// Customer "k1", archiving mail journaled to the address that carries `token`.
void addArchivingCustomer(ServiceFixture& f, const std::string& token) {
  f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
    mbMailPolicy p;
    p.Archiving = true;
    p.JournalToken = token;
    t.Mail = p;
  });
}

TEST(JournalSmtp, AllowedByNetworkAndLoopbackWithoutList) {
  struct Case {
    std::vector<std::string> nets;
    std::string remote;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:4000", true},
      {{}, "[::1]:4000", true},
      {{}, "192.0.2.7:4000", false},
      {{"10.0.0.0/8"}, "10.1.2.3:25", true},
      {{"10.0.0.0/8"}, "127.0.0.1:25", false},
      {{"10.0.0.0/8", "2001:db8::/32"}, "[2001:db8::5]:25", true},
      {{"10.0.0.0/8"}, "kein-ip:25", false},
  };
  for (const Case& c : cases) {
    mbJournalCfg cfg;
    for (const std::string& n : c.nets) cfg.Allow.push_back(*parseCIDR(n));
    EXPECT_EQ(cfg.allowed(c.remote), c.allowed) << c.remote;
  }
}

TEST(JournalSmtp, TenantByJournalAddress) {
  ServiceFixture f;
  const std::string token = "0123456789abcdef01234567";
  const auto withMail = [](std::string tok, bool archiving) {
    return [tok, archiving](mbTenant& t) {
      mbMailPolicy p;
      p.Archiving = archiving;
      p.JournalToken = tok;
      t.Mail = p;
    };
  };
  f.addCustomer("k1", mbDefaultPolicy(), withMail(token, true));
  f.addCustomer("k2", mbDefaultPolicy(), withMail("fedcba9876543210fedcba98", false));
  f.addCustomer("k3");
  const std::map<std::string, std::string> cases = {
      {"<JOURNAL-0123456789ABCDEF01234567@irgendwo.example>", "k1"},
      {"  journal-" + token, "k1"},
      {"journal-" + token + "@a@b", "k1"},
      {"journal-fedcba9876543210fedcba98@x", ""},  // archiving off
      {"journal-abc@x", ""},
      {"journal-01234567@x", ""},
      {"x-journal-" + token + "@x", ""},
      {token + "@x", ""},
      {"", ""},
  };
  for (const auto& [rcpt, want] : cases) {
    const std::shared_ptr<const mbTenant> t = tenantByJournal(*f.svc, rcpt);
    EXPECT_EQ(t ? t->CustomerID : "", want) << rcpt;
  }
}

// The deadline runs from the accept and is not extended by a client that keeps talking: a
// NOOP every 50 ms, and the connection still ends. That shows only once the first NOOP was
// answered before the deadline; a machine too slow for it gets a longer deadline.
TEST(JournalSmtp, ConnectionEndsAtItsDeadlineWhileActive) {
  ServiceFixture f;
  const std::string greeting = "220 h.local ESMTP TOLVI Archiv\r\n", ok = "250 2.0.0 OK\r\n";
  bool shown = false;
  for (auto limit = std::chrono::milliseconds(400); !shown && limit <= std::chrono::minutes(2);
       limit *= 4) {
    SCOPED_TRACE(limit.count());
    mbJournalCfg cfg;
    cfg.Host = "h.local";
    cfg.ConnLimit = limit;
    SmtpListener listener("127.0.0.1:0");
    const std::string addr = listener.address();
    std::thread server([&] {
      std::unique_ptr<SmtpLines> conn = listener.accept();
      journalConn(*f.svc, *conn, cfg);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string got;
    char buf[512];
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + limit + testing::kEventually;
    while (std::chrono::steady_clock::now() < until) {
      (void)::send(fd, "NOOP\r\n", 6, MSG_NOSIGNAL);
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    server.join();
    ASSERT_TRUE(closed) << got;
    // Whatever came before the end is the greeting and answered NOOPs, nothing else.
    std::string dialogue = greeting;
    while (dialogue.size() < got.size()) dialogue += ok;
    ASSERT_EQ(dialogue.substr(0, got.size()), got);
    shown = got.size() >= greeting.size() + ok.size();
  }
  EXPECT_TRUE(shown);
}

// A TCP connection from the loopback address `from` to 127.0.0.1:`port`; -1 when refused.
int jsConnect(const char* from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  // A receiver that never answers fails the test after the patience, not at its deadline.
  const timeval wait{std::chrono::seconds(testing::kEventually).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next reply line, or "" once the receiver closed the connection.
std::string jsLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0) return line + "<keine Antwort>";
    if (n == 0) return line;
    line += c;
    if (c == '\n') return line;
  }
}

// While three in four places are taken, the clients that keep their connections idle lose
// them after the short wait, also those whose wait began before the receiver got busy; a new
// client then gets a place. Only the busy wait is short here, so the idle connections could
// not have ended otherwise. The first connection has waited longest, so the reaper's first look
// that ends any wait ends its; which of the others go with it depends on when their waits began.
TEST(JournalSmtp, IdleConnectionsMakeRoomWhileMostPlacesAreTaken) {
  ServiceFixture f;
  int port = 0;
  {
    SmtpListener probe("127.0.0.1:0");
    const std::string a = probe.address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  mbJournalCfg cfg;
  cfg.Host = "h.local";
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.IdleLimit = std::chrono::minutes(10);
  cfg.BusyIdleLimit = std::chrono::milliseconds(200);
  std::stop_source stop;
  const CancelCtx ctx(stop.get_token());
  std::thread server([&] { journalServe(*f.svc, ctx, cfg); });
  const std::string greeting = "220 h.local ESMTP TOLVI Archiv\r\n";
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < cfg.MaxPerClient; ++i) {
      int fd = -1;
      ASSERT_TRUE(testing::eventually([&] { return (fd = jsConnect(from, port)) >= 0; }));
      held.push_back(fd);
      EXPECT_EQ(jsLine(fd), greeting) << from << " " << i;
    }
  }
  EXPECT_EQ(jsLine(held.front()), "");  // closed by the receiver, not by us
  std::string got;
  ASSERT_TRUE(testing::eventually([&] {
    const int fd = jsConnect("127.0.0.6", port);
    if (fd < 0) return false;
    got = jsLine(fd);
    if (got == greeting) {
      (void)::send(fd, "NOOP\r\n", 6, MSG_NOSIGNAL);
      got += jsLine(fd);
    }
    ::close(fd);
    return got == greeting + "250 2.0.0 OK\r\n";
  })) << got;
  for (int fd : held) ::close(fd);
  stop.request_stop();
  server.join();
}

// A client line by line: sends `cmd` and reads one reply line.
std::string jsSay(int fd, std::string_view cmd) {
  (void)::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
  return jsLine(fd);
}

// Four addresses hold every place with connections that look busy (NOOP, a trickled message)
// and one real sender delivers. New senders from other addresses wait until the injected clock
// has passed the eviction limit, then each takes the place of the connection longest without a
// message from the address holding the most places; the real sender and the newcomers keep
// theirs, and a fifth connection from a full address is refused at once.
TEST(JournalSmtp, NewSendersTakePlacesOfConnectionsWithoutMessages) {
  ServiceFixture f;
  const std::string token = "0123456789abcdef01234567";
  addArchivingCustomer(f, token);
  int port = 0;
  {
    SmtpListener probe("127.0.0.1:0");
    const std::string a = probe.address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  std::atomic<int64_t> clockMs{0};
  const auto base = std::chrono::steady_clock::now();
  mbJournalCfg cfg;
  cfg.Host = "h.local";
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.IdleLimit = cfg.BusyIdleLimit = std::chrono::minutes(10);  // only eviction ends places
  cfg.EvictAfter = std::chrono::seconds(5);
  cfg.Now = [&] { return base + std::chrono::milliseconds(clockMs.load()); };
  std::stop_source stop;
  const CancelCtx ctx(stop.get_token());
  std::thread server([&] { journalServe(*f.svc, ctx, cfg); });
  const std::string greeting = "220 h.local ESMTP TOLVI Archiv\r\n", ok = "250 2.0.0 OK\r\n";
  const std::string rcpt = "RCPT TO:<journal-" + token + "@x>\r\n";
  // held[0] is the real sender, held[12] trickles a message; the rest say NOOP.
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < cfg.MaxPerClient; ++i) {
      int fd = -1;
      ASSERT_TRUE(testing::eventually([&] { return (fd = jsConnect(from, port)) >= 0; }));
      held.push_back(fd);
      ASSERT_EQ(jsLine(fd), greeting) << from << " " << i;
      clockMs += 1;  // accepted one after another
    }
  }
  {
    const int fd = jsConnect("127.0.0.3", port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(jsLine(fd).starts_with("421 4.7.0")) << "fünfte Verbindung einer Adresse";
    ::close(fd);
  }
  clockMs += 6000;
  const int sender = held[0];
  ASSERT_EQ(jsSay(sender, "MAIL FROM:<a@b>\r\n"), "250 2.1.0 OK\r\n");
  ASSERT_EQ(jsSay(sender, rcpt), "250 2.1.5 OK\r\n");
  ASSERT_TRUE(jsSay(sender, "DATA\r\n").starts_with("354"));
  ASSERT_TRUE(jsSay(sender, "Subject: x\r\n\r\nText\r\n.\r\n").starts_with("250 2.0.0"));
  const int trickler = held[12];
  ASSERT_EQ(jsSay(trickler, "MAIL FROM:<a@b>\r\n"), "250 2.1.0 OK\r\n");
  ASSERT_EQ(jsSay(trickler, rcpt), "250 2.1.5 OK\r\n");
  ASSERT_TRUE(jsSay(trickler, "DATA\r\n").starts_with("354"));
  (void)::send(trickler, "Subject: x\r\n", 12, MSG_NOSIGNAL);
  for (size_t i = 1; i < held.size(); ++i) {
    if (i != 12) {
      ASSERT_EQ(jsSay(held[i], "NOOP\r\n"), ok) << i;
    }
  }
  // Newcomer from `from` -> the connection it ends: the oldest of the fullest address.
  const struct {
    const char* from;
    size_t ended;
  } cases[] = {{"127.0.0.6", 1}, {"127.0.0.7", 4}, {"127.0.0.8", 8}, {"127.0.0.9", 12}};
  std::vector<int> newcomers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const int fd = jsConnect(c.from, port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(jsLine(fd), greeting);
    newcomers.push_back(fd);
    std::string rest;
    while (true) {  // whatever was on its way, then the end
      const std::string l = jsLine(held[c.ended]);
      if (l.empty()) break;
      ASSERT_FALSE(l.ends_with("<keine Antwort>")) << rest;
      rest += l;
    }
    ::close(held[c.ended]);
    held[c.ended] = -1;
  }
  ASSERT_EQ(jsSay(sender, "NOOP\r\n"), ok);
  for (size_t i = 1; i < held.size(); ++i) {
    if (held[i] >= 0 && i != 12) {
      EXPECT_EQ(jsSay(held[i], "NOOP\r\n"), ok) << i;
    }
  }
  for (int fd : newcomers) EXPECT_EQ(jsSay(fd, "NOOP\r\n"), ok);
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : newcomers) ::close(fd);
  stop.request_stop();
  server.join();
}

// A message whose next line does not come within the idle limit ends the connection, though
// its deadline lies far ahead.
TEST(JournalSmtp, StalledMessageEndsAtTheIdleLimit) {
  ServiceFixture f;
  const std::string token = "0123456789abcdef01234567";
  addArchivingCustomer(f, token);
  mbJournalCfg cfg;
  cfg.Host = "h.local";
  cfg.ConnLimit = std::chrono::hours(1);
  cfg.IdleLimit = std::chrono::milliseconds(300);
  SmtpListener listener("127.0.0.1:0");
  const std::string addr = listener.address();
  std::thread server([&] {
    std::unique_ptr<SmtpLines> conn = listener.accept();
    journalConn(*f.svc, *conn, cfg);
  });
  const int fd = jsConnect("127.0.0.2", std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(jsLine(fd).starts_with("220"));
  EXPECT_EQ(jsSay(fd, "MAIL FROM:<a@b>\r\n"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(jsSay(fd, "RCPT TO:<journal-" + token + "@x>\r\n"), "250 2.1.5 OK\r\n");
  EXPECT_TRUE(jsSay(fd, "DATA\r\n").starts_with("354"));
  EXPECT_EQ(jsSay(fd, "Subject: x\r\n"), "");  // no reply: the receiver closed
  ::close(fd);
  server.join();
}

// Our own client through STARTTLS into the receiver: one message over TLS into the spool, and
// the stream the handshake replaces is freed (the sanitizer's leak check sees it).
TEST(JournalSmtp, OwnClientThroughStartTlsIntoTheSpool) {
  ServiceFixture f;
  const std::string token = "0123456789abcdef01234567";
  addArchivingCustomer(f, token);
  CertSpec spec;
  spec.commonName = "127.0.0.1";
  spec.names = {"127.0.0.1"};
  spec.notBefore = Time::now().add(-std::chrono::hours(1));
  spec.notAfter = Time::now().add(std::chrono::hours(24));
  const CertAndKey ck = makeCert(spec);
  const std::string cert = f.dir.file("c.pem"), key = f.dir.file("k.pem");
  writeFileAtomic(cert, ck.certPem);
  writeFileAtomic(key, ck.keyPem);
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  mbJournalCfg cfg;
  cfg.Host = "h.local";
  cfg.TLS = std::make_shared<const SmtpServerTls>(TlsConfig::files(cert, key));
  cfg.RequireTLS = true;
  SmtpListener listener("127.0.0.1:0");
  const std::string addr = listener.address();
  std::thread server([&] {
    std::unique_ptr<SmtpLines> conn = listener.accept();
    journalConn(*f.svc, *conn, cfg);
  });
  SmtpServer peer;
  peer.host = "127.0.0.1";
  peer.port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const std::string msg = "Subject: TLS\r\n\r\n.Punkt vorn\r\n";
  EXPECT_NO_THROW(smtpSend(peer, {"exchange@kunde.example", {"journal-" + token + "@x"}}, msg));
  server.join();
  unsetenv("SSL_CERT_FILE");
  const std::string dir = f.svc->tdir("k1") + "/journal-spool";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  const auto it = std::filesystem::directory_iterator(dir);
  ASSERT_NE(it, std::filesystem::directory_iterator());
  const Json v = parseJson(f.svc->readEnc("k1", "journal-spool/" + it->path().filename().string()));
  EXPECT_EQ(base64Decode(v.get<std::string>()), msg);
}

class JournalEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"M365B_SMTP_LISTEN", "M365B_SMTP_REQUIRE_TLS",
                                          "M365B_SMTP_HOST",   "M365B_SMTP_CERT",
                                          "M365B_SMTP_KEY",    "M365B_SMTP_ALLOW"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
  }
  static std::string errorOf() {
    try {
      mbJournalCfgFromEnv();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(JournalEnv, SettingsFromEnvironment) {
  EXPECT_FALSE(mbJournalCfgFromEnv());
  setenv("M365B_SMTP_LISTEN", "", 1);
  EXPECT_FALSE(mbJournalCfgFromEnv());

  setenv("M365B_SMTP_LISTEN", "127.0.0.1:2525", 1);
  setenv("M365B_SMTP_ALLOW", " 10.0.0.0/8, ,2001:db8::/32,", 1);
  // Half a certificate pair offers no STARTTLS rather than failing.
  setenv("M365B_SMTP_CERT", "/gibt/es/nicht.pem", 1);
  std::optional<mbJournalCfg> cfg = mbJournalCfgFromEnv();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Listen, "127.0.0.1:2525");
  EXPECT_EQ(cfg->Host, "pelkar-archiv.local");
  EXPECT_EQ(cfg->Allow.size(), 2u);
  EXPECT_FALSE(cfg->TLS);
  EXPECT_FALSE(cfg->RequireTLS);
  EXPECT_EQ(cfg->MaxBytes, 157286400);

  for (const auto& [value, on] : {std::pair{"1", true}, {"true", false}, {"yes", false}}) {
    setenv("M365B_SMTP_REQUIRE_TLS", value, 1);
    EXPECT_EQ(mbJournalCfgFromEnv()->RequireTLS, on) << value;
  }
  setenv("M365B_SMTP_HOST", " journal.dienstleister.example ", 1);
  EXPECT_EQ(mbJournalCfgFromEnv()->Host, "journal.dienstleister.example");

  setenv("M365B_SMTP_KEY", "/gibt/es/nicht.key", 1);
  EXPECT_EQ(errorOf().rfind("SMTP-Zertifikat: ", 0), 0u) << errorOf();
  unsetenv("M365B_SMTP_KEY");

  for (const char* bad : {"10.0.0.300/32", "10.0.0.1", "::1/129"}) {
    setenv("M365B_SMTP_ALLOW", (std::string("127.0.0.0/8,") + bad).c_str(), 1);
    EXPECT_EQ(errorOf().rfind(std::string("M365B_SMTP_ALLOW \"") + bad + "\": ", 0), 0u)
        << errorOf();
  }
}

}  // namespace
}  // namespace pelkar

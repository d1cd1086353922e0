// The SMTP client against the aiosmtpd peer: TLS modes, credentials only under TLS, the
// verification of the peer's certificate, refusals with the server's reply, and time limits.
#include "base/mail/smtp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/error.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

using testing::SmtpPeer;
using namespace std::chrono_literals;

const char* kMessage = "Subject: Hallo\r\n\r\nZeile eins\r\n.punkt\r\n";

SmtpServer serverFor(const SmtpPeer& peer, bool implicitTls = false, std::string user = {}) {
  SmtpServer s;
  s.host = "localhost";
  s.port = peer.port();
  s.implicitTls = implicitTls;
  s.user = std::move(user);
  s.pass = "geheim";
  return s;
}

std::string failure(const SmtpServer& s, const SmtpEnvelope& env, const SmtpLimits& l = {}) {
  try {
    smtpSend(s, env, kMessage, l);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

const SmtpEnvelope kEnv{"service@example.test", {"anna@example.test"}};

TEST(Smtp, StartTlsThenAuthAndEightBit) {
  for (bool utf8 : {false, true}) {
    SmtpPeer peer(utf8 ? std::vector<std::string>{"--starttls", "--auth", "--smtputf8"}
                       : std::vector<std::string>{"--starttls", "--auth"});
    setenv("SSL_CERT_FILE", peer.caFile().c_str(), 1);
    smtpSend(serverFor(peer, false, "svc"), kEnv, kMessage);
    const auto recs = peer.records();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r["ehlo"], "localhost");
    EXPECT_TRUE(r["tls"].get<bool>());
    EXPECT_TRUE(r["auth"].get<bool>());
    EXPECT_EQ(r["mailFrom"], "service@example.test");
    const auto opts = r["mailOptions"].dump();
    EXPECT_NE(opts.find("BODY=8BITMIME"), std::string::npos) << opts;
    EXPECT_EQ(opts.find("SMTPUTF8") != std::string::npos, utf8) << opts;
    EXPECT_EQ(r["body"], "Zeile eins\r\n.punkt\r\n");  // dot-stuffing undone by the peer
  }
}

TEST(Smtp, ImplicitTlsDelivers) {
  SmtpPeer peer({"--implicit-tls", "--auth"});
  setenv("SSL_CERT_FILE", peer.caFile().c_str(), 1);
  smtpSend(serverFor(peer, true, "svc"), kEnv, kMessage);
  ASSERT_EQ(peer.records().size(), 1u);
  EXPECT_TRUE(peer.records()[0]["tls"].get<bool>());
}

TEST(Smtp, CredentialsNeverInPlainText) {
  SmtpPeer peer({"--auth"});
  EXPECT_EQ(failure(serverFor(peer, false, "svc"), kEnv),
            "Server bietet kein STARTTLS – Kennwort wird nicht unverschlüsselt gesendet");
  EXPECT_TRUE(peer.records().empty());
  smtpSend(serverFor(peer), kEnv, kMessage);  // without a user it goes out in plain text
  ASSERT_EQ(peer.records().size(), 1u);
  EXPECT_FALSE(peer.records()[0]["auth"].get<bool>());
}

TEST(Smtp, CertificateMustMatchNameAndCa) {
  SmtpPeer other({"--starttls", "--cert-name", "other.test"});
  setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  EXPECT_NE(failure(serverFor(other), kEnv).find("TLS-Zertifikat"), std::string::npos);
  SmtpPeer right({"--starttls"});
  // The right name, but signed by a CA we do not trust.
  EXPECT_NE(failure(serverFor(right), kEnv).find("TLS-Zertifikat"), std::string::npos);
  EXPECT_TRUE(other.records().empty());
  EXPECT_TRUE(right.records().empty());
}

TEST(Smtp, RefusedRecipientCarriesTheReply) {
  SmtpPeer peer({});
  const std::string err =
      failure(serverFor(peer), SmtpEnvelope{"service@example.test", {"refused@example.test"}});
  EXPECT_NE(err.find("RCPT TO abgelehnt: 550 5.1.1"), std::string::npos) << err;
  EXPECT_TRUE(peer.records().empty());
}

TEST(Smtp, SilentServersEndWithinTheirLimits) {
  SmtpPeer mute({"--silent"});
  SmtpPeer stalls({"--silent-after-rcpt"});
  struct Case {
    const char* name;
    const SmtpPeer& peer;
    bool wholeFirst;  // the whole mail's limit runs out before a reply's
    const char* want;
  };
  const Case cases[] = {
      {"silent from the start", mute, false,
       "Zeitüberschreitung: keine Antwort des SMTP-Servers auf Begrüßung"},
      {"silent after RCPT TO", stalls, false,
       "Zeitüberschreitung: keine Antwort des SMTP-Servers auf RCPT TO"},
      {"whole mail", stalls, true, "Zeitüberschreitung: SMTP-Versand nach {} s abgebrochen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps before the silence must get through within the short limits, which a busy
    // machine may deny them: then the call is made again with limits twice as long. Each
    // call ends long before the defaults (30 s for a reply) that it would otherwise wait out.
    std::string err, want;
    for (auto unit = 300ms;; unit *= 2) {
      SmtpLimits l{10s, unit, unit, 7 * unit};
      if (c.wholeFirst) {
        l.reply = 20 * unit;
        l.whole = 5 * unit / 3;
      }
      want = fmt::format(fmt::runtime(c.want), l.whole.count() / 1000);
      const auto start = std::chrono::steady_clock::now();
      err = failure(serverFor(c.peer), kEnv, l);
      EXPECT_LT(std::chrono::steady_clock::now() - start, SmtpLimits{}.reply);
      if (err == want || unit >= 2400ms) break;
    }
    EXPECT_EQ(err, want);
  }
}

}  // namespace
}  // namespace pelkar

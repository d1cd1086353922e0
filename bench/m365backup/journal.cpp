// The journaling receiver's hot path: one 64 MiB journal message through journalConn over
// loopback into the customer's spool, beside the least work the same bytes need, measured in
// the same run: read from a plain loopback socket and stored as the spool stores a message
// (writeEnc of the bytes as a JSON byte string). What the receiver adds is the SMTP line layer,
// the dot rule and the size checks. Each figure is the best of three runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mail/smtp.h"
#include "bench_support.h"
#include "m365backup/archive/journal_smtp.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"

namespace pelkar::bench {

namespace {

constexpr size_t kJournalBytes = size_t(64) << 20;
constexpr const char* kJournalCustomer = "4711";
constexpr const char* kJournalToken = "0123456789abcdef01234567";

// A journal report as Exchange sends one: the report's text part, then the journaled message
// with a large attachment in base64 lines of 76 characters, CR LF throughout, together exactly
// kJournalBytes long. No line starts with a dot, so the bytes on the wire are the message.
std::string journalMessage() {
  std::string m =
      "From: journal@kunde.example\r\nTo: journal-" + std::string(kJournalToken) +
      "@archiv.example\r\nSubject: Rechnung 4711\r\nX-MS-Journal-Report:\r\nMIME-Version: "
      "1.0\r\nContent-Type: multipart/mixed; boundary=\"j\"\r\n\r\n--j\r\nContent-Type: "
      "text/plain\r\n\r\nSender: anna@kunde.example\r\nRecipient: b@partner.example\r\n\r\n"
      "--j\r\nContent-Type: message/rfc822\r\n\r\nFrom: anna@kunde.example\r\nTo: "
      "b@partner.example\r\nSubject: Rechnung 4711\r\nContent-Type: application/pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string tail = "\r\n--j--\r\n";
  const std::string b64 = base64Encode(randomBytes(kJournalBytes / 78 * 57));
  size_t at = 0;
  while (m.size() + 78 + 2 + tail.size() <= kJournalBytes) {
    m.append(b64, at, 76);
    m += "\r\n";
    at += 76;
  }
  // The last line fills up to the exact size.
  m.append(b64, at, kJournalBytes - tail.size() - m.size() - 2);
  m += "\r\n";
  return m + tail;
}

int connectTo(const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), std::min<size_t>(data.size(), 1 << 20), 0);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The next reply's last line; exits when the receiver answers otherwise than `code`.
void expectReply(int fd, std::string& buf, std::string_view code) {
  while (true) {
    size_t lf;
    while ((lf = buf.find('\n')) != std::string::npos) {
      const std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      if (line.size() >= 4 && line[3] == '-') continue;
      if (!line.starts_with(code)) {
        std::fprintf(stderr, "unerwartete Antwort: %s\n", line.c_str());
        std::exit(1);
      }
      return;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::fprintf(stderr, "Verbindung beendet\n");
      std::exit(1);
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

void journalFigures() {
  const std::string dir = scratchDir("m365b-journal");
  std::unique_ptr<mbService> svc = mbNewService(dir + "/daten", "", {mbRegisterCore});
  {
    mbTenant t;
    t.CustomerID = kJournalCustomer;
    mbMailPolicy mail;
    mail.Archiving = true;
    mail.JournalToken = kJournalToken;
    t.Mail = mail;
    std::lock_guard lock(svc->mu);
    svc->tenants[kJournalCustomer] = std::make_shared<const mbTenant>(std::move(t));
  }
  const std::string msg = journalMessage();
  const std::string spool = svc->tdir(kJournalCustomer) + "/journal-spool";
  mbJournalCfg cfg;
  cfg.Host = "bench.local";

  // Connect to the 250 after the end marker: the dialogue's few round trips, the data and
  // the spool file.
  const double ours = bestSeconds(
      [&] {
        SmtpListener listener("127.0.0.1:0");
        std::thread server([&] {
          std::unique_ptr<SmtpLines> conn = listener.accept();
          journalConn(*svc, *conn, cfg);
        });
        const int fd = connectTo(listener.address());
        std::string buf;
        expectReply(fd, buf, "220");
        for (const auto& [cmd, code] :
             {std::pair<std::string, std::string_view>{"EHLO bench\r\n", "250"},
              {"MAIL FROM:<journal@kunde.example>\r\n", "250"},
              {"RCPT TO:<journal-" + std::string(kJournalToken) + "@archiv.example>\r\n", "250"},
              {"DATA\r\n", "354"}}) {
          sendAll(fd, cmd);
          expectReply(fd, buf, code);
        }
        sendAll(fd, msg);
        sendAll(fd, ".\r\n");
        expectReply(fd, buf, "250");
        sendAll(fd, "QUIT\r\n");
        expectReply(fd, buf, "221");
        ::close(fd);
        server.join();
        std::filesystem::remove_all(spool);
      },
      3);

  double socketOnly = 0;
  const double plain = bestSeconds(
      [&] {
        const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(ls, 1);
        socklen_t len = sizeof sa;
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
        const std::string local = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
        double got = 0;
        std::thread server([&] {
          const int fd = ::accept(ls, nullptr, nullptr);
          const auto t0 = std::chrono::steady_clock::now();
          std::string in;
          in.reserve(msg.size());
          char chunk[65536];
          while (in.size() < msg.size()) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            in.append(chunk, static_cast<size_t>(n));
          }
          got = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          std::string value;
          JsonWriter(value).string(base64Encode(in));
          svc->writeEnc(kJournalCustomer, "journal-spool/ref.enc", value);
          sendAll(fd, "k");
          ::close(fd);
        });
        const int fd = connectTo(local);
        sendAll(fd, msg);
        char ack;
        if (::recv(fd, &ack, 1, 0) != 1) std::exit(1);
        ::close(fd);
        server.join();
        ::close(ls);
        socketOnly = socketOnly == 0 ? got : std::min(socketOnly, got);
        std::filesystem::remove_all(spool);
      },
      3);

  const double mb = double(msg.size()) / 1e6;
  std::printf("\nJournal-Empfang: eine Nachricht von %.1f MB über Loopback in die Warteschlange\n",
              mb);
  std::printf("  journalConn                       %6.3f s  %7.1f MB/s\n", ours, mb / ours);
  std::printf("  Socket + writeEnc (Referenz)      %6.3f s  %7.1f MB/s (davon Socket %.3f s)\n",
              plain, mb / plain, socketOnly);
  std::printf("  Verhältnis %.2fx (Ziel <= 1.5x)\n", ours / plain);
  svc.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace pelkar::bench

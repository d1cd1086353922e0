// Any bytes as what a client sends to the journaling receiver, over a socketpair and in
// pieces while the replies are read: the dialogue ends when the bytes do, every line the
// receiver writes up to a TLS handshake is a complete reply (the first its greeting), and
// nothing it spools is larger than the message limit (which the fuzzer's inputs exceed), nor
// spooled without an acceptance.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/mail/smtp.h"
#include "base/timeutil.h"
#include "base/x509.h"
#include "m365backup/archive/journal_smtp.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"

namespace {

using namespace pelkar;

constexpr const char* kCustomer = "4711";
constexpr int64_t kMax = 1024;

struct Receiver {
  std::string dir;
  std::unique_ptr<mbService> svc;
  mbJournalCfg cfg;

  Receiver() {
    char tmpl[] = "/tmp/pelkar-fuzz-smtp-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // Never the machine's own key, as fuzzing may run as root.
    ::setenv("PELKAR_MACHINE_KEY_FILE", (dir + "/machine-key").c_str(), 1);
    svc = mbNewService(dir + "/daten", "", {mbRegisterCore});
    mbTenant t;
    t.CustomerID = kCustomer;
    mbMailPolicy mail;
    mail.Archiving = true;
    mail.JournalToken = "0123456789abcdef01234567";
    t.Mail = mail;
    svc->tenants[kCustomer] = std::make_shared<const mbTenant>(std::move(t));

    CertSpec spec;
    spec.commonName = "h.local";
    spec.names = {"h.local"};
    spec.notBefore = Time::now().add(-std::chrono::hours(1));
    spec.notAfter = Time::now().add(std::chrono::hours(24 * 30));
    const CertAndKey ck = makeCert(spec);
    writeFileAtomic(dir + "/cert.pem", ck.certPem);
    writeFileAtomic(dir + "/key.pem", ck.keyPem);
    cfg.TLS = std::make_shared<const SmtpServerTls>(
        TlsConfig::files(dir + "/cert.pem", dir + "/key.pem"));
    cfg.Host = "h.local";
    cfg.MaxBytes = kMax;
  }
  ~Receiver() {
    svc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string spoolDir() const { return svc->tdir(kCustomer) + "/journal-spool"; }
};

// Writes `in` in pieces while reading whatever comes back, then ends its side and reads on
// until the receiver has closed.
std::string talk(int fd, std::string_view in) {
  std::string out;
  size_t off = 0;
  bool ended = false;
  while (true) {
    if (off == in.size() && !ended) {
      ::shutdown(fd, SHUT_WR);
      ended = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    if (!ended && (p.revents & POLLOUT)) {
      const ssize_t n =
          ::send(fd, in.data() + off, std::min<size_t>(in.size() - off, 701), MSG_NOSIGNAL);
      // The receiver closed first (QUIT, a failed handshake): the rest is never read.
      off = n < 0 ? in.size() : off + static_cast<size_t>(n);
    }
  }
}

bool isReply(std::string_view line) {
  return line.size() >= 4 && line[0] >= '2' && line[0] <= '5' &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2])) && (line[3] == ' ' || line[3] == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Receiver r;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::string out;
  std::thread client([&] { out = talk(fds[1], in); });
  try {
    std::unique_ptr<SmtpLines> conn = SmtpLines::adopt(fds[0], "127.0.0.1:2525");
    journalConn(*r.svc, *conn, r.cfg);
  } catch (...) {
    std::abort();
  }
  client.join();
  ::close(fds[1]);

  // Up to the handshake every line is a reply; what follows it is TLS.
  if (!out.starts_with("220 h.local ESMTP TOLVI Archiv\r\n")) std::abort();
  int accepted = 0;
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find("\r\n", pos);
    if (end == std::string::npos) std::abort();
    const std::string_view line = std::string_view(out).substr(pos, end - pos);
    if (!isReply(line)) std::abort();
    if (line == "250 2.0.0 Angenommen (Archiv-Warteschlange)") ++accepted;
    pos = end + 2;
    if (line == "220 2.0.0 Bereit für TLS") break;
  }

  int spooled = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(r.spoolDir(), ec)) {
    const std::string name = e.path().filename().string();
    const Json v = parseJson(r.svc->readEnc(kCustomer, "journal-spool/" + name));
    const std::optional<std::string> msg = base64Decode(v.get<std::string>());
    if (!msg || static_cast<int64_t>(msg->size()) > kMax) std::abort();
    ++spooled;
  }
  if (spooled < accepted || (accepted == 0 && spooled != 0)) std::abort();
  std::filesystem::remove_all(r.spoolDir(), ec);
  return 0;
}

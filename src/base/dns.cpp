/*
 * Fetches the TXT records of a name and unpacks the raw reply into strings. Each lookup sets up
 * its own resolver state, applies the limits and the optional server override, sends the query and
 * walks the answer section. A failure at any step discards what was gathered, so callers never get
 * a partial list. The override is the only state threads share here, and seamMu guards it.
 */
#include "base/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <mutex>

namespace pelkar {

namespace {

std::mutex seamMu;
std::string seamAddr;
// Zero means no override; seamAddr is not read then.
uint16_t seamPort = 0;

// The resolver state owns memory after res_ninit; res_nclose frees it on every path.
struct Resolver {
  struct __res_state st {};
  bool ok = false;
  Resolver() { ok = res_ninit(&st) == 0; }
  ~Resolver() {
    if (ok) res_nclose(&st);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
};

}  // namespace

void setDnsServerForTest(const std::string& ipv4, uint16_t port) {
  std::lock_guard lock(seamMu);
  seamAddr = ipv4;
  seamPort = port;
}

std::optional<std::vector<std::string>> lookupTXT(const std::string& name, const DnsOptions& opts) {
  Resolver r;
  if (!r.ok) return std::nullopt;
  r.st.retrans = int(opts.perTry.count() > 0 ? opts.perTry.count() : 1);
  r.st.retry = opts.tries > 0 ? opts.tries : 1;
  {
    // Held only while the override is copied into r, so a slow name server does not keep other
    // lookups waiting.
    std::lock_guard lock(seamMu);
    if (seamPort != 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(seamPort);
      if (inet_pton(AF_INET, seamAddr.c_str(), &sa.sin_addr) != 1) return std::nullopt;
      r.st.nsaddr_list[0] = sa;
      r.st.nscount = 1;
    }
  }

  // Large enough for any UDP answer; a truncated one is retried over TCP by the resolver.
  std::vector<unsigned char> buf(65536);
  // Sends the name as given; the search domains of the system's configuration are not tried.
  int len = res_nquery(&r.st, name.c_str(), ns_c_in, ns_t_txt, buf.data(), int(buf.size()));
  if (len < 0) return std::nullopt;

  ns_msg msg;
  if (ns_initparse(buf.data(), len, &msg) != 0) return std::nullopt;
  std::vector<std::string> out;
  const int n = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < n; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return std::nullopt;
    if (ns_rr_type(rr) != ns_t_txt || ns_rr_class(rr) != ns_c_in) continue;  // CNAMEs on the way
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    // The data is a row of strings, each a length byte and that many bytes: 3 "abc" 2 "de" gives
    // "abcde". The length is compared with what is left of the record before the bytes are read.
    while (p < end) {
      size_t l = *p++;
      if (size_t(end - p) < l) return std::nullopt;
      text.append(reinterpret_cast<const char*>(p), l);
      p += l;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace pelkar

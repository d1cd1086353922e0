#pragma once
// The journaling receiver: a small SMTP server that takes journal reports for the customers'
// archives. It accepts only mail to a customer's journal address ("journal-" + token, any
// domain), keeps each message in that customer's encrypted journal spool and answers at once;
// the spool worker archives it later. It never relays, delivers or authenticates; who may
// connect is limited by network, and STARTTLS can be demanded.
//
// Threads: journalServe runs one thread per connection (at most MaxConns, at most
// MaxPerClient from one client address); the settings are read-only once made. When every
// place is taken, a new sender waits for one at most EvictAfter: the receiver ends the
// connection that has gone longest without a completed message, so that a few addresses
// which keep their connections looking busy (NOOP, a trickled message) cannot hold them all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace pelkar {

class CancelCtx;
class SmtpLines;
class SmtpServerTls;
class mbService;
struct mbTenant;

inline constexpr int64_t kMbJournalMaxBytes = 157286400;  // 150 MiB
// Each connection may hold a whole message in memory, so their number is bounded.
inline constexpr int kMbJournalMaxConns = 16;
// A few per client address, so that one client cannot take every place.
inline constexpr int kMbJournalMaxPerClient = 4;

struct mbJournalCfg {
  std::string Listen;
  std::shared_ptr<const SmtpServerTls> TLS;  // none: no STARTTLS
  bool RequireTLS = false;
  // Empty: this machine's own clients only, since a token alone must not open the archive
  // to the whole network.
  std::vector<IPNet> Allow;
  std::string Host;
  int64_t MaxBytes = kMbJournalMaxBytes;
  // From the accept, for every read and write, never extended.
  std::chrono::milliseconds ConnLimit = std::chrono::minutes(10);
  int MaxConns = kMbJournalMaxConns;
  int MaxPerClient = kMbJournalMaxPerClient;
  // The longest wait for the first command and for each next one. A sending server writes
  // its commands at once, so a client that waits longer only holds a place; while most
  // places are taken (three in four) the receiver ends the waits that have lasted
  // BusyIdleLimit, also those under way, all of them at one look. IdleLimit also bounds the
  // wait for each line of a message.
  std::chrono::milliseconds IdleLimit = std::chrono::seconds(30);
  std::chrono::milliseconds BusyIdleLimit = std::chrono::seconds(5);
  // When every place is taken, a connection whose last completed message (or its accept)
  // lies EvictAfter back may be ended for a new sender; of those, one from the address that
  // holds the most places, and of its, the one longest without a message. A new sender waits
  // at most EvictAfter for that and is refused after it.
  std::chrono::milliseconds EvictAfter = std::chrono::seconds(5);
  // The clock of EvictAfter; none: the steady clock. The waits on the socket always use the
  // steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now;

  // `remote` as "host:port" ("[v6]:port").
  bool allowed(std::string_view remote) const;
};

// From "M365B_SMTP_*"; nothing while "M365B_SMTP_LISTEN" is empty. Throws Error
// ("SMTP-Zertifikat: …", `M365B_SMTP_ALLOW "x": …`).
std::optional<mbJournalCfg> mbJournalCfgFromEnv();

// The customer owning the journal address written after "RCPT TO:"; null when none does or
// its archiving is off.
std::shared_ptr<const mbTenant> tenantByJournal(mbService& svc, std::string_view rcpt);

// Listens, starts the spool worker and serves until `ctx` ends; throws Error only when it
// cannot listen.
void journalServe(mbService& svc, const CancelCtx& ctx, const mbJournalCfg& cfg);

// One SMTP dialogue; closes the connection at its end.
void journalConn(mbService& svc, SmtpLines& conn, const mbJournalCfg& cfg);

}  // namespace pelkar

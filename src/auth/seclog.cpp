/*
 * Keeps an encrypted security log in monthly files whose lines form a hash chain. An event becomes
 * JSON, is sealed under a key derived from the data key and is appended as one base64 line; inside
 * it carries the SHA-256 of the line written before. The constructor picks up the last hash and
 * number from the newest file, add continues from there, and verify walks the files in name order
 * and compares each stored hash with the line before it. prune drops whole months, and the audit
 * functions build events from a request and its caller.
 */
#include "auth/seclog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "store/crypt.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kMonthSuffix = ".log";

struct Label {
  std::string_view event, label;
};

// Every event name the views know, with its label; a few have labels but no writer.
constexpr Label kLabels[] = {
    {"login", "Anmeldung"},
    {"login.fail", "Anmeldung fehlgeschlagen"},
    {"login.mfa", "Zweiter Faktor geprüft"},
    {"login.mfa.fail", "Zweiter Faktor falsch"},
    {"logout", "Abmeldung"},
    {"session.idle", "Sitzung wegen Inaktivität beendet"},
    {"setup", "Ersteinrichtung"},
    {"password.change", "Kennwort geändert"},
    {"password.reset", "Kennwort zurückgesetzt"},
    {"mfa.enable", "Zwei-Faktor-Anmeldung eingerichtet"},
    {"mfa.disable", "Zwei-Faktor-Anmeldung entfernt"},
    {"reauth", "Erneute Bestätigung"},
    {"reauth.fail", "Erneute Bestätigung fehlgeschlagen"},
    {"vault.reveal", "Tresor: Kennwort angezeigt"},
    {"vault.change", "Tresor: Eintrag geändert"},
    {"vault.denied", "Tresor: Zugriff verweigert"},
    {"user.change", "Benutzer/Rollen geändert"},
    {"settings.change", "Einstellungen geändert"},
    {"export", "Datenexport"},
    {"delete", "Löschen"},
    {"purge", "Endgültig gelöscht"},
    {"backup", "Sicherung"},
    {"backup.verify", "Sicherung geprüft"},
    {"backup.fail", "Sicherung fehlgeschlagen"},
    {"key.recovery", "Wiederherstellungsschlüssel erzeugt"},
    {"key.migrate", "Daten verschlüsselt (Migration)"},
    {"import", "Datenimport"},
    {"net.denied", "Zugriff aus nicht zugelassenem Netz"},
    {"access.denied", "Zugriff verweigert"},
    {"server.start", "Server gestartet"},
    {"rc.start", "Fernwartung gestartet"},
    {"rc.consent", "Fernwartung: Entscheidung des Benutzers"},
    {"rc.end", "Fernwartung beendet"},
    {"rc.denied", "Fernwartung abgelehnt (Richtlinie)"},
    {"rc.policy", "Fernwartungsrichtlinie geändert"},
    {"rc.recording", "Fernwartungsaufzeichnung angesehen"},
    {"agent.reenroll", "Agent erneut angemeldet – Freigabe erforderlich"},
    {"m365.laps", "Microsoft 365: LAPS-Kennwort angezeigt"},
    {"m365.bitlocker", "Microsoft 365: BitLocker-Schlüssel angezeigt"},
};

// "prev" has to stay the last member, because writtenPrev finds it by its distance from the end of
// the text. An empty user id, address or detail is left out, while "user" and "prev" are written
// even when empty.
std::string encodeEvent(const SecEvent& e) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("seq");
  w.integer(e.Seq);
  w.key("at");
  w.time(e.At.utc());
  w.key("user");
  w.string(e.User);
  if (!e.UserID.empty()) {
    w.key("uid");
    w.string(e.UserID);
  }
  if (!e.IP.empty()) {
    w.key("ip");
    w.string(e.IP);
  }
  w.key("event");
  w.string(e.Event);
  if (!e.Detail.empty()) {
    w.key("detail");
    w.string(e.Detail);
  }
  w.key("ok");
  w.boolean(e.OK);
  w.key("prev");
  w.string(e.Prev);
  w.endObject();
  return out;
}

// "2026-12.log" for a time in December 2026 UTC.
std::string monthFile(const Time& at) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 keeps its own day: second -1 gives 31
  // December 1969 and "1969-12.log", where plain division would give January 1970.
  const sys_days day = floor<days>(sys_seconds(seconds(at.sec)));
  const year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}{}", int(ymd.year()), unsigned(ymd.month()), kMonthSuffix);
}

// Appends `line` in one write and flushes it; throws Error with the system's text.
void appendLine(const std::string& path, std::string_view line) {
  // O_APPEND puts the write at the file's current end, and O_CREAT starts the new month's file
  // with its first entry, readable by the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, otherwise the loop could spin without progress. A
    // short write is no error: the next round sends the remainder.
    if (n <= 0) {
      // errno is saved first, since close may overwrite it before the message is built.
      int err = errno;
      ::close(fd);
      throw Error(fmt::format("{}: {}", path, std::strerror(err)));
    }
    rest.remove_prefix(size_t(n));
  }
  // The caller moves the chain head on as soon as this function returns, so the line has to be
  // flushed to the disk by then.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(fmt::format("{}: {}", path, std::strerror(err)));
  }
  if (::close(fd) != 0) throw Error(fmt::format("{}: {}", path, std::strerror(errno)));
}

}  // namespace

int64_t secLogMonths(const Tx& tx) {
  return tx.SettingInt(kSecLogMonthsSetting, kSecLogMonthsDefault);
}

// An unknown event is returned as its own label. That result is a view of the argument, so the
// caller's text must outlive it.
std::string_view secEventLabel(std::string_view event) {
  for (const Label& l : kLabels) {
    if (l.event == event) return l.label;
  }
  return event;
}

// Reads a log file into trimmed, non-blank lines. On an error the lines gathered so far stay in
// the result, so callers look at `error` before they use `lines`.
SecLogLines readLines(const std::string& path) {
  SecLogLines out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = fmt::format("{}: {}", path, std::strerror(errno));
    return out;
  }
  auto keep = [&](std::string_view line) {
    std::string_view t = trimSpace(line);
    if (!t.empty()) out.lines.emplace_back(t);
  };
  std::string buf(64 << 10, '\0');
  std::string cur;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = fmt::format("{}: {}", path, std::strerror(errno));
      break;
    }
    if (n == 0) {
      // The last line may lack its line feed; it is kept like the others.
      if (!cur.empty()) keep(cur);
      break;
    }
    std::string_view chunk(buf.data(), size_t(n));
    // cur carries an unfinished line from one chunk to the next. A chunk "ab\ncd" completes "ab"
    // and leaves "cd" for the next read to extend.
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      size_t take = lf == std::string_view::npos ? chunk.size() : lf;
      cur.append(chunk.substr(0, take));
      if (cur.size() > kSecLogMaxLine) break;
      if (lf == std::string_view::npos) {
        chunk = {};
      } else {
        keep(cur);
        cur.clear();
        chunk.remove_prefix(lf + 1);
      }
    }
    // Checked again because the break above leaves only the inner loop. The limit keeps a file
    // without line feeds from being gathered in memory whole: cur exceeds it by at most one chunk.
    if (cur.size() > kSecLogMaxLine) {
      out.error = fmt::format("{}: Zeile länger als {} Bytes", path, kSecLogMaxLine);
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string secLogPruneLimit(int year, int month, int day, int64_t months) {
  using namespace std::chrono;
  // Calendar months back, then normalised as a date would be: 31 March less one month is
  // "31 February", which is 3 March in a common year. A retention reaching back before the
  // year 1 gives a limit below every month's name.
  int64_t total = int64_t(year) * 12 + (month - 1) - months;
  if (total < 12) return "0000-01";
  int y = int(total / 12), m = int(total % 12) + 1;
  const year_month ym = std::chrono::year(y) / std::chrono::month(unsigned(m));
  const unsigned last = unsigned((ym / std::chrono::last).day());
  // Continuing that example, day 31 is past February's 28, so the limit moves on to "2026-03". The
  // overflow never passes the next month, as no month is shorter than 28 days.
  if (day > int(last)) {
    const year_month next = ym + std::chrono::months(1);
    y = int(next.year());
    m = int(unsigned(next.month()));
  }
  return fmt::format("{:04d}-{:02d}", y, m);
}

namespace {

// Throws on a member of the wrong type, so that a damaged entry is not taken for one with empty
// fields. A missing "seq" or "at" leaves the event's default.
SecEvent decodePlain(std::string_view plain) {
  Json j = parseJson(plain);
  if (!j.is_object()) throw Error("Eintrag ist kein JSON-Objekt");
  SecEvent e;
  if (const Json* seq = memberValue(j, "seq")) {
    if (!seq->is_number_integer()) throw Error("Eintrag: \"seq\" ist keine ganze Zahl");
    e.Seq = seq->get<int64_t>();
  }
  if (const Json* at = memberValue(j, "at")) {
    std::optional<Time> t = at->is_string() ? parseRFC3339(at->get<std::string>()) : std::nullopt;
    if (!t) throw Error("Eintrag: \"at\" ist keine Zeitangabe");
    e.At = *t;
  }
  struct Field {
    std::string_view key;
    std::string* out;
  };
  for (Field f : {Field{"user", &e.User}, Field{"uid", &e.UserID}, Field{"ip", &e.IP},
                  Field{"event", &e.Event}, Field{"detail", &e.Detail}, Field{"prev", &e.Prev}}) {
    if (!readMember(j, f.key, *f.out))
      throw Error(fmt::format("Eintrag: \"{}\" ist kein Text", f.key));
  }
  if (!readMember(j, "ok", e.OK)) throw Error("Eintrag: \"ok\" ist kein Wahrheitswert");
  return e;
}

// The chain needs only the opened seal and the entry's "prev", which the writer always
// puts last; the seal already proves that nobody without the key wrote the text. Nothing
// when the text does not end that way, for the full decode to judge.
std::optional<std::string_view> writtenPrev(std::string_view plain) {
  constexpr std::string_view kTail = "\"}";
  if (!plain.starts_with('{') || !plain.ends_with(kTail)) return std::nullopt;
  // An entry with a predecessor holds 64 hex digits, the very first one none. For 64 the text must
  // have at least 9 + 64 + 2 = 75 bytes: the key part, the digits and the tail.
  for (const size_t digits : {size_t(64), size_t(0)}) {
    constexpr std::string_view kKey = ",\"prev\":\"";
    if (plain.size() < kKey.size() + digits + kTail.size()) continue;
    const size_t at = plain.size() - kTail.size() - digits;
    if (plain.substr(at - kKey.size(), kKey.size()) != kKey) continue;
    const std::string_view hex = plain.substr(at, digits);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // This is a view into `plain`, valid only as long as that text; verify copies it at once.
    return hex;
  }
  return std::nullopt;
}

}  // namespace

SecLog::SecLog(const std::string& dataDir, std::string_view dataKey, Clock clock)
    : dir_(joinPath(dataDir, kSecLogDir)),
      key_(subKey(dataKey, kSecLogPurpose)),
      clock_(std::move(clock)) {
  try {
    realFS().createDirs(dir_, 0700);
  } catch (const Error&) {
    // The appends find the folder missing and say so, one line each.
  }
  std::vector<std::string> names = files();
  if (names.empty()) return;
  SecLogLines lines = readLines(joinPath(dir_, names.back()));
  if (!lines.error.empty() || lines.lines.empty()) return;
  // The hash is taken over the base64 text without its line feed, as add and verify do; a
  // different form would break the chain at the next entry. It is set before decoding, which may
  // throw.
  last_ = sha256Hex(lines.lines.back());
  try {
    seq_ = decode(lines.lines.back()).Seq;
  } catch (const std::exception&) {
    // A damaged last line keeps the chain head but restarts the numbering; verify reports it.
  }
}

// The lock covers numbering, sealing and appending together, so the order of lines in the file is
// the order of the chain. Standard exceptions end in the server log and do not reach the caller.
void SecLog::add(SecEvent e) {
  std::lock_guard lock(mu_);
  e.Seq = ++seq_;
  e.Prev = last_;
  if (e.At.isZero()) e.At = clock_();
  e.At = e.At.utc();
  try {
    std::string line = base64Encode(gcmSeal(key_, encodeEvent(e), kSecLogPurpose));
    std::string text = line;
    text += '\n';
    appendLine(joinPath(dir_, monthFile(e.At)), text);
    // Moves on only after the append succeeded, so the next entry never refers to a line that
    // failed. The number is used up all the same: if entry 7 fails, entry 8 follows with the hash
    // of entry 6.
    last_ = sha256Hex(line);
  } catch (const std::exception& ex) {
    // Never the entry's content: its detail may name what should stay in the log.
    logf("Sicherheitsprotokoll: Eintrag Nr. {} ({}) nicht geschrieben: {}", e.Seq, e.Event,
         ex.what());
  }
}

std::vector<std::string> SecLog::files() const {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (hasSuffix(name, kMonthSuffix)) out.push_back(std::move(name));
  }
  // A directory error gives no names at all; a partial list could make the constructor continue
  // from a month that is not the newest.
  if (ec) return {};
  // Year and month are zero-padded, so the order by name is also the order in time: "2025-12.log"
  // comes before "2026-01.log".
  std::sort(out.begin(), out.end());
  return out;
}

// Throws when the line is not base64 or the seal does not open, which verify turns into its
// "verändert" message.
std::string SecLog::open(std::string_view line) const {
  std::optional<std::string> sealed = base64Decode(line);
  if (!sealed) throw Error("ungültige Base64-Zeile");
  return gcmOpen(key_, *sealed, kSecLogPurpose);
}

SecEvent SecLog::decode(std::string_view line) const {
  return decodePlain(open(line));
}

// Holds the lock throughout, so no entry is appended during the walk. It stops at the first
// problem, with `count` giving the lines that passed before it.
SecLog::Verified SecLog::verify() {
  std::lock_guard lock(mu_);
  Verified v;
  std::string prev;
  bool first = true;
  for (const std::string& name : files()) {
    SecLogLines lines = readLines(joinPath(dir_, name));
    if (!lines.error.empty()) {
      v.problem = name + ": nicht lesbar";
      return v;
    }
    for (size_t i = 0; i < lines.lines.size(); ++i) {
      const std::string& line = lines.lines[i];
      std::string linePrev;
      try {
        const std::string plain = open(line);
        if (std::optional<std::string_view> p = writtenPrev(plain)) {
          linePrev = *p;
        } else {
          linePrev = decodePlain(plain).Prev;
        }
      } catch (const std::exception&) {
        v.problem = fmt::format("{} Zeile {}: verändert oder nicht entschlüsselbar", name, i + 1);
        return v;
      }
      // The first line has nothing to be compared with: prune may have removed the months before
      // it, and its "prev" then names a line that is gone. `first` and `prev` live outside the
      // file loop, so the chain is also checked from one month to the next.
      if (!first && linePrev != prev) {
        // The number is read only here, so a text the fast path let through is judged by
        // the full decode before it is named.
        SecEvent e;
        try {
          e = decode(line);
        } catch (const std::exception&) {
          v.problem = fmt::format("{} Zeile {}: verändert oder nicht entschlüsselbar", name, i + 1);
          return v;
        }
        v.problem = fmt::format(
            "{} Zeile {} (Nr. {}): Kette unterbrochen – Eintrag fehlt oder wurde verändert", name,
            i + 1, e.Seq);
        return v;
      }
      first = false;
      prev = sha256Hex(line);
      ++v.count;
    }
  }
  return v;
}

void SecLog::prune(int64_t months) {
  // Zero or a negative retention keeps everything.
  if (months <= 0) return;
  std::time_t now = std::time_t(clock_().sec);
  std::tm local{};
  // localtime_r need not read the time zone setting by itself, so tzset does it first.
  tzset();
  if (!localtime_r(&now, &local)) return;
  std::string limit =
      secLogPruneLimit(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, months);
  for (const std::string& name : files()) {
    std::string_view stem = std::string_view(name).substr(0, name.size() - kMonthSuffix.size());
    // The limit's own month stays: with "2026-03", "2026-02.log" goes and "2026-03.log" is kept. A
    // file that cannot be removed is passed over, and the next call tries it again.
    if (stem < limit) {
      std::error_code ec;
      std::filesystem::remove(joinPath(dir_, name), ec);
    }
  }
}

std::string auditAddress(const Request& r) {
  return hostOfAddress(r.remoteAddr());
}

// A null log records nothing. Without a request the address stays empty, without a caller the name
// and user id do.
void audit(SecLog* log, const Request* r, const AuditCaller* who, std::string_view event,
           std::string_view detail, bool ok) {
  if (!log) return;
  SecEvent e;
  if (who) {
    e.User = who->name;
    e.UserID = who->userID;
  }
  if (r) e.IP = auditAddress(*r);
  e.Event = event;
  e.Detail = detail;
  e.OK = ok;
  log->add(std::move(e));
}

// For callers that have only a name: the user id stays empty, so the entry is written without
// "uid".
void auditName(SecLog* log, const Request* r, std::string_view user, std::string_view event,
               std::string_view detail, bool ok) {
  if (!log) return;
  SecEvent e;
  e.User = user;
  if (r) e.IP = auditAddress(*r);
  e.Event = event;
  e.Detail = detail;
  e.OK = ok;
  log->add(std::move(e));
}

}  // namespace pelkar

// The frame of the "archive/…" operations (the steps they share and the dispatch), the
// readers of their values, and the four operations on the archive as a whole: status, the
// seal list, sealing now and the import of old mail.

#include "m365backup/archive/api.h"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/archive/seal.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/api.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// The seal list reads no further back than this, so that an archive of decades answers
// without reading every seal it ever wrote.
constexpr size_t kArcSealsMax = 400;

std::string arcApiTime(const Time& t) {
  return formatRFC3339Nano(t);
}

// "YYYY-MM-DD" and the year of a UTC time, without going through a text form: the status
// pass runs this for every entry of the archive.
struct ArcDay {
  // Ten characters of date and the closing zero.
  char text[11];
  int year;
};
ArcDay arcDayOf(const Time& t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so that a time before 1970 keeps its day: -1 second belongs to
  // 1969-12-31, not to 1970-01-01.
  const date::sys_days day = date::floor<date::days>(sys_seconds(seconds(t.sec)));
  const date::year_month_day ymd(day);
  ArcDay out{};
  out.year = int(ymd.year());
  // format_to_n stops after 10 characters and writes no closing zero, hence the line after it.
  fmt::format_to_n(out.text, 10, "{:04d}-{:02d}-{:02d}", out.year, unsigned(ymd.month()),
                   unsigned(ymd.day()));
  out.text[10] = '\0';
  return out;
}

// Goes through the text of mbWriteArcHold and parses it back, so the form of a hold is defined in
// that one writer.
Json arcHoldJSON(const mbArcHold& h) {
  std::string out;
  JsonWriter w(out);
  mbWriteArcHold(w, h);
  return parseJson(out);
}

// Combines the counters kept in the archive's state with figures that need a pass over all
// entries: expired, onHold, the oldest and newest day and the years in which retention ends. The
// tenant must carry a mail policy, as c.t.Mail is dereferenced unchecked.
void arcStatus(mbArcCall& c) {
  mbArc& a = c.arc;
  const Time now = c.svc.clock().utc();
  int64_t expired = 0, onHold = 0;
  std::string oldest, newest;
  bool first = true;
  std::map<int, int64_t> byYear;
  for (const std::string& month : a.state.Months) {
    for (const mbArcEntry& e : a.shard(month)) {
      if (e.Deleted) continue;
      // A hold outweighs the end of retention: an entry past its date but on hold counts under
      // onHold only. One whose retention ends exactly now is not expired yet.
      if (e.RetainUntil < now && !e.Hold) ++expired;
      if (e.Hold) ++onHold;
      const ArcDay day = arcDayOf(e.Date);
      const std::string_view text(day.text, 10);
      // The first entry sets both ends, since an empty oldest would sort before any date and never
      // be replaced. After that, comparing the texts is comparing the dates, because year, month
      // and day have fixed widths.
      if (first) {
        oldest = newest = text;
        first = false;
      } else if (text > newest) {
        newest = text;
      } else if (text < oldest) {
        oldest = text;
      }
      // Grouped by the year retention ends, not the year of the message; expired entries and those
      // on hold are included.
      ++byYear[arcDayOf(e.RetainUntil).year];
    }
  }
  Json holds = Json::array();
  for (const mbArcHold& h : a.state.Holds) {
    // An empty Released marks a hold still in force; lifted ones are left out.
    if (h.Released.empty()) holds.push_back(arcHoldJSON(h));
  }
  Json years = Json::object();
  for (const auto& [year, n] : byYear) years[fmt::format("{:04d}", year)] = n;
  const mbMailPolicy& mail = *c.t.Mail;
  mbJSON(c.w, 200,
         Json{{"exists", true},
              {"id", a.state.ID},
              {"created", arcApiTime(a.state.Created)},
              {"count", a.state.Count},
              {"bytes", a.state.Bytes},
              {"private", a.state.Private},
              {"deleted", a.state.Deleted},
              {"excluded", a.state.Excluded},
              {"duplicates", a.state.Dups},
              {"expired", expired},
              {"onHold", onHold},
              {"holds", std::move(holds)},
              {"oldest", oldest},
              {"newest", newest},
              {"retainByYear", std::move(years)},
              {"sealSeq", a.state.SealSeq},
              {"sealTime", arcApiTime(a.state.SealTime)},
              {"sealHash", a.state.SealHash},
              {"pending", a.state.Pending.size()},
              {"storage", a.st->Name()},
              {"lockMode", mail.Storage.LockMode},
              {"years", a.years},
              {"signPub", base64Encode(a.pub)},
              {"journal",
               {{"in", a.state.JournalIn},
                {"ok", a.state.JournalOK},
                {"err", a.state.JournalErr},
                {"last", arcApiTime(a.state.JournalAt)}}},
              {"since", arcApiTime(mail.Since)},
              {"months", a.state.Months.size()}});
}

void arcSeals(mbArcCall& c) {
  mbArc& a = c.arc;
  std::vector<std::string> keys;
  try {
    keys = a.st->List(c.ctx, a.prefix + "siegel/");
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return;
  }
  // Starts as null and becomes an array with the first push_back, so an archive without a readable
  // seal answers "seals": null.
  Json seals = nullptr;
  size_t n = 0;
  // Walks the listing from its end. Only seals that were read and parsed count towards the limit,
  // so skipped keys do not use it up.
  for (auto k = keys.rbegin(); k != keys.rend() && n < kArcSealsMax; ++k) {
    if (!k->ends_with(".json")) continue;
    std::string bytes;
    mbArcSealDoc d;
    try {
      bytes = a.st->Get(c.ctx, *k);
      d = mbParseSealDoc(bytes);
    } catch (const std::exception&) {
      continue;
    }
    // The hash is taken over the bytes as stored, not over the parsed document, whose rewritten
    // text could differ.
    seals.push_back(Json{{"seq", d.Seq},
                         {"date", d.Date},
                         {"created", d.Created},
                         {"count", d.Count},
                         {"root", d.Root},
                         {"prev", d.Prev},
                         {"hash", sha256Hex(bytes)}});
    ++n;
  }
  mbJSON(c.w, 200, Json{{"seals", std::move(seals)}, {"signPub", base64Encode(a.pub)}});
}

void arcSealNow(mbArcCall& c) {
  try {
    c.arc.seal(c.ctx, true);
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return;
  }
  // Read after the call, so it is the sequence number the state holds once sealing is done.
  mbJSON(c.w, 200, Json{{"ok", true}, {"seq", c.arc.state.SealSeq}});
}

// Each message is answered on its own in "results" (by its place in the list): one the
// archive refuses leaves the others of the batch archived, counted under "failed".
void arcImport(mbArcCall& c) {
  mbArc& a = c.arc;
  const std::vector<std::string> emls = mbArcList(c.body, "emls");
  const std::string mailbox = mbArcText(c.body, c.query, "mailbox");
  const std::string folder = mbArcText(c.body, c.query, "folder");
  int64_t added = 0, skipped = 0, failed = 0;
  Json results = Json::array();
  for (size_t i = 0; i < emls.size(); ++i) {
    const std::optional<std::string> msg = base64Decode(emls[i]);
    // Text that is no base64, or decodes to nothing, is marked "invalid" in results and enters
    // none of the three sums: two added, one duplicate and one invalid give added 2, skipped 1,
    // failed 0.
    if (!msg || msg->empty()) {
      results.push_back({{"index", i}, {"result", "invalid"}});
      continue;
    }
    mbArcSource src;
    src.Mailbox = mailbox;
    src.Folder = folder;
    src.Source = "import";
    // The time of the import, not a date from the message. All messages of the batch share the
    // mailbox and folder of the request.
    src.Received = c.svc.clock().utc();
    try {
      const mbArcIngest r = a.ingest(c.ctx, c.t, *msg, src);
      Json row = {{"index", i}, {"result", r.result}};
      // Not every outcome comes with an entry, so the hash and the retention date may be absent
      // from a row.
      if (r.entry) {
        row["sha"] = r.entry->SHA;
        row["retainUntil"] = formatRFC3339(r.entry->RetainUntil.utc());
      }
      results.push_back(std::move(row));
      // Whatever the archive answers other than "added", such as a duplicate or an excluded
      // message, counts as skipped.
      if (r.result == "added") {
        ++added;
      } else {
        ++skipped;
      }
    } catch (const std::exception& e) {
      // If the request itself was cancelled, this throws and ends the import; otherwise each
      // remaining message would be reported as an error of its own.
      c.ctx.check();
      ++failed;
      results.push_back({{"index", i}, {"result", "error"}, {"error", e.what()}});
    }
  }
  // Saved and sealed once for the whole batch, after the loop, and saved first. If either fails
  // the caller gets a 500 without the results per message.
  try {
    a.save(c.ctx);
    a.seal(c.ctx, false);
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return;
  }
  try {
    c.svc.audit(
        c.t.CustomerID, "archive.import", c.actor,
        fmt::format("Altbestand: {} Nachrichten aufgenommen, {} Dubletten/ausgeschlossen{}", added,
                    skipped, failed > 0 ? fmt::format(", {} abgewiesen", failed) : ""));
  } catch (const std::exception&) {
    // The messages are in the archive and sealed; the audit's own log line tells of this.
  }
  mbJSON(c.w, 200,
         Json{{"added", added}, {"skipped", skipped}, {"failed", failed}, {"results", results}});
}

using ArcOp = void (*)(mbArcCall&);

// The table is built on first use and never changed afterwards, so requests can read it at the
// same time. The keys are the full operation names, including "archive/".
const std::map<std::string, ArcOp, std::less<>>& arcOps() {
  static const std::map<std::string, ArcOp, std::less<>> ops = {
      {"archive/status", arcStatus},       {"archive/seals", arcSeals},
      {"archive/seal", arcSealNow},        {"archive/import", arcImport},
      {"archive/item", arcItem},           {"archive/raw", arcRaw},
      {"archive/search", arcSearch},       {"archive/export", arcExport},
      {"archive/hold", arcHold},           {"archive/extend", arcExtend},
      {"archive/private", arcPrivate},     {"archive/delete", arcDelete},
      {"archive/deletions", arcDeletions},
  };
  return ops;
}

// A text member of the filter: taken when it is a string, skipped otherwise.
void arcFilterText(const Json& body, std::string_view key, std::string& out) {
  if (const Json* m = memberValue(body, key); m && m->is_string()) out = m->get<std::string>();
}
void arcFilterBool(const Json& body, std::string_view key, bool& out) {
  if (const Json* m = memberValue(body, key); m && m->is_boolean()) out = m->get<bool>();
}
void arcFilterInt(const Json& body, std::string_view key, int64_t& out) {
  if (const Json* m = memberValue(body, key)) jsonWhole(*m, out);
}

}  // namespace

// The query wins over the body, and the first of repeated values counts. A key that is present but
// blank also wins: "?mailbox=" gives "" even when the body names a mailbox.
std::string mbArcText(const Json& body, const Values& query, std::string_view key) {
  if (auto it = query.find(key); it != query.end() && !it->second.empty()) return it->second[0];
  return exactText(body, key);
}

// A missing member or one that is no list gives an empty list. Elements that are no text are
// printed rather than dropped, so that positions still match the caller's list, which arcImport
// relies on for "index".
std::vector<std::string> mbArcList(const Json& body, std::string_view key) {
  std::vector<std::string> out;
  const Json* m = exactMember(body, key);
  if (!m || !m->is_array()) return out;
  out.reserve(m->size());
  for (const Json& e : *m) out.push_back(e.is_string() ? e.get<std::string>() : goPrint(e));
  return out;
}

// Reads the body only; unlike mbArcText it does not look at the query.
bool mbArcFlag(const Json& body, std::string_view key) {
  return exactTrue(body, key);
}

// Fills the filter from the body and then lets the query overwrite the seven texts. The numbers
// and the flags come from the body alone, apart from auditor.
mbArcFilter mbArcFilterOf(const Json& body, const Values& query) {
  mbArcFilter f;
  arcFilterText(body, "q", f.Q);
  arcFilterText(body, "from", f.From);
  arcFilterText(body, "to", f.To);
  arcFilterText(body, "dateFrom", f.DateFrom);
  arcFilterText(body, "dateTo", f.DateTo);
  arcFilterText(body, "mailbox", f.Mailbox);
  arcFilterText(body, "private", f.Private);
  arcFilterBool(body, "auditor", f.Auditor);
  arcFilterBool(body, "expired", f.Expired);
  arcFilterBool(body, "hold", f.Hold);
  arcFilterBool(body, "deleted", f.Deleted);
  arcFilterInt(body, "offset", f.Offset);
  arcFilterInt(body, "limit", f.Limit);
  const std::pair<std::string_view, std::string*> texts[] = {
      {"q", &f.Q},
      {"from", &f.From},
      {"to", &f.To},
      {"dateFrom", &f.DateFrom},
      {"dateTo", &f.DateTo},
      {"mailbox", &f.Mailbox},
      {"private", &f.Private},
  };
  for (const auto& [key, field] : texts) {
    if (auto it = query.find(key); it != query.end() && !it->second.empty()) {
      *field = it->second[0];
    }
  }
  // Can only switch the flag on: with true in the body, "auditor=0" in the query leaves it true.
  if (mbArcText(body, query, "auditor") == "1") f.Auditor = true;
  return f;
}

// Takes the customer's lock, opens the archive, looks up the operation and runs it with everything
// bundled in one mbArcCall. The archive is opened before the name is checked, so an unknown
// operation on an archive that does not open answers 409, not 404.
void apiArchive(mbService& svc, ResponseWriter& w, Request& r, const mbTenant& t,
                const std::string& op, const Json& body, const Values& query) {
  const CancelCtx ctx(r.stopToken());
  std::string actor = mbArcText(body, query, "actor");
  // Resolved before the lock: a view costs an HMAC and needs no archive.
  mbView view = svc.viewOf(r, t.CustomerID);
  // Held until the function returns, so it covers opening, the operation and its answer. The
  // archive is declared after the lock and therefore destroyed before the lock is released.
  std::lock_guard lock(mbArcLock(svc, t.CustomerID).mu);
  std::unique_ptr<mbArc> arc;
  try {
    arc = svc.arcOpen(ctx, t);
  } catch (const std::exception& e) {
    // For the status, an archive that cannot be opened is a regular answer with the reason in
    // "error"; for the other operations it is a conflict.
    if (op == "archive/status") {
      mbJSON(w, 200, Json{{"exists", false}, {"error", e.what()}});
    } else {
      mbJSONError(w, 409, e.what());
    }
    return;
  }
  const auto found = arcOps().find(op);
  if (found == arcOps().end()) {
    mbJSONError(w, 404, "unbekannte Funktion");
    return;
  }
  // The call mostly borrows: the archive, body and query must outlive it, which they do, as the
  // operation finishes before this function returns.
  mbArcCall c{svc, w, r, t, body, query, ctx, std::move(actor), std::move(view), *arc};
  try {
    found->second(c);
  } catch (const std::exception& e) {
    // An operation answers its own failures; this is what none of them foresaw.
    logf("Archiv {} {}: {}", t.CustomerID, op, e.what());
    // Status 0 means no answer has been started. Once one has, a second must not be written into
    // it, and the log line is all that remains.
    if (w.status() == 0) mbJSONError(w, 500, e.what());
  }
}

}  // namespace pelkar

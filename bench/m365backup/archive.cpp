// The mail archive's two hot paths into a local store under /dev/shm, each beside the least
// work the same bytes need, measured in the same run:
// - ingest of 2,000 messages of about 60 KiB (text and a base64 attachment) beside SHA-256,
//   mbCompress at the archive's level and mbSeal of the same messages; what ingest adds is the
//   parse, the metadata object, the wrapped message key and the object and lock files;
// - save of one month of 50,000 entries with its state beside gzip and AES-GCM of the JSON
//   bytes that save writes (the shard and the state gzip-compressed and sealed as every local
//   file, the index copy sealed as it is).
// - the auditor's export of the same 2,000 messages to a sink that drops the bytes, beside
//   zlib's raw deflate and CRC-32 of the messages at the ZIP writer's level; what the export
//   adds is reading, decrypting and checking each message and the index;
// - search with a two-word query over 100,000 entries in 12 months, beside a plain
//   case-insensitive substring scan of the same texts (ASCII lower case into one buffer).
// - the API's "archive/status" over 100,000 saved entries in 24 months (opening, the lock,
//   every shard read from its file, the pass and the answer), beside opening the archive and
//   reading the same shards alone.
// Each figure is the best of three runs, each into a fresh archive.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/compress.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/mail/summary.h"
#include "base/timeutil.h"
#include "bench_support.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar::bench {

namespace {

// Builds synthetic mails and index entries, runs the archive on them and prints the time of each
// operation as a ratio to a reference workload. archiveFigures creates one service in a scratch
// directory, measures ingest and save itself and then passes the service on for export, search and
// status; archiveStatusFigures runs the status part alone. Each measurement registers customers of
// its own first, because the archive is opened from the tenant that the service returns, and it
// opens the archive while holding that customer's archive lock. Filling an archive stays outside
// the timed part, except where ingest is what is measured. Where a result is checked, a mismatch
// ends the program, so that no figure is printed for work that was not done.
constexpr int kArcMails = 2000;
constexpr int kArcEntries = 50000;

// Linear congruential generator modulo 2^32 that advances the caller's state in place. The low
// bits of such a generator repeat after very few steps, so the lowest eight are dropped and the
// result stays below 2^24. The same seed gives the same sequence, which keeps the data comparable
// between runs.
uint32_t arcNext(uint32_t& x) {
  x = x * 1103515245u + 12345u;
  return x >> 8;
}

// Joins words and numbers until the text has at least n bytes. The last token is not cut: the
// longest is nine bytes plus a three-byte sentence end, so the result can exceed n by up to 11
// bytes. With n = 0 it is empty.
std::string arcWords(size_t n, uint32_t seed) {
  static const char* kWords[] = {"Sehr",     "geehrte", "Damen",     "und",     "Herren",
                                 "Rechnung", "Angebot", "Lieferung", "Termin",  "Projekt",
                                 "Wartung",  "Vertrag", "bitte",     "Quartal", "Grüßen"};
  std::string s;
  for (uint32_t x = seed; s.size() < n;) {
    const uint32_t r = arcNext(x);
    // One draw decides both the token and what follows it. For example r = 99 is divisible by 11
    // and by 9 and gives "99" with a full stop and line break, while r = 16 gives "geehrte" and a
    // space.
    s += r % 11 == 0 ? std::to_string(r % 100000) : kWords[r % std::size(kWords)];
    s += r % 9 == 0 ? ".\r\n" : " ";
  }
  return s;
}

// About 60 KiB: 8 KiB of text, and a 40 KB attachment (half noise, half text) in base64.
std::string arcBenchMessage(int i) {
  std::string att;
  // The cast keeps the low byte of each draw, so this half hardly compresses, while the words
  // appended next compress well. The seed depends on i, which gives every message a different
  // attachment.
  for (uint32_t x = uint32_t(i) * 7919u + 1; att.size() < 20000;) att += char(arcNext(x));
  att += arcWords(20000, uint32_t(i) + 99);
  std::string m = "From: lieferant" + std::to_string(i % 37) + "@partner.example\r\n";
  m += "To: anna@k.de, buchhaltung@k.de\r\nSubject: Rechnung " + std::to_string(i) + "\r\n";
  // The minute runs from 10 to 59, so it has two digits without padding: i = 49 gives 59 and i =
  // 50 starts again at 10.
  m += "Date: Mon, 03 Jun 2024 10:" + std::to_string(10 + i % 50) + ":00 +0200\r\n";
  m += "Message-Id: <" + std::to_string(i) + "@partner.example>\r\nMIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + arcWords(8000, uint32_t(i)) +
       "\r\n--g\r\n";
  m += "Content-Type: application/pdf; name=\"Rechnung-" + std::to_string(i) +
       ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // Base64 turns the 40,000 bytes into about 53,300 characters, which with the 8,000 bytes of text
  // make up nearly all of the message. Its alphabet has no hyphen, so the attachment cannot
  // contain the "--g" delimiter.
  m += mbB64Wrap(att, 76, false) + "\r\n--g--\r\n";
  return m;
}

// Registers a customer with a local archive and initialises that archive. The id is part of the
// storage path, so a new id means an empty archive; callers put the run number into it to start
// afresh. It has to run before svc.tenant(id) and arcOpen are used for that id.
void arcBenchCustomer(mbService& svc, const std::string& id, const std::string& dir) {
  mbTenant t;
  t.CustomerID = id;
  t.Domain = "k.de";
  mbMailPolicy mail;
  mail.Archiving = true;
  mail.Storage.Kind = "local";
  mail.Storage.Path = dir + "/archiv-" + id;
  t.Mail = mail;
  svc.writeEnc(id, "kunde.enc", mbTenantJSON(t));
  {
    // The map is shared, so it is changed under the service's mutex. The inner block releases the
    // mutex before arcInit is called, which therefore does not run with it held.
    std::lock_guard lock(svc.mu);
    svc.tenants[id] = std::make_shared<const mbTenant>(t);
  }
  svc.arcInit(CancelCtx(), id, parseJson(mbMailPolicyJSON(mail)));
}

// An entry as ingest makes it, with a search text of a short business mail.
mbArcEntry arcBenchEntry(int i, const std::string& ak) {
  mbArcEntry e;
  // Numbers start at 1, so i = 0 becomes entry 1. Callers that fill in the state by hand set Next
  // to the entry count plus one to match.
  e.No = i + 1;
  e.SHA = sha256Hex("nachricht " + std::to_string(i));
  e.MsgID = "<" + std::to_string(i) + "@partner.example>";
  e.Date = Time::now();
  e.From = "lieferant" + std::to_string(i % 37) + "@partner.example";
  e.To = {"anna@k.de", "buchhaltung@k.de"};
  e.Subject = "Rechnung " + std::to_string(i);
  e.Size = 61000 + i % 1000;
  e.Mailboxes = {"anna@k.de"};
  e.Folder = "Posteingang";
  e.Dir = "in";
  e.Source = "graph";
  e.Archived = Time::now();
  // Needs Date to be set already. A caller that replaces Date afterwards has to compute this again
  // if the retention end is to match, as arcStatusFigures does.
  e.RetainUntil = mbArcUntil(e.Date, 10);
  e.Years = 10;
  e.Atts = {"Rechnung-" + std::to_string(i) + ".pdf"};
  e.Stored = 42000;
  // The random key is sealed under ak together with the label "dek|" and the entry's SHA, so SHA
  // must be set first and ak must be the key of the archive that receives the entry. The sealed
  // bytes are random, which puts a part into each entry that gzip can hardly shrink.
  e.DEK = base64Encode(mbSeal(ak, randomBytes(32), "dek|" + e.SHA));
  e.Text = arcWords(1200, uint32_t(i));
  // A default for the save measurement, which uses a single month. The search and status
  // measurements spread their entries over several months and overwrite Month and Date.
  e.Month = "2024-06";
  return e;
}

// Kept so the compiler cannot drop the checksums.
uLong arcCrcSink = 0;

// Raw deflate (as in a ZIP entry) and CRC-32 of `data`; the compressed size.
size_t arcDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits select raw deflate without the zlib header and trailer. The bound below
  // is asked for after this call because it depends on the parameters set here.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  // zlib declares next_in without const by default but does not write through it, so the cast
  // leaves the caller's string unchanged.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  // The output buffer has the size given by deflateBound, so a single call with Z_FINISH can
  // complete the stream and no loop is needed. The lengths go through uInt, so the input has to
  // stay below 4 GiB.
  deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  arcCrcSink ^= crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
  return n;
}

void arcExportFigures(mbService& svc, const std::string& dir, const std::vector<std::string>& mails,
                      size_t raw) {
  const CancelCtx ctx;
  size_t sink = 0;
  // Starts far above any real duration, so that the first run replaces it in the minimum.
  double tExport = 1e30, tRef = 1e30;
  for (int run = 0; run < 3; ++run) {
    const std::string id = "export-" + std::to_string(run);
    arcBenchCustomer(svc, id, dir);
    const auto t = svc.tenant(id);
    // Declared before arc, so it is released after arc is destroyed, and the archive is never in
    // use without its lock. The lock covers the whole run, including the ingest that prepares it.
    std::lock_guard lock(mbArcLock(svc, id).mu);
    auto arc = svc.arcOpen(ctx, *t);
    std::vector<mbArcEntry> entries;
    for (const std::string& m : mails) {
      entries.push_back(*arc->ingest(ctx, *t, m, {.Source = "import"}).entry);
    }
    // Timed once per pass; the best of three comes from the outer loop, because each pass needs a
    // new customer and archive, which a repetition inside bestSeconds would not create.
    tExport = std::min(tExport, bestSeconds(
                                    [&] {
                                      const mbArcExported r = arc->exportPackage(
                                          ctx, entries, true, 0,
                                          [&](std::string_view d) { sink += d.size(); });
                                      // The export has to report as many files as there are
                                      // messages. A short export would otherwise look fast.
                                      if (!r.error.empty() || r.files != int64_t(mails.size())) {
                                        std::fprintf(stderr, "export: %s\n", r.error.c_str());
                                        std::exit(1);
                                      }
                                    },
                                    1));
    tRef = std::min(tRef, bestSeconds(
                              [&] {
                                for (const std::string& m : mails) sink += arcDeflate(m);
                              },
                              1));
  }
  std::printf("\nGoBD-Archiv: Prüferexport von %zu Nachrichten (%.1f MB) nach /dev/null\n",
              mails.size(), double(raw) / 1e6);
  std::printf("  export                        %7.3f s, %7.1f MB/s\n", tExport,
              double(raw) / 1e6 / tExport);
  std::printf("  zlib deflate + crc32          %7.3f s, %7.1f MB/s\n", tRef,
              double(raw) / 1e6 / tRef);
  std::printf("  time ratio export/reference %.2fx (goal <= 1.3x)\n", tExport / tRef);
  // Reading the sum makes the exported and deflated sizes count as used, so the work behind them
  // cannot be optimised away.
  if (sink == 0 || arcCrcSink == 1) std::printf(" ");
}

void arcSearchFigures(mbService& svc, const std::string& dir) {
  constexpr int kEntries = 100000, kMonths = 12;
  const CancelCtx ctx;
  arcBenchCustomer(svc, "suche", dir);
  const auto t = svc.tenant("suche");
  std::lock_guard lock(mbArcLock(svc, "suche").mu);
  auto arc = svc.arcOpen(ctx, *t);
  // The months are registered first because the loop below picks each entry's month from this list
  // and the reference scan walks it too.
  for (int m = 0; m < kMonths; ++m) arc->state.Months.push_back(fmt::format("2024-{:02d}", m + 1));
  for (int i = 0; i < kEntries; ++i) {
    mbArcEntry e = arcBenchEntry(i, arc->ak);
    // Deals the entries out in turn: 100,000 over 12 months gives 8,334 in each of the first four
    // and 8,333 in the others.
    e.Month = arc->state.Months[size_t(i % kMonths)];
    e.Date = *parseRFC3339(e.Month + "-10T08:00:00Z");
    // The entry is moved inside push_back, after shard has already used e.Month, so the month is
    // still intact for the lookup. Nothing is saved here; the search runs on the shards in memory.
    arc->shard(e.Month).push_back(std::move(e));
  }
  // The reference requires both words, in any order and as parts of longer ones: entry 4711
  // matches through its subject, and so does entry 14711.
  const mbArcFilter f{.Q = "Rechnung 4711"};
  int64_t found = 0, refFound = 0;
  const double tSearch = bestSeconds([&] { found = arc->search(f).total; }, 3);
  const double tRef = bestSeconds(
      [&] {
        // The scan is repeated three times, and without the reset the count would add up over the
        // repetitions.
        refFound = 0;
        std::string hay;
        for (const std::string& month : arc->state.Months) {
          for (const mbArcEntry& e : arc->shard(month)) {
            hay = e.Subject + ' ' + e.From;
            // The spaces keep a word from matching across the border between two fields.
            for (const std::string& s : e.To) hay += ' ' + s;
            for (const std::string& s : e.Atts) hay += ' ' + s;
            hay += ' ';
            hay += e.Text;
            std::transform(hay.begin(), hay.end(), hay.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            if (hay.find("rechnung") != std::string::npos &&
                hay.find("4711") != std::string::npos) {
              ++refFound;
            }
          }
        }
      },
      3);
  std::printf("\nGoBD-Archiv: Suche \"%s\" über %d Einträge in %d Monaten (%lld Treffer)\n",
              f.Q.c_str(), kEntries, kMonths, static_cast<long long>(found));
  std::printf("  search                        %7.3f s\n", tSearch);
  std::printf("  plain substring scan          %7.3f s (%lld Treffer)\n", tRef,
              static_cast<long long>(refFound));
  std::printf("  time ratio search/reference %.2fx (goal <= 2x)\n", tSearch / tRef);
}

void arcStatusFigures(mbService& svc, const std::string& dir) {
  constexpr int kEntries = 100000, kMonths = 24;
  const CancelCtx ctx;
  arcBenchCustomer(svc, "status", dir);
  const auto t = svc.tenant("status");
  {
    // The inner block ends the lock and the opened archive before anything is timed. The reference
    // takes the same lock again, and both timed parts work from what save has written.
    std::lock_guard lock(mbArcLock(svc, "status").mu);
    auto arc = svc.arcOpen(ctx, *t);
    for (int m = 0; m < kMonths; ++m) {
      // Month 0 becomes 2023-01, month 13 becomes 2024-02 and month 23 becomes 2024-12.
      arc->state.Months.push_back(fmt::format("{}-{:02d}", 2023 + m / 12, m % 12 + 1));
    }
    for (int i = 0; i < kEntries; ++i) {
      mbArcEntry e = arcBenchEntry(i, arc->ak);
      e.Month = arc->state.Months[size_t(i % kMonths)];
      // Days stay between 1 and 28, so the date exists in every month, February included, and the
      // parse result can be dereferenced.
      e.Date = *parseRFC3339(e.Month + fmt::format("-{:02d}T08:00:00Z", 1 + i % 28));
      e.RetainUntil = mbArcUntil(e.Date, 10);
      // Puts 1,031 of the 100,000 entries on hold (i = 0, 97, up to 99,910), the number to expect
      // in the printed answer.
      e.Hold = i % 97 == 0;
      // The entries go straight into the shards instead of through ingest, so the hash index, the
      // dirty months, the count and the next number are maintained here by hand. The lines that
      // read e must stay above the move.
      arc->state.ShaIdx[e.SHA] = e.Month;
      arc->dirty.insert(e.Month);
      arc->shard(e.Month).push_back(std::move(e));
    }
    arc->state.Count = kEntries;
    arc->state.Next = kEntries + 1;
    arc->save(ctx);
  }
  std::string answer;
  const double tStatus = bestSeconds(
      [&] {
        Request r("POST", "/api/tenants/status/archive/status");
        ResponseRecorder w;
        // Calls the handler directly with a recorder, so no network or server time enters the
        // figure.
        apiArchive(svc, w, r, *t, "archive/status", Json::object(), {});
        answer = w.body();
      },
      3);
  size_t read = 0;
  const double tRef = bestSeconds(
      [&] {
        std::lock_guard lock(mbArcLock(svc, "status").mu);
        auto arc = svc.arcOpen(ctx, *t);
        read = 0;
        for (const std::string& month : arc->state.Months) read += arc->shard(month).size();
      },
      3);
  const Json st = parseJson(answer);
  // An answer without a count yields 0 and fails here too, and its first 200 bytes are printed.
  // The second half checks that the reference really read every entry.
  if (st.value("count", 0) != kEntries || read != size_t(kEntries)) {
    std::fprintf(stderr, "status: %s\n", answer.substr(0, 200).c_str());
    std::exit(1);
  }
  std::printf("\nGoBD-Archiv: \"archive/status\" über %d Einträge in %d Monaten (%lld gesperrt)\n",
              kEntries, kMonths, static_cast<long long>(st.value("onHold", 0)));
  std::printf("  archive/status                %7.3f s\n", tStatus);
  std::printf("  open + read the shards        %7.3f s\n", tRef);
  std::printf("  time ratio status/reference %.2fx (goal <= 1.5x)\n", tStatus / tRef);
}

}  // namespace

void archiveFigures() {
  const std::string dir = scratchDir("m365b-archiv");
  std::unique_ptr<mbService> svc = mbNewService(dir, "", {mbRegisterCore});
  const CancelCtx ctx;

  std::vector<std::string> mails;
  size_t raw = 0;
  for (int i = 0; i < kArcMails; ++i) {
    mails.push_back(arcBenchMessage(i));
    raw += mails.back().size();
  }
  const std::string key = randomBytes(32);
  size_t sink = 0;
  double tIngest = 1e30, tRef = 1e30, tParse = 1e30;
  for (int run = 0; run < 3; ++run) {
    const std::string id = "ingest-" + std::to_string(run);
    arcBenchCustomer(*svc, id, dir);
    const auto t = svc->tenant(id);
    std::lock_guard lock(mbArcLock(*svc, id).mu);
    auto arc = svc->arcOpen(ctx, *t);
    mbArcSource src;
    src.Mailbox = "anna@k.de";
    src.Folder = "Posteingang";
    src.Source = "graph";
    src.Received = Time::now();
    tIngest = std::min(tIngest, bestSeconds(
                                    [&] {
                                      for (const std::string& m : mails) {
                                        // Any result other than "added" stops the benchmark, so
                                        // each message has to be new to the archive. The number in
                                        // its headers makes it unique, and the run's own customer
                                        // starts without earlier messages.
                                        if (arc->ingest(ctx, *t, m, src).result != "added") {
                                          std::fprintf(stderr, "ingest: nicht aufgenommen\n");
                                          std::exit(1);
                                        }
                                      }
                                    },
                                    1));
    tRef = std::min(tRef, bestSeconds(
                              [&] {
                                for (const std::string& m : mails) {
                                  const std::string sha = sha256Hex(m);
                                  sink +=
                                      mbSeal(key, mbCompress(m, arc->comp), "eml2|" + sha).size();
                                }
                              },
                              1));
    // Measured separately to show how much of the ingest time goes into parsing, which the
    // reference does not do.
    tParse = std::min(tParse, bestSeconds(
                                  [&] {
                                    for (const std::string& m : mails) {
                                      sink += mbParseMail(m).Text.size();
                                    }
                                  },
                                  1));
  }
  std::printf(
      "\nGoBD-Archiv: ingest von %d Nachrichten (%.1f MB, je etwa %.0f KiB) nach /dev/shm\n",
      kArcMails, double(raw) / 1e6, double(raw) / kArcMails / 1024);
  std::printf("  ingest                       %8.0f Nachrichten/s, %7.1f MB/s\n",
              kArcMails / tIngest, double(raw) / 1e6 / tIngest);
  std::printf("  sha256 + mbCompress + mbSeal %8.0f Nachrichten/s, %7.1f MB/s\n", kArcMails / tRef,
              double(raw) / 1e6 / tRef);
  std::printf("  (of ingest: mbParseMail alone %.2f s of %.2f s)\n", tParse, tIngest);
  std::printf("  time ratio ingest/reference %.2fx (goal <= 3x)\n", tIngest / tRef);

  // save: one month of 50,000 entries, all pending for the next seal.
  double tSave = 1e30, tSaveRef = 1e30;
  size_t shardBytes = 0, stateBytes = 0;
  for (int run = 0; run < 3; ++run) {
    const std::string id = "save-" + std::to_string(run);
    arcBenchCustomer(*svc, id, dir);
    const auto t = svc->tenant(id);
    std::lock_guard lock(mbArcLock(*svc, id).mu);
    auto arc = svc->arcOpen(ctx, *t);
    // A reference, so the loop fills the archive's own shard and the same entries can be
    // serialised after the save.
    std::vector<mbArcEntry>& month = arc->shard("2024-06");
    for (int i = 0; i < kArcEntries; ++i) {
      month.push_back(arcBenchEntry(i, arc->ak));
      // Valid until the next push_back, which may reallocate the vector, so it is used within this
      // iteration only.
      const mbArcEntry& e = month.back();
      arc->state.ShaIdx[e.SHA] = e.Month;
      arc->state.Pending.push_back(e.SHA);
      arc->state.PendingNo.push_back(e.No);
      arc->state.Bytes += e.Size;
    }
    arc->state.Next = kArcEntries + 1;
    arc->state.Count = kArcEntries;
    arc->state.Months = {"2024-06"};
    arc->dirty.insert("2024-06");
    tSave = std::min(tSave, bestSeconds([&] { arc->save(ctx); }, 1));
    // Built outside the timed reference, which therefore covers compression and sealing but not
    // the making of the JSON. They are taken after save and so show the state as save left it.
    const std::string shard = mbArcEntriesJSON(month), state = mbArcStateJSON(arc->state);
    shardBytes = shard.size();
    stateBytes = state.size();
    tSaveRef = std::min(tSaveRef, bestSeconds(
                                      [&] {
                                        sink += mbSeal(key, gzipCompress(shard, 6), "s").size();
                                        sink += mbSeal(key, shard, "index|2024-06").size();
                                        sink += mbSeal(key, gzipCompress(state, 6), "z").size();
                                      },
                                      1));
  }
  std::printf(
      "\nGoBD-Archiv: save eines Monats mit %d Einträgen (Index %.1f MB, Zustand %.1f MB)\n",
      kArcEntries, double(shardBytes) / 1e6, double(stateBytes) / 1e6);
  std::printf("  save                          %7.3f s\n", tSave);
  std::printf("  gzip + AES-GCM of the JSON    %7.3f s\n", tSaveRef);
  std::printf("  time ratio save/reference %.2fx (goal <= 2x)\n", tSave / tSaveRef);
  if (sink == 0) std::printf(" ");
  arcExportFigures(*svc, dir, mails, raw);
  arcSearchFigures(*svc, dir);
  arcStatusFigures(*svc, dir);
  // The service is destroyed before its directory is deleted, so it no longer exists when its
  // files go. The archives and locks opened above have already ended with their loops and
  // functions.
  svc.reset();
  std::filesystem::remove_all(dir);
}

// Measures the status call without the long ingest and save runs, with a service and scratch
// directory of its own.
void archiveStatusFigures() {
  const std::string dir = scratchDir("m365b-archiv-status");
  std::unique_ptr<mbService> svc = mbNewService(dir, "", {mbRegisterCore});
  arcStatusFigures(*svc, dir);
  svc.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace pelkar::bench

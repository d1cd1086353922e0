// The archive operations that show messages: one index record, one message file, the paged
// search and the auditor's export, each narrowed by the request's privacy view. What hands
// out a message's content is in the audit chain before its first byte.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/file_stream.h"
#include "base/fs.h"
#include "base/http/files.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/service/api.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

constexpr int64_t kArcPageDefault = 50;
constexpr int64_t kArcPageMax = 500;
constexpr size_t kArcAuditSearch = 80;
constexpr size_t kArcAuditExport = 60;
constexpr int64_t kArcExportDefault = int64_t(1) << 30;

const char* const kArcViewDenied =
    "Einsicht nicht freigegeben – Archivnachrichten nur mit Einsichtsfreigabe (Kunde) bzw. "
    "Recht „GoBD-Archiv“/Prüferzugang";
const char* const kArcExportDenied =
    "Einsicht nicht freigegeben – Export nur mit Einsichtsfreigabe bzw. Recht "
    "„GoBD-Archiv“/Prüferzugang";

std::string arcAuditorSuffix(bool auditor) {
  return auditor ? " (Prüferzugang)" : "";
}

// The first `n` characters and "…" when there were more.
std::string arcCut(std::string_view s, size_t n) {
  if (runeCount(s) <= n) return std::string(s);
  return std::string(cutRunes(s, n)) + "…";
}

// An audit entry whose failure changes nothing of the answer: mbService::audit logs it.
void arcAudit(mbArcCall& c, const std::string& event, const std::string& detail) {
  try {
    c.svc.audit(c.t.CustomerID, event, c.actor, detail);
  } catch (const std::exception&) {
  }
}

// Whether the view grants the archive at `level` at all, whatever the mailboxes.
bool arcGrant(const mbView& v, int64_t level) {
  return v.present && !v.Archive.empty() && v.Level >= level;
}

std::string arcRowDay(const Time& t) {
  return formatRFC3339(t.utc()).substr(0, 10);
}

Json arcMaskedRow(const mbArcEntry& e, const std::string* subject) {
  Json m = {{"no", e.No},
            {"sha", e.SHA},
            {"date", formatRFC3339Nano(e.Date)},
            {"size", e.Size},
            {"retainUntil", arcRowDay(e.RetainUntil)},
            {"hold", e.Hold},
            {"private", e.Private},
            {"deleted", e.Deleted},
            {"years", e.Years},
            {"masked", true}};
  if (subject) m["subject"] = *subject;
  return m;
}

// The entry of "sha" that the view lets the caller see at `level`, or nothing when the
// refusal has been answered.
std::optional<mbArcEntry> arcEntryOr4xx(mbArcCall& c, int64_t level) {
  const mbArcEntry* e = c.arc.find(mbArcText(c.body, c.query, "sha"));
  if (!e || e->Deleted) {
    mbJSONError(c.w, 404, "Nachricht nicht im Archiv (oder gelöscht)");
    return std::nullopt;
  }
  if (!c.view.archive(e->Mailboxes, level)) {
    arcAudit(c, "archive.view.denied",
             fmt::format("Nr. {}: Ansicht ohne Einsichtsfreigabe abgelehnt", e->No));
    mbJSONError(c.w, 403, kArcViewDenied);
    return std::nullopt;
  }
  return *e;
}

// "maxMB" as a decimal integer; 1 or more gives that many MiB, anything else 1 GiB.
int64_t arcExportLimit(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1) {
    return kArcExportDefault;
  }
  if (v > std::numeric_limits<int64_t>::max() >> 20) return std::numeric_limits<int64_t>::max();
  return v << 20;
}

}  // namespace

void arcItem(mbArcCall& c) {
  const std::optional<mbArcEntry> e = arcEntryOr4xx(c, 1);
  if (!e) return;
  const bool auditor = mbArcText(c.body, c.query, "auditor") == "1";
  const mbLockInfo lock = c.arc.lockInfo(c.ctx, c.arc.objKey(*e, ".eml"));
  mbJSON(c.w, 200,
         Json{{"entry", mbArcPublic(*e, auditor)},
              {"lock", {{"until", formatRFC3339Nano(lock.Until)}, {"hold", lock.Hold}}}});
}

void arcRaw(mbArcCall& c) {
  const std::optional<mbArcEntry> e = arcEntryOr4xx(c, 2);
  if (!e) return;
  const bool auditor = mbArcText(c.body, c.query, "auditor") == "1";
  if (e->Private && auditor) {
    arcAudit(c, "archive.view",
             fmt::format("Nr. {}: Zugriff auf private Nachricht verweigert (Prüferzugang)", e->No));
    mbJSONError(c.w, 403, "Als privat gekennzeichnet – für den Prüferzugang nur Betreff sichtbar");
    return;
  }
  std::string msg;
  try {
    msg = c.arc.raw(c.ctx, *e);
  } catch (const std::exception& err) {
    mbJSONError(c.w, 500, err.what());
    return;
  }
  if (!mbAuditOr500(c.svc, c.w, c.t.CustomerID, "archive.view", c.actor,
                    fmt::format("Nr. {} angezeigt/heruntergeladen{}{}", e->No,
                                arcAuditorSuffix(auditor), c.view.ref()))) {
    return;
  }
  const std::string name = fmt::format("Archiv-{:08d}.eml", e->No);
  c.w.header().set("Content-Type", "message/rfc822");
  c.w.header().set("X-Filename", headerText(name));
  c.w.header().set("Content-Disposition", contentDisposition(name));
  c.w.header().set("X-SHA256", headerText(e->SHA));
  c.w.writeHeader(200);
  c.w.write(msg);
}

void arcSearch(mbArcCall& c) {
  mbArcFilter f = mbArcFilterOf(c.body, c.query);
  std::string exact;
  if (arcGrant(c.view, 1)) {
    // The view's mailbox, not the caller's, bounds what the search may reach.
    if (c.view.Archive != "*") f.Mailbox = c.view.Archive;
  } else {
    if (!f.From.empty() || !f.To.empty()) {
      mbJSONError(c.w, 403, "Suche nach Absender/Empfänger nur mit Einsichtsfreigabe");
      return;
    }
    // Without a view a subject can only be confirmed, never searched for by its words.
    exact = std::string(trimSpace(f.Q));
    f.Q.clear();
  }
  mbArcFound found = c.arc.search(f);
  std::vector<mbArcEntry>* hits = &found.entries;
  std::vector<mbArcEntry> kept;
  if (!exact.empty()) {
    for (mbArcEntry& e : found.entries) {
      if (caseFoldEqual(trimSpace(e.Subject), exact)) kept.push_back(std::move(e));
    }
    hits = &kept;
  }
  const int64_t total = int64_t(hits->size());
  int64_t limit = f.Limit;
  if (limit < 1 || limit > kArcPageMax) limit = kArcPageDefault;
  // A negative offset counts as the start: there is no page before the first.
  int64_t offset = std::max<int64_t>(f.Offset, 0);
  if (offset > total) offset = total;
  const int64_t end = std::min(total, offset + limit);
  Json rows = nullptr;
  for (int64_t i = offset; i < end; ++i) {
    const mbArcEntry& e = (*hits)[size_t(i)];
    if (c.view.archive(e.Mailboxes, 1)) {
      rows.push_back(mbArcPublic(e, f.Auditor));
    } else {
      rows.push_back(arcMaskedRow(e, exact.empty() ? nullptr : &e.Subject));
    }
  }
  const std::string q = exact.empty() ? f.Q : "exakt: " + exact;
  arcAudit(c, "archive.search",
           fmt::format("Suche „{}“ {}–{}: {} Treffer{}{}", arcCut(q, kArcAuditSearch), f.DateFrom,
                       f.DateTo, total, arcAuditorSuffix(f.Auditor), c.view.ref()));
  mbJSON(c.w, 200,
         Json{{"total", total}, {"offset", offset}, {"limit", limit}, {"rows", std::move(rows)}});
}

void arcExport(mbArcCall& c) {
  mbArcFilter f = mbArcFilterOf(c.body, c.query);
  if (!arcGrant(c.view, 2)) {
    mbJSONError(c.w, 403, kArcExportDenied);
    return;
  }
  if (c.view.Archive != "*") f.Mailbox = c.view.Archive;
  std::vector<mbArcEntry> chosen;
  const std::vector<std::string> items = mbArcList(c.body, "items");
  if (!items.empty()) {
    for (const std::string& sha : items) {
      const mbArcEntry* e = c.arc.find(sha);
      if (e && c.view.archive(e->Mailboxes, 2)) chosen.push_back(*e);
    }
  } else {
    f.Deleted = false;
    chosen = std::move(c.arc.search(f).entries);
  }
  const int64_t limit = arcExportLimit(mbArcText(c.body, c.query, "maxMB"));

  // The package goes to a file first: a refusal can still be answered, and a large export
  // costs disk, not memory, while the archive lock is held.
  std::optional<mbTmpFile> tmp;
  mbArcExported res;
  try {
    tmp.emplace(c.svc.fs, c.svc.dataDir, "archiv-");
    WritableFile& out = tmp->out();
    res = c.arc.exportPackage(c.ctx, chosen, f.Auditor, limit,
                              [&out](std::string_view d) { out.append(d); });
    if (res.error.empty()) out.close();
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return;
  }
  if (!res.error.empty()) {
    mbJSONError(c.w, 413, res.error);
    return;
  }
  if (!mbAuditOr500(
          c.svc, c.w, c.t.CustomerID, "archive.export", c.actor,
          fmt::format("Export (Z3) {} Nachrichten ({}), Zeitraum {}–{}, Suche „{}“{}{}", res.files,
                      mbSize(res.bytes), f.DateFrom, f.DateTo, arcCut(f.Q, kArcAuditExport),
                      arcAuditorSuffix(f.Auditor), c.view.ref()))) {
    return;
  }
  const std::string name = "E-Mail-Archiv-Export-" + localDateISO(c.svc.clock()) + ".zip";
  c.w.header().set("Content-Type", "application/zip");
  c.w.header().set("X-Filename", headerText(name));
  c.w.header().set("Content-Disposition", contentDisposition(name));
  c.w.header().set("X-Count", std::to_string(res.files));
  c.w.writeHeader(200);
  try {
    mbSendFile(c.w, tmp->path());
  } catch (const std::exception& e) {
    logf("Archivexport {}: {}", c.t.CustomerID, e.what());
  }
}

}  // namespace pelkar

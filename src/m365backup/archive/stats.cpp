// The mail archive's part of the storage statistics and of the deep report.

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/printf.h>

#include "base/crypto.h"
#include "m365backup/archive/core.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/service/process.h"
#include "m365backup/service/stats.h"

namespace pelkar {

// Walks an archive month by month through shard and adds up its messages at two depths. mbArcStats
// reads only index entries and fills the "archive" workload of the caller's record; an archive
// that cannot be opened adds nothing there. mbDeepArchive fetches and decrypts messages one at a
// time, feeds size and attachment totals, and prints them, so its cost grows with the stored
// content. In both, an unreadable month is skipped silently and the totals cover the rest.
void mbArcStats(mbService& svc, const CancelCtx& ctx, const mbTenant& t, mbStatsRecord& rec) {
  if (t.Mail && svc.arcExists(t.CustomerID)) {
    std::unique_ptr<mbArc> a;
    try {
      a = svc.arcOpen(ctx, t);
    } catch (const std::exception&) {
    }
    if (a) {
      mbWStat& st = rec.Workloads["archive"];
      const std::vector<std::string> months = a->state.Months;
      for (const std::string& m : months) {
        const std::vector<mbArcEntry>* entries = nullptr;
        try {
          entries = &a->shard(m);
        } catch (const std::exception&) {
          continue;
        }
        for (const mbArcEntry& e : *entries) {
          if (e.Deleted) continue;
          ++st.Items;
          st.Original += e.Size;
          // An entry with no recorded stored size is estimated as its plain size plus the fixed
          // overhead.
          st.Stored += e.Stored < 1 ? e.Size + kStatsSealOverhead : e.Stored;
        }
      }
    }
  }
}

void mbDeepArchive(const CancelCtx& ctx, mbService& svc, const mbTenant& t) {
  if (!t.Mail || !svc.arcExists(t.CustomerID)) return;
  std::unique_ptr<mbArc> a;
  try {
    a = svc.arcOpen(ctx, t);
  } catch (const std::exception& e) {
    statsOut(std::string("  Archiv: ") + e.what() + "\n");
    return;
  }
  mbDeepStat d;
  int64_t attTotal = 0, uniqTotal = 0;
  std::unordered_set<std::string> seen;
  const std::vector<std::string> months = a->state.Months;
  for (const std::string& m : months) {
    std::vector<mbArcEntry> entries;
    try {
      entries = a->shard(m);
    } catch (const std::exception&) {
      continue;
    }
    for (const mbArcEntry& e : entries) {
      if (e.Deleted || e.DEK.empty()) continue;
      std::string stored, plain;
      try {
        stored = a->st->Get(ctx, a->objKey(e, ".eml"));
        plain = a->raw(ctx, e);
      } catch (const std::exception&) {
        continue;
      }
      // Counted only once both reads have succeeded, so Raw and Stored describe the same messages.
      ++d.Blobs;
      d.Raw += int64_t(plain.size());
      d.Stored += int64_t(stored.size());
      mbDeepAlgos(d, plain);
      mbMimeSplitResult split = mbMimeSplit(plain);
      if (!split.ok) continue;
      for (const std::string& att : split.decoded) {
        attTotal += int64_t(att.size());
        // The set keeps hashes, not contents, and spans all months. Three copies of a 2 MB
        // attachment give attTotal 6 MB and uniqTotal 2 MB, hence 4 MB of possible saving.
        if (seen.insert(sha256(att)).second) uniqTotal += int64_t(att.size());
      }
    }
  }
  statsOut("  -- GoBD-Archiv tief (alle .eml entschlüsselt)\n");
  statsOut(mbPrintDeep("archiv", &d));
  statsOut(fmt::sprintf(
      "     Anhänge dekodiert %s, davon eindeutig %s (mögliche Ersparnis durch Anhangs-Dedup im "
      "Archiv %s)\n",
      mbSize(attTotal), mbSize(uniqTotal), mbSize(attTotal - uniqTotal)));
}

}  // namespace pelkar

// Crypto-deletion of archived messages after their retention, and the later removal of the
// objects whose storage lock outlived that retention.

#include <fmt/format.h>

#include <set>

#include "base/error.h"
#include "base/timeutil.h"
#include "m365backup/archive/core.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// The entry's own flag, or any active hold that reaches it. The flag alone would let a hold
// whose marking of the entries was interrupted be bypassed.
bool delHeld(const mbArcEntry& e, const std::vector<mbArcHold>& holds) {
  if (e.Hold) return true;
  for (const mbArcHold& h : holds) {
    if (h.Released.empty() && mbHoldCovers(e, h)) return true;
  }
  return false;
}

}  // namespace

mbArcDeletion mbArc::deleteEntries(const CancelCtx& ctx, const std::vector<std::string>& shas,
                                   bool expired, bool allowPrivate, const std::string& note) {
  const Time now = svc->clock().utc();
  const std::set<std::string> wanted(shas.begin(), shas.end());
  mbArcDeletion out;
  const std::vector<std::string> months = state.Months;
  for (const std::string& month : months) {
    for (mbArcEntry& e : shard(month)) {
      if (e.Deleted) continue;
      if (!expired && !wanted.contains(e.SHA)) continue;
      const bool ended = e.RetainUntil < now;
      if (expired && !ended) continue;
      if (delHeld(e, state.Holds)) {
        out.refused.push_back(fmt::format("Nr. {}: Löschsperre (Legal Hold)", e.No));
        continue;
      }
      if (!ended && !(allowPrivate && e.Private)) {
        out.refused.push_back(fmt::format("Nr. {}: Aufbewahrungsfrist läuft bis {}", e.No,
                                          mbArcDayDE(e.RetainUntil)));
        continue;
      }
      for (std::string_view ext : {".eml", ".meta", ".journal"}) {
        const std::string key = objKey(e, ext);
        try {
          del(ctx, key);
        } catch (const std::exception&) {
          // The key goes below, so the object is unreadable already; its bytes go once the
          // storage lets them.
          if (ext == ".eml") ++out.locked;
          state.Leftover.push_back(key);
        }
      }
      e.DEK.clear();
      e.Text.clear();
      e.From.clear();
      e.To.clear();
      e.Subject.clear();
      e.Atts.clear();
      e.MsgID.clear();
      e.Folder.clear();
      e.Deleted = true;
      e.DeletedAt = formatRFC3339(now);
      e.DeleteNote = note;
      --state.Count;
      state.Bytes -= e.Size;
      ++state.Deleted;
      dirty.insert(month);
      ++out.deleted;
    }
  }
  try {
    save(ctx);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

int64_t mbArc::removeLeftover(const CancelCtx& ctx) {
  std::vector<std::string> kept;
  int64_t removed = 0;
  for (const std::string& key : state.Leftover) {
    try {
      del(ctx, key);
      ++removed;
    } catch (const std::exception&) {
      kept.push_back(key);
    }
  }
  state.Leftover = std::move(kept);
  return removed;
}

}  // namespace pelkar

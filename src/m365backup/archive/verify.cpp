// Verification of an archive: the seal chain and its signatures, the newest seal against the
// state, every entry in a seal, and the content of a sample; and its job "archiveverify".

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/seal.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// Collects every finding in one error list instead of stopping at the first, then turns that list
// into the job's outcome. mbArc::verify walks the seals in order through mbSealCheck, which leaves
// the set of sealed hashes and the last file hash in the walk; only then can the index entries be
// compared with them. Reading message contents comes last because it is the costly part.
// runArchiveVerify supplies the sample size, copies the report into the job and fails it when
// there are findings.
constexpr size_t kListedUnsealed = 20;
constexpr int64_t kDefaultSample = 5000;
// The newest messages are always checked: a fault of the current writer shows at once.
constexpr size_t kNewest = 200;
constexpr size_t kProgressEvery = 50;

}  // namespace

Json mbArc::verify(const CancelCtx& ctx, int64_t sample, mbJob* job) {
  Json res = Json::object();
  std::vector<std::string> keys;
  try {
    keys = st->List(ctx, prefix + "siegel/");
  } catch (const std::exception& e) {
    res["errors"] = Json::array({std::string("Siegel nicht lesbar: ") + e.what()});
    return res;
  }
  // mbSealKey pads the sequence number, so name order is chain order. mbSealCheck compares each
  // seal with the one before it and would report breaks in any other order.
  std::sort(keys.begin(), keys.end());
  mbSealWalk w;
  for (const std::string& key : keys) {
    if (!key.ends_with(".json")) continue;
    std::string bytes;
    try {
      bytes = st->Get(ctx, key);
    } catch (const std::exception& e) {
      w.errors.push_back(key + ": " + e.what());
      continue;
    }
    mbSealCheck(w, key, bytes, pub);
  }
  // The links alone cannot show that the newest seals have gone, since a shortened chain is still
  // consistent. The hash held in the state reveals it.
  if (w.prev != state.SealHash) {
    w.errors.emplace_back("letztes Siegel im Speicher passt nicht zum Zustand des Dienstes");
  }

  std::vector<std::string> months = state.Months;
  std::sort(months.begin(), months.end());
  std::vector<const mbArcEntry*> entries;
  for (const std::string& m : months) {
    // These pointers lead into the shards' own entries, which must stay in place until the sample
    // has been read. An unreadable month is not caught here and ends the whole verification.
    for (const mbArcEntry& e : shard(m)) entries.push_back(&e);
  }
  const std::set<std::string> pending(state.Pending.begin(), state.Pending.end());
  int64_t unsealed = 0;
  std::vector<const mbArcEntry*> live;
  for (const mbArcEntry* e : entries) {
    if (!w.sealed.contains(e->SHA) && !pending.contains(e->SHA)) {
      // Only the first 20 are listed, but all are counted: 25 unsealed entries give 20 errors and
      // "unsealed" 25.
      if (static_cast<size_t>(unsealed) < kListedUnsealed) {
        w.errors.push_back(fmt::format("Nr. {}: in keinem Siegel", e->No));
      }
      ++unsealed;
    }
    if (!e->Deleted && !e->DEK.empty()) live.push_back(e);
  }

  const int64_t size = sample < 1 ? kDefaultSample : sample;
  std::vector<const mbArcEntry*> selected;
  if (static_cast<int64_t>(live.size()) > size) {
    std::vector<unsigned char> draw(live.size());
    if (!randomFill(draw.data(), draw.size())) throw Error("Zufallsquelle nicht verfügbar");
    // Each message gets one random byte, 0 to 255, and is taken when it lies below this threshold.
    // With size 5000 and 20000 live messages it is 64, so an older message has a 64 in 256 chance,
    // one in four. The number selected therefore varies from run to run.
    const int64_t below = size * 256 / static_cast<int64_t>(live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      if (i + kNewest >= live.size() || draw[i] < below) selected.push_back(live[i]);
    }
  } else {
    selected = live;
  }

  if (job) job->setPhase("Nachrichten prüfen", static_cast<int64_t>(selected.size()));
  int64_t ok = 0, bytes = 0;
  for (size_t i = 0; i < selected.size() && !ctx.done(); ++i) {
    const mbArcEntry& e = *selected[i];
    if (job && i % kProgressEvery == 0) {
      job->progress(static_cast<int64_t>(i), fmt::format("Nr. {}", e.No));
    }
    try {
      bytes += static_cast<int64_t>(raw(ctx, e).size());
      ++ok;
    } catch (const std::exception& ex) {
      w.errors.push_back(fmt::format("Nr. {} ({}): {}", e.No, mbArcDayDE(e.Date), ex.what()));
    }
  }

  res["seals"] = w.seals;
  res["lastSeal"] = w.lastDate;
  res["entries"] = static_cast<int64_t>(entries.size());
  res["live"] = static_cast<int64_t>(live.size());
  // This is the number selected, not the number read; after a cancel fewer have been tried.
  res["checked"] = static_cast<int64_t>(selected.size());
  res["ok"] = ok;
  res["bytes"] = bytes;
  res["unsealed"] = unsealed;
  res["pending"] = static_cast<int64_t>(state.Pending.size());
  res["chainOk"] = w.errors.empty();
  res["errors"] = w.errors.empty() ? Json(nullptr) : Json(w.errors);
  res["signPub"] = base64Encode(pub);
  res["lastSealHash"] = state.SealHash;
  return res;
}

void runArchiveVerify(mbJob& job, const CancelCtx& ctx) {
  std::unique_ptr<mbArc> a = job.svc->arcOpen(ctx, *job.t);
  job.setPhase("Siegelkette prüfen", 0);
  int64_t sample = 0;
  {
    std::lock_guard lock(job.mu);
    const Json* v = job.opts.is_object() ? memberValue(job.opts, "sample") : nullptr;
    if (v && v->is_number_integer()) {
      // A sample left at 0 or below makes verify use its default of 5000.
      sample = v->get<int64_t>();
    } else if (v && v->is_number() && std::isfinite(v->get<double>())) {
      // Beyond every archive's size the sample is simply all of it.
      sample = static_cast<int64_t>(std::clamp(v->get<double>(), -1.0, 1e15));
    }
  }
  const Json res = a->verify(ctx, sample, &job);
  size_t findings = 0;
  {
    std::lock_guard lock(job.mu);
    // Copied before anything below can throw, so a failed job still carries its full report.
    for (const auto& [k, v] : res.items()) job.Result[k] = v;
    if (const Json* errs = memberArray(res, "errors")) findings = errs->size();
  }
  ctx.check();
  if (findings > 0) throw Error(fmt::format("{} Abweichungen", findings));
}

}  // namespace pelkar

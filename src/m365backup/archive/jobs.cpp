// The workload "archive": every mailbox's folders read through the Graph message delta, each
// new message's MIME content handed to the archive's ingest, and a seal at the end.
//
// The archive lock is held only for the steps that change the archive (a batch of ingests
// with its save, the seal); between them the journal worker and the API may change the same
// archive, so each locked step first re-opens the archive when another writer saved since
// this job last saw it.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/text.h"
#include "m365backup/archive/core.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// The most errors a run goes on after; the storage error that brings the count above it
// ends the run.
constexpr int64_t kArcMaxErrors = 20;
// Fetched bodies waiting for their ingest are handed over once they hold this much, so a
// page of large messages is never held in memory whole.
constexpr int64_t kArcBatchBytes = int64_t(64) << 20;

// The sink's way out of a body that goes on past the limit.
class arcTooBig : public Error {
 public:
  arcTooBig() : Error("Nachricht zu groß") {}
};

std::string arcMbxFile(const std::string& mailboxID) {
  return "archiv/postfaecher/" + mbSafeName(mailboxID) + ".enc";
}

mbArcMbxState arcLoadMbx(mbService& svc, const std::string& customer, const std::string& id) {
  mbArcMbxState st;
  try {
    st = mbParseArcMbxState(svc.readEnc(customer, arcMbxFile(id)));
  } catch (const std::exception&) {
    // Missing or unreadable: the folders are enumerated from the start, and ingest knows
    // every message already archived as a duplicate.
  }
  return st;
}

bool arcByteLimit(const mbJob& job) {
  return job.maxBytes > 0 && job.Bytes.load() >= job.maxBytes;
}

void arcResult(mbJob& job, const char* key, Json v) {
  std::lock_guard lock(job.mu);
  job.Result[key] = std::move(v);
}

// One fetched message waiting for its ingest.
struct arcFetched {
  std::string id;
  std::string raw;
  Time received;
};

// The run's state shared by its mailboxes.
struct arcRun {
  mbJob& job;
  const CancelCtx& ctx;
  const mbTenant& t;
  std::unique_ptr<mbArc> arc;
  mbItemBudget budget;
  int64_t added = 0, dups = 0, excluded = 0, errors = 0, mailboxes = 0;

  arcRun(mbJob& j, const CancelCtx& c) : job(j), ctx(c), t(*j.t) {}

  // Called with the archive lock held: the archive as the last writer left it.
  void current() {
    if (arc->changedSinceOpen()) arc = job.svc->arcOpen(ctx, t);
  }

  // Ingests the batch under the lock and saves when anything changed; the successful ids
  // join Done. Throws for a failed save and for the storage error past the limit (after
  // saving what the batch did before it).
  void flush(const mbMailbox& mb, const std::string& folderPath, std::vector<arcFetched>& batch,
             mbArcMbxState& st, bool& failed) {
    if (batch.empty()) return;
    std::vector<std::string> done;
    std::optional<Error> fatal;
    bool cancelled = false;
    {
      std::lock_guard lock(mbArcLock(*job.svc, job.Customer).mu);
      current();
      for (arcFetched& f : batch) {
        mbArcSource src;
        src.Mailbox = mb.Mail;
        src.Folder = folderPath;
        src.Source = "graph";
        src.Received = f.received;
        try {
          const mbArcIngest r = arc->ingest(ctx, t, f.raw, src);
          if (r.result == "added") {
            ++added;
          } else if (r.result == "dup") {
            ++dups;
          } else {
            ++excluded;
          }
          done.push_back(f.id);
          ++job.Items;
          job.Bytes += int64_t(f.raw.size());
        } catch (const std::exception& e) {
          // What the batch archived before is saved first: its objects are in the storage.
          if (ctx.done()) {
            cancelled = true;
            break;
          }
          job.warn(mb.Mail + ": Archivspeicher: " + e.what());
          if (errors + 1 > kArcMaxErrors) {
            fatal.emplace(std::string("Archivspeicher: ") + e.what());
            break;
          }
          ++errors;
          failed = true;
        }
        std::string().swap(f.raw);
      }
      // Every successful ingest changed the state (a new entry or a counter).
      if (!done.empty()) arc->save(ctx);
    }
    batch.clear();
    for (const std::string& id : done) st.Done[id] = true;
    if (fatal || cancelled) saveMbx(mb, st);
    ctx.check();
    if (fatal) throw *fatal;
  }

  void saveMbx(const mbMailbox& mb, const mbArcMbxState& st) {
    try {
      job.svc->writeEnc(job.Customer, arcMbxFile(mb.ID), mbArcMbxStateJSON(st));
    } catch (const std::exception&) {
      // Done keeps messages from being fetched again; without it they come back as
      // duplicates, which costs requests but loses nothing.
    }
  }

  // The message's content, or nothing when it is to be passed over: gone (404), or
  // unreadable or too large, which count as errors and set `failed`.
  std::optional<std::string> fetch(const mbMailbox& mb, const std::string& id, bool& failed) {
    std::string raw;
    bool big = false;
    mbResponse r;
    try {
      r = job.g->Do(ctx, "GET",
                    "/users/" + pathEscape(mb.ID) + "/messages/" + pathEscape(id) + "/$value",
                    &mbImmutable(), 1, nullptr, [&](std::string_view piece) {
                      if (int64_t(raw.size() + piece.size()) > kMbArcMaxMessage) {
                        big = true;
                        std::string().swap(raw);
                        throw arcTooBig();
                      }
                      raw.append(piece);
                    });
    } catch (const std::exception& e) {
      ctx.check();
      if (big) {
        job.warnOnce("arc-big", mb.Mail + ": Nachricht größer als 200 MiB – nicht archiviert");
        ++errors;
        failed = true;
        return std::nullopt;
      }
      if (mbHTTPStatus(e) == 404) return std::nullopt;
      job.warnOnce("arc-mime", "Nachricht nicht lesbar: " + mbFriendlyErr(e, "Mail.Read"));
      ++errors;
      failed = true;
      return std::nullopt;
    }
    // A transfer broken and repeated starts the body again; what was taken is not the
    // message.
    const std::string length(trimSpace(r.headers.get("Content-Length")));
    if (!length.empty() && length != std::to_string(raw.size())) {
      ++errors;
      failed = true;
      return std::nullopt;
    }
    job.g->BytesIn += int64_t(raw.size());
    return raw;
  }

  void mailbox(const mbMailbox& mb) {
    mbArcMbxState st = arcLoadMbx(*job.svc, job.Customer, mb.ID);
    std::vector<mbMailFolder> folders;
    try {
      folders = listMailFolders(job, ctx, *job.g, mb.ID);
    } catch (const std::exception& e) {
      ctx.check();
      job.warn(mb.Mail + ": " + mbFriendlyErr(e, "Mail.Read"));
      ++errors;
      return;
    }
    Headers prefer;
    prefer.set("Prefer", "odata.maxpagesize=100, IdType=\"ImmutableId\"");
    for (const mbMailFolder& folder : folders) {
      if (std::find(mbArcSkipFolders.begin(), mbArcSkipFolders.end(), folder.Well) !=
          mbArcSkipFolders.end()) {
        continue;
      }
      ctx.check();
      const std::string start = "/users/" + pathEscape(mb.ID) + "/mailFolders/" +
                                pathEscape(folder.ID) +
                                "/messages/delta?$select=id,receivedDateTime,isDraft";
      std::string url = st.Folders[folder.ID];
      if (url.empty()) url = start;
      std::vector<arcFetched> batch;
      int64_t batchBytes = 0;
      // A message that could not be archived keeps the folder's previous link: a delta
      // from a later one would never list it again.
      bool failed = false;
      while (!url.empty() && !ctx.done()) {
        Json page = Json::object();
        try {
          job.g->GetJSON(ctx, url, 1, &prefer, page);
        } catch (const std::exception& e) {
          ctx.check();
          const int status = mbHTTPStatus(e);
          if ((status == 410 || status == 400) && !st.Folders[folder.ID].empty()) {
            st.Folders[folder.ID].clear();
            url = start;
            failed = false;  // the full enumeration lists those messages again
            continue;
          }
          job.warn(mb.Mail + "/" + folder.Path + ": " + mbFriendlyErr(e, "Mail.Read"));
          ++errors;
          break;
        }
        bool stopped = false;
        if (const Json* vals = memberArray(page, "value")) {
          for (const Json& el : *vals) {
            if (!el.is_object() || el.contains("@removed")) continue;
            const std::string id = mbPrint(el, "id");
            if (st.Done.contains(id) || mbBool(el, "isDraft")) continue;
            if (!budget.take()) {
              stopped = true;
              break;
            }
            std::optional<std::string> raw = fetch(mb, id, failed);
            if (!raw) continue;
            const std::optional<Time> at = parseRFC3339(mbText(el, "receivedDateTime"));
            batchBytes += int64_t(raw->size());
            batch.push_back({id, std::move(*raw), at ? *at : Time{}});
            if (batchBytes >= kArcBatchBytes) {
              flush(mb, folder.Path, batch, st, failed);
              batchBytes = 0;
            }
          }
        }
        flush(mb, folder.Path, batch, st, failed);
        batchBytes = 0;
        if (stopped) {
          arcResult(job, "partial", true);
          break;
        }
        const std::string delta = mbText(page, "@odata.deltaLink");
        if (!delta.empty()) {
          if (!failed) st.Folders[folder.ID] = delta;
          break;
        }
        url = mbText(page, "@odata.nextLink");
      }
      saveMbx(mb, st);
    }
    ++mailboxes;
    arcResult(job, "mailboxes", mailboxes);
  }
};

}  // namespace

std::string mbArcMbxStateJSON(const mbArcMbxState& s) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("folders");
  w.beginObject();
  for (const auto& [id, link] : s.Folders) {
    w.key(id);
    w.string(link);
  }
  w.endObject();
  w.key("done");
  w.beginObject();
  for (const auto& [id, ok] : s.Done) {
    w.key(id);
    w.boolean(ok);
  }
  w.endObject();
  w.endObject();
  return out;
}

mbArcMbxState mbParseArcMbxState(std::string_view json) {
  const Json v = parseJson(json);
  if (!v.is_object()) throw Error("Postfachzustand: kein Objekt");
  mbArcMbxState s;
  const Json* folders = memberValue(v, "folders");
  if (!folders || !folders->is_object()) return s;
  for (const auto& [id, link] : folders->items()) {
    if (link.is_string()) s.Folders[id] = link.get<std::string>();
  }
  if (const Json* done = memberValue(v, "done"); done && done->is_object()) {
    for (const auto& [id, ok] : done->items()) {
      if (ok.is_boolean()) s.Done[id] = ok.get<bool>();
    }
  }
  return s;
}

void runArchive(mbJob& job, const CancelCtx& ctx) {
  if (!job.t || !job.t->Mail || !job.t->Mail->Archiving) {
    throw Error("GoBD-Archiv für diesen Kunden nicht gebucht/aktiviert");
  }
  arcRun run(job, ctx);
  run.arc = job.svc->arcOpen(ctx, *job.t);
  job.setPhase("Postfächer ermitteln", 0);
  const std::vector<mbMailbox> boxes = discoverMailboxes(job, ctx, true);

  run.budget.start(job, job.t->Mail->MaxItems);

  job.setPhase("Archivierung", int64_t(boxes.size()));
  for (size_t i = 0; i < boxes.size(); ++i) {
    const mbMailbox& mb = boxes[i];
    if (mb.Type == "archive") continue;
    ctx.check();
    if (run.budget.empty() || arcByteLimit(job)) {
      arcResult(job, "partial", true);
      continue;
    }
    job.progress(int64_t(i), mb.Mail);
    run.mailbox(mb);
  }
  job.progress(int64_t(boxes.size()), "");

  {
    std::lock_guard lock(mbArcLock(*job.svc, job.Customer).mu);
    run.current();
    try {
      run.arc->seal(ctx, false);
    } catch (const std::exception& e) {
      ctx.check();
      throw Error(std::string("Siegel: ") + e.what());
    }
  }
  // Objects of crypto-deleted messages that the storage still locked then: once their lock
  // has run out they can go, and only a later run notices that.
  {
    std::lock_guard lock(mbArcLock(*job.svc, job.Customer).mu);
    run.current();
    if (!run.arc->state.Leftover.empty()) {
      job.setPhase("Gelöschte Objekte entfernen", int64_t(run.arc->state.Leftover.size()));
      const int64_t removed = run.arc->removeLeftover(ctx);
      if (removed > 0) run.arc->writeState();
      arcResult(job, "leftoverRemoved", removed);
    }
  }
  {
    std::lock_guard lock(job.mu);
    job.Result["archived"] = run.added;
    job.Result["duplicates"] = run.dups;
    job.Result["excluded"] = run.excluded;
    job.Result["errors"] = run.errors;
    job.Result["total"] = run.arc->state.Count;
    job.Result["sealSeq"] = run.arc->state.SealSeq;
  }
  if (run.errors >= 1 && run.added == 0 && run.dups == 0) {
    throw Error(fmt::format("{} Fehler, nichts archiviert", run.errors));
  }
}

}  // namespace pelkar

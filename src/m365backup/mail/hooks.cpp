// The mail add-on's entries in the service's registries, and the hooks behind them.

#include "m365backup/mail/hooks.h"

#include <chrono>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/local_time.h"
#include "m365backup/mail/export.h"
#include "m365backup/mail/model.h"
#include "m365backup/mail/read.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/process.h"
#include "m365backup/service/stats.h"

namespace pelkar {

namespace {

// Hours without a successful run after which a backup or archive kind turns the light red. The
// status text spells out the 48 hours, so both have to change together.
constexpr double kMailStaleHours = 48;
// An age from here on is worded as "never ran" rather than as overdue. It picks only the wording:
// such an age is past kMailStaleHours anyway and already red.
constexpr double kMailNever = 1e9;
// 240 hours are the 10 days named in the status text. The archive check is scheduled weekly (168
// hours), which leaves three days of slack before the light turns yellow.
constexpr double kMailVerifyHours = 240;

// Read errors pass through to the hook's caller; none is turned into an empty tree here.
mbMailTree hookTree(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap) {
  Json tree;
  repo.GetJSON(ctx, snap.Tree, tree);
  return mbReadMailTree(tree);
}

// A split message is spread over its own chunks and those of its parts. Both sets have to be kept,
// or the message could no longer be put together.
void keepItem(const mbMailItem& it, mbBlobSet& live) {
  live.insert(it.Chunks.begin(), it.Chunks.end());
  for (const mbMimePart& p : it.Parts) live.insert(p.Chunks.begin(), p.Chunks.end());
}

}  // namespace

// The tree is decoded before the first insert, so a read error leaves `live` as it was. The
// content list's own blobs are added too, because the other ids can only be found through them.
void mbMailLive(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap, mbBlobSet& live) {
  const mbMailTree tree = hookTree(ctx, repo, snap);
  live.insert(snap.Tree.begin(), snap.Tree.end());
  for (const mbMailItem& it : tree.Items) keepItem(it, live);
  live.insert(tree.Calendar.begin(), tree.Calendar.end());
  live.insert(tree.Contacts.begin(), tree.Contacts.end());
}

void mbMailStateLive(mbService& svc, const std::string& customer, mbBlobSet& live) {
  // With the error code overload, a customer without this directory gives an empty range instead
  // of an exception.
  std::error_code ec;
  // Content only a state names (stored by a run that failed before its snapshot, and never
  // fetched again) must stay as well.
  for (const auto& e :
       std::filesystem::directory_iterator(joinPath(svc.tdir(customer), "postfaecher"), ec)) {
    mbMailState st;
    try {
      st =
          mbReadMailState(svc.readEncJson(customer, "postfaecher/" + e.path().filename().string()));
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& [id, it] : st.Items) keepItem(it, live);
    live.insert(st.Calendar.begin(), st.Calendar.end());
    live.insert(st.Contacts.begin(), st.Contacts.end());
  }
}

int64_t mbMailVerify(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap) {
  const mbMailTree tree = hookTree(ctx, repo, snap);
  int64_t missing = 0;
  const auto count = [&](const std::vector<std::string>& ids) {
    // Has yields a bool, so each absent id adds 1. An id named twice counts twice: the result is a
    // number of broken references, not of distinct blobs.
    for (const std::string& id : ids) missing += !repo.Has(id);
  };
  for (const mbMailItem& it : tree.Items) {
    count(it.Chunks);
    for (const mbMimePart& p : it.Parts) count(p.Chunks);
  }
  return missing;
}

int64_t mbMailExport(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap,
                     const std::string& folder) {
  const mbMailTree tree = hookTree(ctx, repo, snap);
  // Items carry only the id of their folder; this map leads from it to the folder's path.
  std::map<std::string, std::string> pathOf;
  for (const mbMailFolder& f : tree.Folders) pathOf[f.ID] = f.Path;
  int64_t written = 0;
  for (const mbMailItem& it : tree.Items) {
    // An item without chunks is known from a listing but has no stored content, so it gets no file
    // and is not counted.
    if (it.Chunks.empty()) continue;
    ctx.check();
    // A folder id absent from the tree gives an empty path, which mbSafePath turns into "_". The
    // message is exported there instead of being dropped.
    auto p = pathOf.find(it.Folder);
    const std::string dir =
        joinPath(folder, mbSafePath(p == pathOf.end() ? std::string() : p->second));
    realFS().createDirs(dir, 0700);
    const std::string raw = MailRaw(repo, ctx, it);
    writeFileAtomic(joinPath(dir, mbMailFileName(it) + (it.Kind == "ie" ? ".fts" : ".eml")), raw,
                    0600);
    ++written;
  }
  // An empty id list or an empty stored list converts to "" and leaves no file behind. These files
  // are not part of the returned count.
  const auto side = [&](const std::vector<std::string>& ids, const char* name, bool calendar) {
    try {
      const std::string text = calendar ? mbTreeICS(ctx, repo, ids) : mbTreeVCF(ctx, repo, ids);
      if (!text.empty()) writeFileAtomic(joinPath(folder, name), text, 0600);
    } catch (const std::exception&) {
      // The messages are out; a calendar or contact file that fails does not undo them.
    }
  };
  side(tree.Calendar, "Kalender.ics", true);
  side(tree.Contacts, "Kontakte.vcf", false);
  return written;
}

void mbMailSched(mbService& svc, const mbTenant& t, const Time& now, const mbSlotCheck& slot) {
  if (!t.Mail) return;
  const mbMailPolicy& p = *t.Mail;
  const date::local_seconds lt = toLocal(now);
  const date::local_days day = date::floor<date::days>(lt);
  const date::hh_mm_ss hms(lt - day);
  // Zero padding makes text order equal time order, which the window comparisons below rely on. A
  // policy time must be padded the same way: "07:30" can match, "7:30" cannot.
  const std::string hhmm = fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
  // Sunday is 0 and Saturday 6; VerifyWeekday is compared in this numbering.
  const int64_t wday = date::weekday(day).c_encoding();
  const Json opts = {{"actor", "Zeitplan"}, {"trigger", "zeitplan"}};
  // The kind is looked up before slot is asked, and slot only once the time fits. A job that
  // cannot be started is passed over, so the remaining entries still get their turn.
  const auto start = [&](const std::string& name, const std::string& kind) {
    auto w = svc.reg.workloads.find(kind);
    // A kind this service lacks has nothing to start; its slot stays unmarked.
    if (w == svc.reg.workloads.end() || !slot(name)) return;
    try {
      svc.startJob(t.CustomerID, kind, opts, w->second);
    } catch (const std::exception&) {
    }
  };
  if (p.Backup) {
    // The time is part of the slot name, so two backups on one day, say at 07:30 and 19:30, hold
    // separate slots. The match is exact to the minute: a tick has to fall within it.
    for (const std::string& at : p.Times) {
      if (at == hhmm) start("mailbox " + at, "mailbox");
    }
  }
  if (!p.Archiving) return;
  for (const std::string& at : p.ArchiveTimes) {
    if (at == hhmm) start("archive " + at, "archive");
  }
  // A negative weekday switches the check off. The window runs from 09:00 to 10:59, so a scheduler
  // that was not running at 09:00 can still start it that morning; the slot guards against a
  // second start.
  if (p.VerifyWeekday >= 0 && p.VerifyWeekday == wday && hhmm >= "09:00" && hhmm < "11:00") {
    start("archiveverify", "archiveverify");
  }
  // The clock text ends at 23:59, so this window is the last ten minutes of the local day.
  if (hhmm >= "23:50" && slot("seal")) {
    try {
      // Its own context: the seal is no job, and no job's end may cut it short.
      svc.arcSeal(CancelCtx(), t);
    } catch (const std::exception& e) {
      try {
        svc.audit(t.CustomerID, "archive.seal", "Zeitplan", std::string("Fehler: ") + e.what());
      } catch (const std::exception&) {
        // Logged by audit; the next day tries again.
      }
    }
  }
}

void mbMailStatus(mbService&, const mbTenant& t, Json& status,
                  const std::map<std::string, Json>& lastRun,
                  const std::function<double(const std::string&)>& hoursSince, std::string& light,
                  std::vector<std::string>& reasons) {
  if (!t.Mail) return;
  const mbMailPolicy& p = *t.Mail;
  status["mail"] = {{"backup", p.Backup}, {"archiving", p.Archiving}};
  // Raises green to yellow but leaves red alone, so the order of the checks cannot lower the
  // light. The reason is listed either way.
  const auto yellow = [&](std::string reason) {
    if (light == "gruen") light = "gelb";
    reasons.push_back(std::move(reason));
  };
  // Age and last result are judged separately and can both add a reason. With a last success 50
  // hours ago and a last run that ended "partial", the light is red and two reasons are listed.
  const auto check = [&](const std::string& kind, const std::string& label) {
    const double age = hoursSince(kind);
    if (age > kMailStaleHours) {
      light = "rot";
      reasons.push_back(label + (age >= kMailNever ? " noch nie erfolgreich gelaufen"
                                                   : " seit über 48 Stunden nicht erfolgreich"));
    }
    auto last = lastRun.find(kind);
    if (last == lastRun.end()) return;
    const std::string st = mbText(last->second, "status");
    if (st == "failed") {
      light = "rot";
      reasons.push_back("letzter Lauf " + label +
                        " fehlgeschlagen: " + mbPrint(last->second, "error"));
    } else if (st == "warning") {
      yellow("letzter Lauf " + label + ": mit Warnungen");
    } else if (st == "partial") {
      yellow("letzter Lauf " + label + ": unvollständig (Obergrenze/ausstehende Elemente)");
    }
  };
  if (p.Backup) check("mailbox", "Postfach-Sicherung");
  if (p.Archiving) {
    check("archive", "GoBD-Archivierung");
    // An overdue check gives yellow at most, and an age of kMailNever lands here too, with the
    // same wording.
    if (hoursSince("archiveverify") > kMailVerifyHours) {
      yellow("Integritätsprüfung des Archivs älter als 10 Tage");
    }
  }
}

void mbDeepMail(const CancelCtx& ctx, mbRepo& repo,
                const std::map<std::string, const mbSnapshot*>& newestMail,
                const std::unordered_map<std::string, int64_t>& lens) {
  int64_t messages = 0, splitN = 0, rawTotal = 0, skelTotal = 0, attTotal = 0, uniqTotal = 0;
  int64_t actual = 0, oldEst = 0, newEst = 0;
  std::chrono::steady_clock::duration splitTime{};
  // Declared outside the mailbox loop, so an attachment that two mailboxes hold counts as one.
  std::unordered_set<std::string> seen;
  auto storedOf = [&](const std::vector<std::string>& ids) {
    int64_t sum = 0;
    for (const std::string& id : ids) {
      // An id without a known length adds nothing to the sum.
      if (auto it = lens.find(id); it != lens.end()) sum += it->second;
    }
    return sum;
  };
  // The size one blob would take: compressed, plus the fixed overhead added for each stored blob.
  auto balanced = [](std::string_view data) {
    return int64_t(mbCompress(data, "balanced", false).size()) + kStatsSealOverhead;
  };
  for (const auto& [unit, snap] : newestMail) {
    mbMailTree tree;
    try {
      tree = MailTree(repo, ctx, *snap);
    } catch (const std::exception&) {
      continue;
    }
    for (const mbMailItem& it : tree.Items) {
      // Exported items are no MIME messages and cannot be split; items without chunks have no
      // content to measure.
      if (it.Kind == "ie" || it.Chunks.empty()) continue;
      std::string raw;
      try {
        raw = MailRaw(repo, ctx, it);
      } catch (const std::exception&) {
        continue;
      }
      actual += storedOf(it.Chunks);
      for (const mbMimePart& p : it.Parts) actual += storedOf(p.Chunks);
      oldEst += int64_t(mbCompressDeflate(raw).size()) + kStatsSealOverhead;
      rawTotal += int64_t(raw.size());
      ++messages;
      // Only the split itself is timed; reading and compressing stay outside the measured span.
      const auto t0 = std::chrono::steady_clock::now();
      mbMimeSplitResult split = mbMimeSplit(raw);
      splitTime += std::chrono::steady_clock::now() - t0;
      if (split.ok) {
        newEst += balanced(split.skeleton);
        for (const std::string& att : split.decoded) {
          attTotal += int64_t(att.size());
          // Equal content is recognised by its SHA-256. A 1 MB attachment in two messages adds 2
          // MB to attTotal, but 1 MB to uniqTotal and one compressed copy to newEst.
          if (seen.insert(sha256(att)).second) {
            uniqTotal += int64_t(att.size());
            newEst += balanced(att);
          }
        }
        skelTotal += int64_t(split.skeleton.size());
        ++splitN;
      } else {
        // A message that cannot be split is estimated as one whole blob and counts fully as
        // skeleton, so the totals still cover each message read.
        newEst += balanced(raw);
        skelTotal += int64_t(raw.size());
      }
    }
  }
  statsOut(fmt::sprintf(
      "  -- Postfächer (jüngste Stände): %d Nachrichten %s, zerlegbar %d; Gerüst %s, Anhänge "
      "dekodiert %s, davon eindeutig %s; Zerlegen %s\n",
      messages, mbSize(rawTotal), splitN, mbSize(skelTotal), mbSize(attTotal), mbSize(uniqTotal),
      statsMillis(splitTime)));
  // The percentage sets the new estimate against what is stored: 60 MB against 80 MB prints 75.0.
  // With nothing stored it prints 0.0 instead of dividing by zero.
  statsOut(fmt::sprintf(
      "     tatsächlich gespeichert (1.0): %s; neu berechnet deflate5: %s; Zerlegung + "
      "Anhangs-Dedup + zstd: %s (%.1f %% des tatsächlich Gespeicherten)\n",
      mbSize(actual), mbSize(oldEst), mbSize(newEst),
      actual > 0 ? double(newEst) * 100 / double(actual) : 0.0));
}

// Puts the functions above into the registry, which is how the service reaches them. The workload
// entry serves maintenance, export and the deep report; schedule, status and API are added to
// lists of their own.
void mbRegisterMail(mbRegistry& r) {
  // Its schedule (with the archive's), its status and its API operations are hooks of its own.
  r.add({.job = "mailbox",
         .snapshot = "mailbox",
         .backup = runMailbox,
         .live = mbMailLive,
         .figures =
             [](const CancelCtx&, mbRepo&, const mbSnapshot& s) {
               return mbUnitFigures{mbSnapshotCounter(s, "bytes"), mbSnapshotCounter(s, "items")};
             },
         .exportTo =
             [](const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s, const std::string& dir,
                int64_t& written) {
               // mbMailExport creates only the folders of messages it writes. Creating the base
               // here gives the calendar and contact files a place even when there is no message.
               realFS().createDirs(dir, 0700);
               written += mbMailExport(ctx, repo, s, dir);
             },
         .restore = "mailrestore",
         .stateLive = mbMailStateLive,
         .deep = mbDeepMail});
  r.graphKinds.insert("archive");
  r.schedHooks.push_back(mbMailSched);
  r.statusHooks.push_back(mbMailStatus);
  r.apiExt["mail"] = [](mbService& svc, ResponseWriter& w, Request& req, const mbTenant& t,
                        const std::string& op, const Json& body,
                        const Values& query) { svc.apiMail(w, req, t, op, body, query); };
}

}  // namespace pelkar

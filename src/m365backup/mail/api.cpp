// The mail operations of the signed API: the customer's mail add-on (its policy), the mailboxes
// that have snapshots, browsing a snapshot (masked without a privacy view), one message's
// record or content, EML and ZIP hand-outs, and the start of a mail restore. Every hand-out
// is in the audit chain before its first byte; an entry that cannot be written refuses it.
//
// Nothing is kept between requests: each one opens the repository and reads the snapshot's
// content list anew.

#include "m365backup/mail/api.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/file_stream.h"
#include "base/fs.h"
#include "base/http/files.h"
#include "base/http/http.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/text.h"
#include "base/zip.h"
#include "m365backup/backend/target.h"
#include "m365backup/mail/export.h"
#include "m365backup/mail/read.h"
#include "m365backup/mail/restore.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

constexpr int64_t kMailLimitDefault = 100;
constexpr int64_t kMailLimitMax = 500;
// One GiB, used when the request gives no usable limit of its own.
constexpr int64_t kMailZipDefault = int64_t(1) << 30;
constexpr size_t kMailAuditSearch = 120;
constexpr size_t kMailAuditSubject = 120;
constexpr size_t kMailAuditDownload = 100;
const char* const kMailViewDenied =
    "Einsicht nicht freigegeben – Betreff, Absender und Inhalte von Postfächern nur mit "
    "Einsichtsfreigabe des Kunden";
const char* const kMailNoteStorage =
    "Das Speicherziel des Archivs kann nach dem Anlegen nicht gewechselt werden – unverändert "
    "übernommen.";

// Accepts the whole text or nothing: "12x", " 5" and values beyond 64 bits give no number, "+5"
// gives 5. Negative numbers pass, so the callers check their own range.
std::optional<int64_t> mailDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string mailTime(const Time& t) {
  return formatRFC3339Nano(t.utc());
}

// The first `n` characters and "…" when there were more.
std::string mailCut(std::string_view s, size_t n) {
  if (runeCount(s) <= n) return std::string(s);
  return std::string(cutRunes(s, n)) + "…";
}

// ---- the strict policy reader: a value of the wrong type fails the whole policy

struct PolicyReader {
  const Json& v;
  bool ok = true;

  void b(std::string_view key, bool& out) {
    if (const Json* m = memberValue(v, key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        ok = false;
      }
    }
  }
  void i(std::string_view key, int64_t& out) {
    if (const Json* m = memberValue(v, key); m && !jsonWhole(*m, out)) ok = false;
  }
  void s(std::string_view key, std::string& out) {
    if (!readMember(v, key, out)) ok = false;
  }
  void list(std::string_view key, std::vector<std::string>& out) {
    const Json* m = memberValue(v, key);
    if (!m) return;
    if (!m->is_array()) {
      ok = false;
      return;
    }
    out.clear();
    for (const Json& e : *m) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (!e.is_null()) {
        ok = false;
      } else {
        // A null entry becomes an empty string and does not fail the policy; an entry of another
        // type does.
        out.emplace_back();
      }
    }
  }
  void storage(std::string_view key, mbStorageCfg& out) {
    const Json* m = memberValue(v, key);
    if (!m) return;
    try {
      out = mbReadStorageCfg(*m);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  void time(std::string_view key, Time& out) {
    const Json* m = memberValue(v, key);
    if (!m) return;
    std::optional<Time> t;
    if (m->is_string()) t = parseRFC3339(m->get<std::string>());
    if (t) {
      out = *t;
    } else {
      ok = false;
    }
  }
};

// Starting point for decoding a request. The switches, lists and numbers named here are cleared
// from their initial values, so that a key the caller leaves out means off or empty and not the
// default.
mbMailPolicy mailEmptyPolicy() {
  mbMailPolicy p;
  p.Backup = p.UserMailboxes = p.Shared = p.ArchiveMbx = p.Calendar = p.Contacts = false;
  p.Times.clear();
  p.ArchiveTimes.clear();
  p.PrivateFolders.clear();
  p.PrivateSubjects.clear();
  p.Parallel = p.Years = p.VerifyWeekday = 0;
  return p;
}

// Only the place is compared, not the credentials: new access keys for the same bucket and path
// are no change of target.
bool sameArchiveTarget(const mbStorageCfg& a, const mbStorageCfg& b) {
  return a.Kind == b.Kind && a.Bucket == b.Bucket && a.Path == b.Path && a.Endpoint == b.Endpoint;
}

// The snapshot's message list, or nothing when the 400 (no mailbox snapshot, unreadable) has
// been answered.
std::optional<mbMailTree> mailTreeOr400(ResponseWriter& w, const CancelCtx& ctx, mbRepo& repo,
                                        const mbSnapshot& snap) {
  // The tree is read completely before the caller writes anything, so the error can still be sent
  // as a proper status.
  try {
    return MailTree(repo, ctx, snap);
  } catch (const std::exception& e) {
    mbJSONError(w, 400, e.what());
    return std::nullopt;
  }
}

// One message's raw bytes, or nothing when the 409 (not readable from the repository) has been
// answered.
std::optional<std::string> mailRawOr409(ResponseWriter& w, const CancelCtx& ctx, mbRepo& repo,
                                        const mbMailItem& it) {
  try {
    return MailRaw(repo, ctx, it);
  } catch (const std::exception& e) {
    mbJSONError(w, 409, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<mbMailPolicy> mbDecodeMailPolicy(const Json& body) {
  mbMailPolicy p = mailEmptyPolicy();
  const Json* v = exactMember(body, "policy");
  // A missing or null policy decodes to the empty one, which switches everything off, and is not
  // an error. Only a value of the wrong type gives nullopt.
  if (!v || v->is_null()) return p;
  if (!v->is_object()) return std::nullopt;
  PolicyReader r{*v};
  r.b("backup", p.Backup);
  r.list("times", p.Times);
  r.b("userMailboxes", p.UserMailboxes);
  r.b("shared", p.Shared);
  r.b("archiveMailboxes", p.ArchiveMbx);
  r.b("calendar", p.Calendar);
  r.b("contacts", p.Contacts);
  r.b("fullFidelity", p.FullFidelity);
  r.list("exclude", p.Exclude);
  r.list("only", p.Only);
  r.i("maxItems", p.MaxItems);
  r.i("parallel", p.Parallel);
  r.b("archiving", p.Archiving);
  r.list("archiveTimes", p.ArchiveTimes);
  r.i("years", p.Years);
  r.b("internal", p.Internal);
  r.list("arcExclude", p.ArcExclude);
  r.list("excludeSenders", p.ExcludeSenders);
  r.list("privateFolders", p.PrivateFolders);
  r.list("privateSenders", p.PrivateSenders);
  r.list("privateSubjects", p.PrivateSubjects);
  r.storage("storage", p.Storage);
  r.storage("copy", p.Copy);
  r.s("journalToken", p.JournalToken);
  r.time("since", p.Since);
  r.i("verifyWeekday", p.VerifyWeekday);
  if (!r.ok) return std::nullopt;
  return p;
}

Json mbMailPolicyPublic(const mbMailPolicy* p) {
  const mbMailPolicy def = mbDefaultMailPolicy();
  // Without a booked policy the defaults are shown. The storage blocks are replaced by their
  // public form and the journal token by a yes/no flag; putMailPolicy relies on this when it takes
  // an empty secret in a request to mean "unchanged".
  const mbMailPolicy& pol = p ? *p : def;
  Json out = parseJson(mbMailPolicyJSON(pol));
  out["storage"] = mbStoragePublic(pol.Storage);
  out["copy"] = mbStoragePublic(pol.Copy);
  out.erase("journalToken");
  out["hasJournalToken"] = !pol.JournalToken.empty();
  return out;
}

int64_t mbMailLimit(std::string_view v) {
  const std::optional<int64_t> n = mailDecimal(v);
  // A value outside 1 to 500 falls back to the default instead of being clamped: "501" gives 100,
  // not 500.
  return n && *n >= 1 && *n <= kMailLimitMax ? *n : kMailLimitDefault;
}

int64_t mbMailOffset(std::string_view v, int64_t total) {
  const int64_t n = mailDecimal(v).value_or(0);
  // Here the value is clamped. With 40 messages, "-3" becomes 0 and "90" becomes 40, which yields
  // an empty page, so the paging loop in apiMail never starts outside the list.
  return std::clamp<int64_t>(n, 0, std::max<int64_t>(total, 0));
}

int64_t mbMailZipLimit(std::string_view maxMB) {
  // The parameter counts MiB, the result bytes: "5" gives 5242880.
  const std::optional<int64_t> n = mailDecimal(maxMB);
  // Past 2^43 MiB the byte count would leave 64 bits; no selection comes near it.
  if (!n || *n < 1 || *n > (int64_t(1) << 43)) return kMailZipDefault;
  return *n << 20;
}

std::string mbJournalAddress(std::string_view token) {
  std::string host = mbJournalHost();
  // Without a configured host a visible placeholder stands after the "@". The part before it is
  // what tenantByJournal takes apart again.
  if (host.empty()) host = "<Archiv-Empfänger>";
  return "journal-" + std::string(token) + "@" + host;
}

void mbService::putMailPolicy(ResponseWriter& w, const mbTenant& t, const Json& body) {
  const std::string cid = t.CustomerID;
  const Json* actorJ = exactMember(body, "actor");
  const std::string actor = actorJ ? goPrint(*actorJ) : "<nil>";
  const auto logged = [&](const std::string& detail) {
    try {
      audit(cid, "mail.policy", actor, detail);
    } catch (const std::exception&) {
      // Logged by audit; the change is stored and must be answered as such.
    }
  };
  // One change of this customer at a time: a policy read, changed and written back must not
  // lose what another request or the scheduler's slot marks wrote in between.
  const std::shared_ptr<std::mutex> lockOf = changeLock(cid);
  std::lock_guard changing(*lockOf);
  const std::shared_ptr<const mbTenant> cur = tenant(cid);
  if (!cur) {
    mbJSONError(w, 404, "Kunde im Sicherungsdienst nicht eingerichtet");
    return;
  }
  // Disk first, then memory: when the write throws, the map keeps the old record and the service
  // goes on with what is really stored. The map receives a new object, so readers that hold the
  // old pointer are not disturbed.
  const auto publish = [&](const mbTenant& rec) {
    writeEnc(cid, "kunde.enc", mbTenantJSON(rec));
    std::lock_guard lock(mu);
    // A customer erased meanwhile stays erased.
    if (auto it = tenants.find(cid); it != tenants.end())
      it->second = std::make_shared<const mbTenant>(rec);
  };

  // Only the policy is dropped from the record. From then on tenantByJournal passes over this
  // customer, so journal mail to the old address is refused.
  if (exactTrue(body, "remove")) {
    mbTenant rec = *cur;
    rec.Mail.reset();
    try {
      publish(rec);
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return;
    }
    logged("Zusatzmodul abbestellt (bestehende Sicherungen/Archivdaten bleiben unverändert)");
    mbJSON(w, 200, Json{{"ok", true}});
    return;
  }

  std::optional<mbMailPolicy> decoded = mbDecodeMailPolicy(body);
  if (!decoded) {
    mbJSONError(w, 400, "ungültige Richtlinie");
    return;
  }
  mbMailPolicy& np = *decoded;
  // Other periods than 6, 8 or 10 years become 10, including the 0 of a request without the key.
  if (np.Years != 6 && np.Years != 8 && np.Years != 10) np.Years = 10;
  for (std::vector<std::string>* list :
       {&np.Exclude, &np.Only, &np.ArcExclude, &np.ExcludeSenders, &np.PrivateFolders,
        &np.PrivateSenders, &np.PrivateSubjects, &np.Times, &np.ArchiveTimes}) {
    *list = mbCleanList(*list);
  }
  std::string notice;
  const bool hasArchive = arcExists(cid);
  if (cur->Mail) {
    const mbMailPolicy& old = *cur->Mail;
    // The caller never sees stored secrets, so an empty one means "keep". `Since` is taken over
    // whatever the request says, so editing an existing policy cannot move the start of archiving.
    if (np.Storage.SecretKey.empty()) np.Storage.SecretKey = old.Storage.SecretKey;
    if (np.Copy.SecretKey.empty()) np.Copy.SecretKey = old.Copy.SecretKey;
    if (np.JournalToken.empty()) np.JournalToken = old.JournalToken;
    np.Since = old.Since;
    // Once an archive exists its target is fixed. The request does not fail over this: the old
    // storage block is put back as a whole, including its credentials, and the answer carries a
    // notice.
    if (hasArchive && !sameArchiveTarget(np.Storage, old.Storage)) {
      np.Storage = old.Storage;
      notice = kMailNoteStorage;
    }
  }
  // A new token takes effect when the record is published; the previous journal address stops
  // matching at that moment.
  if (np.JournalToken.empty() || exactTrue(body, "newJournalToken")) np.JournalToken = randHexN(12);
  const Time now = clock().utc();
  // Set when archiving is first switched on. Later changes find the old value taken over above and
  // leave it alone.
  if (np.Archiving && np.Since.isZero()) np.Since = now;

  std::string recoveryCode;
  // The archive is created before the policy is stored, so no record can say that archiving is on
  // while its archive could not be made.
  if (np.Archiving && !hasArchive) {
    try {
      // Not the request's context: a caller that hangs up must not leave half an archive.
      recoveryCode = arcInit(CancelCtx(), cid, parseJson(mbMailPolicyJSON(np)));
    } catch (const mbArcInitError& e) {
      // The archive may be half made; the next attempt takes it over, but opening it
      // without this service needs the code, which nothing else will show.
      mbJSON(w, 400,
             Json{{"error", std::string("Archiv anlegen: ") + e.what()},
                  {"archiveRecoveryCode", e.recoveryCode}});
      return;
    } catch (const std::exception& e) {
      mbJSONError(w, 400, std::string("Archiv anlegen: ") + e.what());
      return;
    }
  }

  mbTenant rec = *cur;
  rec.Mail = np;
  rec.Updated = now;
  try {
    publish(rec);
  } catch (const std::exception& e) {
    // The code exists nowhere else; it must reach the caller even so.
    Json failed = {{"error", e.what()}};
    if (!recoveryCode.empty()) failed["archiveRecoveryCode"] = recoveryCode;
    mbJSON(w, 500, failed);
    return;
  }
  // The audit entry follows the stored change, and its failure is swallowed in `logged`: a policy
  // already in force must not be reported as failed.
  logged(fmt::format("Postfach-Sicherung {}, GoBD-Archiv {} ({} Jahre)", np.Backup, np.Archiving,
                     np.Years));
  // The journal address contains the token, which the public policy itself holds back. The
  // recovery code is added only if this very request created the archive.
  Json answer = {{"ok", true},
                 {"policy", mbMailPolicyPublic(&np)},
                 {"journalAddress", mbJournalAddress(np.JournalToken)}};
  if (!notice.empty()) answer["notice"] = notice;
  if (!recoveryCode.empty()) answer["archiveRecoveryCode"] = recoveryCode;
  mbJSON(w, 200, answer);
}

void mbService::apiMail(ResponseWriter& w, Request& r, const mbTenant& t, const std::string& op,
                        const Json& body, const Values& query) {
  const std::string& method = r.method();
  // Handled before the repository is opened, so the policy can be read and changed even when the
  // storage cannot be reached. Every method other than PUT and POST reads.
  if (op == "mail/policy") {
    if (method == "PUT" || method == "POST") {
      putMailPolicy(w, t, body);
    } else {
      // "booked" tells a stored policy from the defaults that are shown when there is none.
      mbJSON(w, 200,
             Json{{"policy", mbMailPolicyPublic(t.Mail ? &*t.Mail : nullptr)},
                  {"booked", t.Mail.has_value()}});
    }
    return;
  }
  static const std::set<std::string> kOps = {"mail/mailboxes", "mail/browse",   "mail/item",
                                             "mail/raw",       "mail/download", "mail/restore"};
  // Unknown operations end here, before the cost of opening a repository.
  if (!kOps.count(op)) {
    mbJSONError(w, 404, "unbekannte Funktion");
    return;
  }

  const CancelCtx ctx(r.stopToken());
  const std::string& cid = t.CustomerID;
  auto param = [&](std::string_view key) { return mbParam(query, body, key); };
  std::unique_ptr<mbRepo> repo;
  try {
    repo = openRepo(ctx, t);
  } catch (const std::exception& e) {
    mbJSONError(w, 500, std::string("Repository: ") + e.what());
    return;
  }
  const mbView view = viewOf(r, cid);

  // The audit entry of a hand-out or refusal; false (and the 500 answered) when it was not
  // written, so that nothing leaves the service unrecorded.
  auto audited = [&](const std::string& event, const std::string& detail) {
    return mbAuditOr500(*this, w, cid, event, param("actor"), detail);
  };

  if (op == "mail/mailboxes") {
    std::vector<mbSnapshot> snaps;
    try {
      snaps = repo->Snapshots(ctx).snapshots;
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return;
    }
    const std::string owner = param("owner");
    std::vector<std::pair<std::string, Json>> entries;  // name, entry
    std::map<std::string, size_t> byUnit;
    // Walks the list backwards, so name, type and owner of an entry come from the last listed
    // snapshot of that mailbox, and its snapshots appear in reverse list order.
    for (auto s = snaps.rbegin(); s != snaps.rend(); ++s) {
      if (s->Kind != "mailbox") continue;
      if (!owner.empty() && !caseFoldEqual(s->Owner, owner)) continue;
      // The map holds positions in `entries`, not pointers, because the vector moves its elements
      // when it grows. try_emplace stores the next free position only for a mailbox not met
      // before.
      auto [at, fresh] = byUnit.try_emplace(s->Unit, entries.size());
      if (fresh) {
        entries.emplace_back(s->UnitName, Json{{"unit", s->Unit},
                                               {"name", s->UnitName},
                                               {"type", s->UnitType},
                                               {"owner", s->Owner},
                                               {"snapshots", Json::array()}});
      }
      Json stats = Json::object();
      for (const auto& [k, v] : s->Stats) stats[k] = v;
      entries[at->second].second["snapshots"].push_back({{"id", s->ID},
                                                         {"time", mailTime(s->At)},
                                                         {"stats", std::move(stats)},
                                                         {"partial", s->Partial}});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (auto& [name, entry] : entries) list.push_back(std::move(entry));
    mbJSON(w, 200, Json{{"mailboxes", std::move(list)}});
    return;
  }

  if (op == "mail/restore") {
    if (!mbRestoreAllowedOr4xx(w, method, t, "Download als EML/ZIP")) return;
    mbMailRestoreReq req = mbReadMailRestoreReq(body);
    if (trimSpace(req.Reason).empty()) {
      mbJSONError(w, 400, "Grund fehlt");
      return;
    }
    // Settled once before the audit entry, so that the entry, the job and the answer all name the
    // same folder.
    req.FolderName = mbRestoreFolderName(req.FolderName, clock());
    // Into another mailbox only with a view of this one's content: the restore would
    // otherwise copy a user's mail where the caller can read it.
    if (!trimSpace(req.Target).empty()) {
      const std::optional<mbSnapshot> snap = mbSnapshotOr404(w, ctx, *repo, req.Snapshot);
      if (!snap) return;
      const std::optional<mbMailTree> tree = mailTreeOr400(w, ctx, *repo, *snap);
      if (!tree) return;
      // Naming the mailbox's own address as the target, in whatever case, needs no view. Only a
      // different mailbox goes through the check, which answers the refusal itself.
      if (!equalFold(req.Target, tree->Mailbox.Mail) &&
          !mbForeignRestoreOr403(*this, w, view, *snap, cid, req.Actor,
                                 {"mail.restore.denied", "Rücksicherung in ein anderes Postfach",
                                  "Rücksicherung in ein anderes Postfach"})) {
        return;
      }
    }
    if (!mbAuditOr500(*this, w, cid, "mail.restore.start", req.Actor,
                      fmt::format("Stand {}, {} Nachrichten/{} Ordner → {}/{}, Grund: {}",
                                  req.Snapshot, req.Items.size(), req.Folders.size(), req.Target,
                                  req.FolderName, req.Reason)))
      return;
    // The job keeps the request's options, but actor and reason are overwritten with the values as
    // parsed, so they match the audit entry.
    Json opts = body.is_object() ? body : Json::object();
    opts["actor"] = req.Actor;
    opts["reason"] = req.Reason;
    std::shared_ptr<mbJob> job;
    try {
      // The request is captured by copy, and the job uses its own context: it runs on after this
      // call has answered and `req` is gone.
      job = startJob(cid, "mailrestore", std::move(opts),
                     [req](mbJob& j, const CancelCtx& jobCtx) { runMailRestore(j, jobCtx, req); });
    } catch (const std::exception& e) {
      mbJSONError(w, 409, e.what());
      return;
    }
    mbJSON(w, 200, Json{{"job", job->ID}, {"folder", req.FolderName}});
    return;
  }

  // browse, item, raw and download read one snapshot's content list.
  const std::optional<mbSnapshot> snap = mbSnapshotOr404(w, ctx, *repo, param("snapshot"));
  if (!snap) return;
  const std::optional<mbMailTree> treeRead = mailTreeOr400(w, ctx, *repo, *snap);
  if (!treeRead) return;
  const mbMailTree& tree = *treeRead;
  // The pointers refer into `tree`, which stays unchanged until the request ends.
  std::map<std::string, const mbMailFolder*> folderOf;
  for (const mbMailFolder& f : tree.Folders) folderOf.emplace(f.ID, &f);
  const auto pathOf = [&](const std::string& folderID) {
    auto it = folderOf.find(folderID);
    return it == folderOf.end() ? std::string() : it->second->Path;
  };

  if (op == "mail/browse") {
    // Level 1 opens the message list and a message's record; raw and download ask for level 2, the
    // content itself.
    const bool visible = view.unit(snap->Unit, 1);
    const bool masked = !visible;
    std::map<std::string, std::pair<int64_t, int64_t>> perFolder;  // count, bytes
    for (const mbMailItem& it : tree.Items) {
      auto& [n, bytes] = perFolder[it.Folder];
      ++n;
      bytes += it.Size;
    }
    Json folders = Json::array();
    std::map<std::string, std::string> shownPath;
    for (const mbMailFolder& f : tree.Folders) {
      std::string name = f.Name, path = f.Path;
      // Well-known folders such as the inbox keep their names, since these say nothing about the
      // user. Others get a masked name derived from the id, and shownPath carries it on to the
      // message rows.
      if (masked && f.Well.empty()) name = path = mbMaskName("Ordner", f.ID);
      shownPath[f.ID] = path;
      const auto counts = perFolder[f.ID];
      // Counts, sizes and structure stay visible when masked. The depth is the number of slashes
      // in the real path, so "A/B/C" gives 2 even if the shown path is masked.
      folders.push_back({{"id", f.ID},
                         {"name", name},
                         {"path", path},
                         {"parent", f.Parent},
                         {"well", f.Well},
                         {"count", counts.first},
                         {"bytes", counts.second},
                         {"depth", int64_t(std::count(f.Path.begin(), f.Path.end(), '/'))}});
    }
    std::string inView = param("folder");
    if (inView.empty()) {
      // Without a folder parameter the view opens the inbox, failing that the first folder; a tree
      // without folders leaves it empty. "*" stands for all folders.
      for (const mbMailFolder& f : tree.Folders) {
        if (f.Well == "inbox") {
          inView = f.ID;
          break;
        }
      }
      if (inView.empty() && !tree.Folders.empty()) inView = tree.Folders.front().ID;
    }
    const bool every = inView == "*";
    const std::string q(trimSpace(param("q")));
    const std::string lq = toLower(q);
    std::vector<const mbMailItem*> listed;
    int64_t hiddenItems = 0, hiddenBytes = 0;
    // Four cases. With a view, messages of the folder are listed, or searched for a part of
    // subject, sender or recipient. Without one, plain browsing only counts what is hidden, and a
    // search finds only messages whose whole subject equals the text, in all folders, so a caller
    // learns no subject they did not already type.
    for (const mbMailItem& it : tree.Items) {
      const bool inFolder = every || it.Folder == inView;
      if (q.empty()) {
        if (!inFolder) continue;
        if (visible) {
          listed.push_back(&it);
        } else {
          ++hiddenItems;
          hiddenBytes += it.Size;
        }
      } else if (visible) {
        if (inFolder &&
            toLower(it.Subject + " " + it.From + " " + it.To).find(lq) != std::string::npos) {
          listed.push_back(&it);
        }
      } else if (equalFold(it.Subject, q)) {
        listed.push_back(&it);
      }
    }
    // Newest first, with the dates compared as text; messages with equal dates keep their order in
    // the tree.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const mbMailItem* a, const mbMailItem* b) { return a->Date > b->Date; });
    const int64_t total = int64_t(listed.size());
    const int64_t offset = mbMailOffset(param("offset"), total);
    const int64_t limit = mbMailLimit(param("limit"));
    Json rows = Json::array();
    // With 250 hits, offset 200 and limit 100 this yields rows 200 to 249. Rows exist without a
    // view only for exact hits, which is why the subject is sent while sender and recipient stay
    // blank.
    for (int64_t i = offset; i < total && i < offset + limit; ++i) {
      const mbMailItem& it = *listed[size_t(i)];
      auto sp = shownPath.find(it.Folder);
      rows.push_back({{"id", it.ID},
                      {"subject", it.Subject},
                      {"from", masked ? std::string() : it.From},
                      {"to", masked ? std::string() : it.To},
                      {"date", it.Date},
                      {"size", it.Size},
                      {"read", it.Read},
                      {"att", it.Att},
                      {"draft", it.Draft},
                      {"kind", it.Kind},
                      {"pending", it.Pending || it.Chunks.empty()},
                      {"flag", it.Flag},
                      {"folderName", sp == shownPath.end() ? std::string() : sp->second}});
    }
    // Searches are recorded with their hit count before the answer goes out, and a failed entry
    // withholds the result. Browsing without a search term writes no entry.
    if (!q.empty()) {
      const std::string detail = snap->UnitName + ": " + (masked ? "exakte Suche „" : "Suche „") +
                                 mailCut(q, kMailAuditSearch) + "“ – " + std::to_string(total) +
                                 " Treffer" + view.ref();
      if (!audited("mail.search", detail)) return;
    }
    Json out = {{"snapshot",
                 {{"id", snap->ID},
                  {"time", mailTime(snap->At)},
                  {"unitName", snap->UnitName},
                  {"owner", snap->Owner},
                  {"partial", snap->Partial},
                  {"type", snap->UnitType}}},
                {"folders", std::move(folders)},
                {"folder", inView},
                {"items", std::move(rows)},
                {"total", total},
                {"offset", offset},
                {"limit", limit},
                {"events", tree.CalN},
                {"contacts", tree.ConN},
                {"masked", masked}};
    // The hidden totals are sent only for browsing without a search; a masked search says instead
    // that it compared exactly.
    if (!q.empty()) {
      out["search"] = q;
      out["exact"] = masked;
    } else if (masked) {
      out["hiddenItems"] = hiddenItems;
      out["hiddenBytes"] = hiddenBytes;
    }
    mbJSON(w, 200, out);
    return;
  }

  if (op == "mail/item" || op == "mail/raw") {
    const std::string id = param("item");
    const auto found = std::find_if(tree.Items.begin(), tree.Items.end(),
                                    [&id](const mbMailItem& it) { return it.ID == id; });
    if (found == tree.Items.end()) {
      mbJSONError(w, 404, "Element nicht im Stand");
      return;
    }
    const mbMailItem& it = *found;
    // The record needs level 1, the raw message level 2. The refusal itself is audited first; if
    // that fails, the caller gets the 500 and not this 403.
    if (!view.unit(snap->Unit, op == "mail/item" ? 1 : 2)) {
      if (!audited("mail.view.denied",
                   snap->UnitName + ": Ansicht ohne Einsichtsfreigabe abgelehnt")) {
        return;
      }
      mbJSONError(w, 403, kMailViewDenied);
      return;
    }
    if (op == "mail/item") {
      mbJSON(
          w, 200,
          Json{{"item", mbMailItemJSON(it)},
               {"folder", pathOf(it.Folder)},
               {"snapshot",
                {{"id", snap->ID}, {"time", mailTime(snap->At)}, {"unitName", snap->UnitName}}}});
      return;
    }
    // Content is read before the audit entry, so a message that cannot be read leaves no record of
    // a view that never happened. The entry still precedes the first header.
    const std::optional<std::string> raw = mailRawOr409(w, ctx, *repo, it);
    if (!raw) return;
    if (!audited("mail.view", snap->UnitName + ": " + mailCut(it.Subject, kMailAuditSubject) +
                                  " (" + it.Date + ")" + view.ref())) {
      return;
    }
    const std::string name = mbMailFileName(it) + ".eml";
    w.header().set("Content-Type", "message/rfc822");
    w.header().set("X-Filename", headerText(name));
    w.header().set("Content-Disposition", contentDisposition(name));
    // This is the hash recorded with the item, not one computed over the bytes sent here.
    w.header().set("X-SHA256", it.SHA);
    w.writeHeader(200);
    w.write(*raw);
    return;
  }

  // mail/download
  const auto ids = [&](std::string_view key) {
    // An absent parameter must give an empty list, because the choice between EML and ZIP below
    // looks at whether folders were named.
    const std::string v = param(key);
    return v.empty() ? std::vector<std::string>() : split(v, ",");
  };
  const std::vector<std::string> messageIDs = ids("items"), folderIDs = ids("folders");
  if (!view.unit(snap->Unit, 2)) {
    if (!audited("mail.download.denied",
                 snap->UnitName + ": Download ohne Einsichtsfreigabe abgelehnt")) {
      return;
    }
    mbJSONError(w, 403,
                "Einsicht nicht freigegeben – Download nur in einer befristeten "
                "Einsichtssitzung mit Freigabe");
    return;
  }
  const mbMailSelection sel = mbMailSelect(tree, messageIDs, folderIDs);
  // A single message goes out as plain EML only when it was picked by itself. Choosing a folder
  // that happens to hold one message still gives a ZIP, as does adding calendar or contacts.
  if (sel.items.size() == 1 && !sel.calendar && !sel.contacts && folderIDs.empty() &&
      sel.items[0].Kind != "ie") {
    const mbMailItem& it = sel.items[0];
    const std::optional<std::string> raw = mailRawOr409(w, ctx, *repo, it);
    if (!raw) return;
    if (!audited("mail.download", snap->UnitName + ": 1 Nachricht als EML – " +
                                      mailCut(it.Subject, kMailAuditDownload) + view.ref())) {
      return;
    }
    const std::string name = mbMailFileName(it) + ".eml";
    w.header().set("Content-Type", "message/rfc822");
    w.header().set("X-Filename", headerText(name));
    w.header().set("Content-Disposition", contentDisposition(name));
    w.writeHeader(200);
    w.write(*raw);
    return;
  }

  const int64_t limit = mbMailZipLimit(param("maxMB"));
  // Declared outside the try block because the finished file has to exist until mbSendZip has read
  // it.
  std::optional<mbTmpFile> tmp;
  int64_t files = 0, total = 0;
  try {
    tmp.emplace(realFS(), dataDir, "zip-");
    WritableFile& out = tmp->out();
    // The archive is written to the temporary file piece by piece, so memory holds one message at
    // a time and not the whole selection.
    ZipWriter zip([&out](std::string_view d) { out.append(d); });
    std::map<std::string, int> used;
    for (const mbMailItem& it : sel.items) {
      // Items of kind "ie" and those without stored content are left out; they count neither
      // towards the limit nor in the number of messages.
      if (it.Kind == "ie" || it.Chunks.empty()) continue;
      // The recorded size is added before the content is loaded. With a limit of 5 MB and two
      // messages of 3 MB, the second raises the total to 6 MB and the request ends with 413. Sizes
      // count uncompressed; calendar and contacts are not included.
      total += it.Size;
      if (total > limit) {
        mbJSONError(w, 413,
                    fmt::format("Auswahl größer als {} MB – bitte kleinere Auswahl oder "
                                "Rücksicherung",
                                limit >> 20));
        return;
      }
      std::string raw;
      // One unreadable message ends the whole download, so the caller never takes an incomplete
      // ZIP for a complete one. The answer names the subject concerned.
      try {
        raw = MailRaw(*repo, ctx, it);
      } catch (const std::exception& e) {
        mbJSONError(w, 500, it.Subject + ": " + e.what());
        return;
      }
      // A message whose folder is missing from the tree lands under "_".
      std::string name = mbSafePath(pathOf(it.Folder)) + "/" + mbMailFileName(it) + ".eml";
      // Messages that would share a name are numbered: the second "Inbox/a.eml" becomes "Inbox/a
      // (2).eml". Cutting four characters removes the ".eml" just added.
      if (const int n = ++used[name]; n > 1) {
        name = name.substr(0, name.size() - 4) + fmt::format(" ({}).eml", n);
      }
      std::time_t mtime = 0;
      if (auto at = parseRFC3339(it.Date)) mtime = std::time_t(at->sec);
      zip.begin(name, mtime, true);
      zip.write(raw);
      ++files;
    }
    const auto addList = [&](bool flagged, const std::vector<std::string>& blobs, const char* name,
                             bool calendar) {
      if (!flagged) return;
      try {
        // The text is built in full before the entry is begun, so a failed conversion or an empty
        // result leaves no trace in the ZIP.
        const std::string text =
            calendar ? mbTreeICS(ctx, *repo, blobs) : mbTreeVCF(ctx, *repo, blobs);
        if (text.empty()) return;
        zip.begin(name, 0, true);
        zip.write(text);
      } catch (const std::exception&) {
        // Left out: the messages are what the caller asked for first.
      }
    };
    addList(sel.calendar, tree.Calendar, "Kalender.ics", true);
    addList(sel.contacts, tree.Contacts, "Kontakte.vcf", false);
    // The order matters: closing the ZIP still writes its directory through `out`, which must be
    // open until then.
    zip.close();
    out.close();
  } catch (const std::exception& e) {
    mbJSONError(w, 500, e.what());
    return;
  }
  // Written after the ZIP is complete, when the number of messages and their size are known, but
  // before anything is sent. Without the entry the file is not handed out.
  if (!audited("mail.download", fmt::format("{}: {} Nachrichten als ZIP ({}){}{}{}", snap->UnitName,
                                            files, mbSize(total), sel.calendar ? " + Kalender" : "",
                                            sel.contacts ? " + Kontakte" : "", view.ref()))) {
    return;
  }
  mbSendZip(w, tmp->path(), "Postfach-Wiederherstellung.zip", cid);
}

}  // namespace pelkar

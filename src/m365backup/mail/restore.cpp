/*
 * Writes a selection from a mailbox snapshot back into a live mailbox through the app that has
 * write access. The run resolves the snapshot and selection, creates one new restore folder, and
 * then sends message after message into subfolders built on demand. MIME messages are posted to
 * the target folder, while exported items go through an import session that is opened at the first
 * one and reused. A message that fails is logged and the loop goes on; calendar and contacts
 * follow in containers of their own. The totals are stored in the job before missing messages make
 * the run fail.
 */
#include "m365backup/mail/restore.h"

#include <date/date.h>

#include <fmt/format.h>

#include <map>

#include "base/encoding.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/http_exchange.h"
#include "base/json_members.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365backup/mail/model.h"
#include "m365backup/mail/read.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// Bounds the names tried for one folder: the plain name, then "name (2)" up to "name (19)".
constexpr int kMrAttempts = 19;
// Rows past this count are dropped from the log, while the totals go on counting.
constexpr size_t kMrLogRows = 500;
constexpr size_t kMrImportAnswer = 2048;

// Gives an empty object instead of throwing, so a request that succeeded is not reported as failed
// because its answer was unreadable.
Json mrParse(const std::string& body) {
  try {
    Json v = parseJson(body);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
    // An answer that is no JSON object carries nothing we read.
  }
  return Json::object();
}

std::string mrUser(const std::string& mailbox) {
  return "/users/" + pathEscape(mailbox);
}

// The stored Graph object without the keys a new object may not carry, or that would tie it
// to the mailbox it came from.
Json mrClean(const Json& obj, std::initializer_list<std::string_view> drop) {
  // Filters the top level only; nested objects are copied as they are. Null values go as well, so
  // that key is simply absent in the new object.
  Json out = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (it->is_null() || k.starts_with("@odata")) continue;
    bool skip = false;
    for (std::string_view d : drop) skip |= k == d;
    if (!skip) out[k] = *it;
  }
  return out;
}

// Creates the container (calendar or contact folder) and posts every object into it; the
// number created, or nothing when the container could not be made (warned).
std::optional<int64_t> mrRestoreList(mbJob& job, const CancelCtx& ctx, mbGraph& g,
                                     const std::vector<std::string>& ids, const std::string& create,
                                     const Json& createBody, const std::string& items,
                                     const char* warnPrefix, std::string_view perm, bool events) {
  // The container is created only after the list was read and found non-empty, so an empty backup
  // leaves no empty calendar or contact folder behind.
  if (ids.empty()) return std::nullopt;
  Json list;
  try {
    job.repo->GetJSON(ctx, ids, list);
  } catch (const std::exception&) {
    // Rethrows a cancel that surfaced as a read or request error; without it the run would treat
    // the cancel as an ordinary failure and carry on. The other handlers here call it first for
    // the same reason.
    ctx.check();
    return std::nullopt;
  }
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::string id;
  try {
    const std::string body = toJson(createBody);
    id = js(mrParse(g.Do(ctx, "POST", create, nullptr, 2, &body).body), "id");
  } catch (const std::exception& e) {
    ctx.check();
    job.warn(std::string(warnPrefix) + mbFriendlyErr(e, perm));
    return std::nullopt;
  }
  const std::string into = create + "/" + pathEscape(id) + "/" + items;
  int64_t made = 0;
  for (const Json& obj : list) {
    ctx.check();
    if (!obj.is_object()) continue;
    Json copy;
    if (events) {
      const std::string type = mbPrint(obj, "type");
      // Occurrences and exceptions belong to a series whose master is posted with its recurrence,
      // from which the service generates the occurrences again; posting them too would give
      // duplicates. An event without a type reads as "<nil>" and is kept.
      if (type == "occurrence" || type == "exception") continue;
      copy = mrClean(obj, {"id", "iCalUId", "createdDateTime", "lastModifiedDateTime", "changeKey",
                           "webLink", "seriesMasterId", "type", "onlineMeeting", "organizer"});
    } else {
      copy = mrClean(
          obj, {"id", "createdDateTime", "lastModifiedDateTime", "changeKey", "parentFolderId"});
    }
    const std::string body = toJson(copy);
    try {
      g.Do(ctx, "POST", into, nullptr, 2, &body);
      ++made;
    } catch (const std::exception&) {
      // An object that was refused is left out of the count and the next one is tried.
      ctx.check();
    }
  }
  return made;
}

}  // namespace

// Missing keys leave their fields empty, and the defaults are chosen later in runMailRestore: the
// snapshot's own mailbox as target, a dated folder name. The lambda hides the js used in the rest
// of the file.
mbMailRestoreReq mbReadMailRestoreReq(const Json& v) {
  // Only a text is a text here: a reason sent as true or 1 is no reason.
  const auto js = [](const Json& obj, std::string_view key) {
    const std::string* s = memberString(obj, key);
    return s ? *s : std::string();
  };
  mbMailRestoreReq r;
  r.Snapshot = js(v, "snapshot");
  r.Items = memberStrings(v, "items");
  r.Folders = memberStrings(v, "folders");
  r.Target = js(v, "target");
  r.FolderName = js(v, "folderName");
  r.Method = js(v, "method");
  r.Reason = js(v, "reason");
  r.Actor = js(v, "actor");
  r.Ticket = js(v, "ticket");
  return r;
}

// The first window starts at construction, not at the first upload.
mbUploadPacer::mbUploadPacer(mbClock& clock) : clock_(clock), win_(clock.now()) {}

// Counts bytes in fixed windows and blocks when n would push the current one over the limit. If
// the limit were 100 with 80 counted, an n of 30 would sleep until the window ends and open the
// next with 30. An n above the limit itself waits once and then passes, so it cannot block
// forever. Nothing is locked, so one pacer belongs to one thread.
void mbUploadPacer::add(const CancelCtx& ctx, int64_t n) {
  mbClock::TimePoint now = clock_.now();
  if (now - win_ > kWindow) {
    win_ = now;
    bytes_ = 0;
  }
  if (bytes_ + n > kLimit) {
    // Rounded up, so that the sleep does not end a fraction before the window does. The clock is
    // read again here and may already be past the end, hence the floor of zero below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(win_ + kWindow - clock_.now());
    if (!clock_.sleep(ctx, std::max(left, std::chrono::milliseconds(0)))) {
      // A sleep cut short must not let the upload through; the throw after the check covers a
      // sleep that ended early without the check throwing.
      ctx.check();
      throw Error("Vorgang abgebrochen");
    }
    win_ = clock_.now();
    bytes_ = 0;
  }
  bytes_ += n;
}

std::string mbRestoreFolderName(std::string_view name, const Time& now) {
  const std::string_view given = trimSpace(name);
  if (!given.empty()) return mbFileSafe(given);
  // The time is written as 14.07 because mbFileSafe would turn the colon of 14:07 into "_".
  return mbFileSafe("Wiederhergestellt " + date::format("%Y-%m-%d %H.%M", toLocal(now)));
}

// Returns the id of the folder that was created or, when unique is false, of an existing one with
// that name. A name conflict (409) leads to the next numbered name if unique is set; otherwise the
// existing folder is looked up, and only when that finds nothing is a numbered name tried.
// Failures of the create request other than 409 go straight to the caller. An empty parent means
// the top level of the mailbox.
std::string mbCreateMailFolder(const CancelCtx& ctx, mbGraph& g, const std::string& mailbox,
                               const std::string& parent, const std::string& name, bool unique) {
  std::string path = mrUser(mailbox) + "/mailFolders";
  if (!parent.empty()) path += "/" + pathEscape(parent) + "/childFolders";
  for (int n = 1; n <= kMrAttempts; ++n) {
    const std::string display = n == 1 ? name : fmt::format("{} ({})", name, n);
    const std::string body = toJson(Json{{"displayName", display}});
    try {
      return js(mrParse(g.Do(ctx, "POST", path, &mbImmutable(), 2, &body).body), "id");
    } catch (const std::exception& e) {
      if (mbHTTPStatus(e) != 409) throw;
    }
    if (unique) continue;
    // A quote inside an OData string literal is written twice: O'Brien becomes O''Brien. A single
    // one would end the literal early.
    std::string quoted;
    for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The name goes into the query escaped: a blank, "&" or "#" would end it otherwise.
    try {
      Json found;
      g.GetJSON(ctx,
                path + "?$filter=" + queryEscape("displayName eq '" + quoted + "'") +
                    "&$select=id,displayName",
                1, &mbImmutable(), found);
      if (const Json* list = memberArray(found, "value"); list && !list->empty()) {
        return js((*list)[0], "id");
      }
    } catch (const std::exception&) {
      ctx.check();
    }
  }
  throw Error("Zielordner konnte nicht angelegt werden");
}

void runMailRestore(mbJob& job, const CancelCtx& ctx, const mbMailRestoreReq& req,
                    mbClock& paceClock) {
  if (!job.gw)
    throw Error("keine Rücksicherungs-App (Schreibweg) – Download als EML/ZIP verwenden");
  mbGraph& g = *job.gw;
  mbRepo& repo = *job.repo;
  const mbSnapshot snap = findSnapshot(ctx, repo, req.Snapshot);
  const mbMailTree tree = MailTree(repo, ctx, snap);
  const mbMailSelection sel = mbMailSelect(tree, req.Items, req.Folders);
  // A selection of calendar or contacts alone is valid; it skips the mail folder and the message
  // loop.
  if (sel.items.empty() && !sel.calendar && !sel.contacts) {
    throw Error("keine Elemente in der Auswahl");
  }
  const std::string target = req.Target.empty() ? tree.Mailbox.Mail : req.Target;
  const std::string folderName =
      mbRestoreFolderName(req.FolderName, job.svc ? job.svc->clock() : Time::now());
  const std::string user = mrUser(target);

  job.setPhase("Zielordner anlegen", 0);
  std::map<std::string, std::string> created;  // path relative to the restore folder -> id
  if (!sel.items.empty()) {
    try {
      // The empty path stands for the restore folder itself. It is made with a unique name, so
      // restored mail does not mix with a folder of the same name that already exists. The message
      // loop relies on this entry and runs only when it was set.
      created[""] = mbCreateMailFolder(ctx, g, target, "", folderName, true);
    } catch (const std::exception& e) {
      ctx.check();
      throw Error(fmt::format("Zielordner in {}: {}", target,
                              mbFriendlyErr(e, "Mail.ReadWrite (Rücksicherungs-App)")));
    }
  }
  std::map<std::string, std::string> pathOf;
  for (const mbMailFolder& f : tree.Folders) pathOf[f.ID] = f.Path;

  mbUploadPacer pacer(paceClock);
  const int64_t total = int64_t(sel.items.size());
  job.setPhase("Nachrichten zurücksichern", total);
  int64_t restored = 0, drafts = 0, fullFidelity = 0, bytes = 0;
  std::string importURL;
  Json log = Json::array();
  auto row = [&log](Json r) {
    if (log.size() < kMrLogRows) log.push_back(std::move(r));
  };
  auto failed = [&row](const mbMailItem& it, std::string err) {
    row(Json{{"subject", it.Subject}, {"ok", false}, {"error", std::move(err)}});
  };

  for (size_t i = 0; i < sel.items.size(); ++i) {
    // Cancel is honoured between messages; what was already written to the mailbox stays there.
    ctx.check();
    const mbMailItem& it = sel.items[i];
    job.progress(int64_t(i), it.Subject);
    std::string raw;
    try {
      raw = MailRaw(repo, ctx, it);
    } catch (const std::exception& e) {
      ctx.check();
      failed(it, e.what());
      continue;
    }

    const auto known = pathOf.find(it.Folder);
    // A message whose folder is not in the snapshot's list gets an empty path and lands directly
    // in the restore folder.
    const std::string folderPath = known == pathOf.end() ? "" : known->second;
    const std::string rel(trim(folderPath, "/"));
    std::string folderID;
    if (const auto c = created.find(rel); c != created.end()) {
      folderID = c->second;
    } else {
      try {
        // Walks down the path and creates what is missing. For "A/B/C" with "A" already in the
        // map, it creates "A/B" inside it and then "A/B/C". The keys use the path as stored in the
        // snapshot, not the cleaned names, so the lookup by rel above finds them for the next
        // message. Levels made before a failure stay in the map and are not created again.
        std::string parent = created.at(""), sofar;
        for (const std::string& part : split(rel, "/")) {
          sofar += (sofar.empty() ? "" : "/") + part;
          if (const auto p = created.find(sofar); p != created.end()) {
            parent = p->second;
            continue;
          }
          // Not unique here: if the service reports a conflict, the existing folder is used, so
          // "a:b" and "a?b", both cleaned to "a_b", can share one.
          parent = mbCreateMailFolder(ctx, g, target, parent, mbFileSafe(part), false);
          created[sofar] = parent;
        }
        folderID = parent;
      } catch (const std::exception& e) {
        ctx.check();
        job.warnOnce("fold", "Ordner: " + mbFriendlyErr(e, "Mail.ReadWrite"));
        failed(it, e.what());
        continue;
      }
    }

    // Taken now because raw is cleared after encoding, while the byte totals are added only once
    // the upload has succeeded.
    const int64_t size = int64_t(raw.size());
    pacer.add(ctx, size);
    if (it.Kind != "ie") {
      Headers h;
      // Graph accepts a message in MIME form as a base64 body sent as text/plain; with a JSON type
      // it would expect a message object.
      h.set("Content-Type", "text/plain");
      const std::string body = base64Encode(raw);
      raw.clear();
      try {
        const mbResponse r = g.Do(
            ctx, "POST", user + "/mailFolders/" + pathEscape(folderID) + "/messages", &h, 2, &body);
        if (mrParse(r.body).value("isDraft", false) == true) ++drafts;
      } catch (const std::exception& e) {
        ctx.check();
        failed(it, mbFriendlyErr(e, "Mail.ReadWrite"));
        continue;
      }
    } else {
      // The mailbox id and import session are fetched once, so a run without exported items needs
      // neither. A failure here ends the whole run instead of one message, since every later
      // exported item would depend on the same session.
      if (importURL.empty()) {
        std::string mailboxID;
        try {
          Json set;
          g.GetJSON(ctx, user + "/settings/exchange", 1, nullptr, set);
          mailboxID = js(set, "primaryMailboxId");
          if (mailboxID.empty()) throw Error("keine primaryMailboxId in der Antwort");
        } catch (const std::exception& e) {
          ctx.check();
          throw Error(
              fmt::format("Postfach-ID des Ziels: {}", mbFriendlyErr(e, "MailboxSettings.Read")));
        }
        try {
          const std::string body = "{}";
          importURL = js(mrParse(g.Do(ctx, "POST",
                                      "/admin/exchange/mailboxes/" + pathEscape(mailboxID) +
                                          "/createImportSession",
                                      nullptr, 1, &body)
                                     .body),
                         "importUrl");
          // Without an address every later item would open a session of its own.
          if (importURL.empty()) throw Error("keine importUrl in der Antwort");
        } catch (const std::exception& e) {
          ctx.check();
          throw Error(
              fmt::format("Import-Sitzung: {}", mbFriendlyErr(e, "MailboxItem.ImportExport.All")));
        }
      }
      std::string err;
      try {
        HttpExchange x = mbNewReq(
            ctx, "POST", importURL,
            toJson(Json{{"FolderId", folderID}, {"Mode", "create"}, {"Data", base64Encode(raw)}}));
        raw.clear();
        x.headers.set("Content-Type", "application/json");
        x.answerCap = kMrImportAnswer;
        const HttpReply reply = g.transport(x);
        // The reply comes back with its status, so refusals are detected here. The log quotes at
        // most 200 code points of the answer, with "…" when it was cut.
        if (reply.status >= 300) {
          const std::string_view head = cutRunes(reply.body, 200);
          err = fmt::format("{} {}{}", reply.status, head,
                            head.size() < reply.body.size() ? "…" : "");
        }
      } catch (const std::exception& e) {
        ctx.check();
        err = mbScrub(e.what());
      }
      if (!err.empty()) {
        failed(it, "Import: " + err);
        continue;
      }
      // Counts imported items only; the rest of restored came through the MIME route, of which
      // drafts counts those the service marked as draft.
      ++fullFidelity;
    }
    job.Bytes += size;
    bytes += size;
    ++restored;
    row(Json{{"subject", it.Subject}, {"folder", folderPath}, {"ok", true}});
  }
  job.progress(total, "");
  if (drafts > 0) {
    job.warn(fmt::format(
        "{} Nachrichten wurden per MIME-Import zurückgesichert – Microsoft legt diese als Entwurf "
        "an (Inhalt, Kopfzeilen und Anhänge vollständig; Senden/Antworten über „Weiterleiten“). "
        "Volle Wiedergabetreue nur über die Import/Export-API.",
        drafts));
  }

  if (sel.calendar) {
    // The result key is set only when a container was made; 0 then means that no object was
    // accepted, while a missing key means there was nothing to restore or no container.
    if (const auto n = mrRestoreList(job, ctx, g, tree.Calendar, user + "/calendars",
                                     Json{{"name", folderName}}, "events",
                                     "Kalender: ", "Calendars.ReadWrite", true)) {
      std::lock_guard lock(job.mu);
      job.Result["eventsRestored"] = *n;
    }
  }
  if (sel.contacts) {
    if (const auto n = mrRestoreList(job, ctx, g, tree.Contacts, user + "/contactFolders",
                                     Json{{"displayName", folderName}}, "contacts",
                                     "Kontakte: ", "Contacts.ReadWrite", false)) {
      std::lock_guard lock(job.mu);
      job.Result["contactsRestored"] = *n;
    }
  }

  {
    std::lock_guard lock(job.mu);
    job.Result["restored"] = restored;
    job.Result["asDraft"] = drafts;
    job.Result["fullFidelity"] = fullFidelity;
    job.Result["items"] = total;
    job.Result["bytes"] = bytes;
    job.Result["target"] = {{"mailbox", target}, {"folder", folderName}};
    job.Result["log"] = std::move(log);
  }
  // Thrown after the result is stored, so a failed job still shows its log and counts. With 10
  // messages selected and 8 written, it reports 2 of 10. Calendar and contacts do not enter this
  // check.
  if (restored < total) {
    throw Error(
        fmt::format("{} von {} Nachrichten nicht zurückgesichert", total - restored, total));
  }
}

}  // namespace pelkar

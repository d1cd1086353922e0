// The workload "mailbox": every discovered mailbox brought up to date folder by folder through
// the Graph message delta, each new message's MIME content stored through PutMail, the
// calendar and the contacts as JSON documents, and one "mailbox" snapshot per mailbox.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/text.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/chunker.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

constexpr std::string_view kMbDeltaSelect =
    "id,subject,from,toRecipients,ccRecipients,receivedDateTime,sentDateTime,isRead,flag,"
    "categories,internetMessageId,hasAttachments,isDraft,parentFolderId";
constexpr std::string_view kMbEventSelect =
    "subject,body,start,end,location,locations,organizer,attendees,isAllDay,recurrence,showAs,"
    "sensitivity,categories,importance,isReminderOn,reminderMinutesBeforeStart,type,"
    "seriesMasterId,iCalUId,createdDateTime,lastModifiedDateTime";

bool mbByteLimit(const mbJob& job) {
  return job.maxBytes > 0 && job.Bytes.load() >= job.maxBytes;
}

void setPartial(mbJob& job) {
  std::lock_guard lock(job.mu);
  job.Result["partial"] = true;
}

std::string mbStatePath(const mbMailbox& mb) {
  return "postfaecher/" + mbSafeName(mbMailKey(mb)) + ".enc";
}

// Between two whole saves of a mail state, each delta page adds a small file of what it
// changed beside it: "<name>.seite-<n>.enc" holds the folders, the records changed since the
// last such file (removed ones listed under "removed") and the lists; rewriting the whole
// state after every page cost time in the square of the mailbox's size. A whole save notes
// the highest page file it takes in ("seiten") and then deletes them; loading replays the
// ones above that number in order. Mailbox ids carry no ".", so no mailbox's own file looks
// like another's page file, and a page file read as a state (as the blob liveness of the
// maintenance reads every file of the folder) names blobs that are still needed.
constexpr std::string_view kPageMark = ".seite-";

std::string pagePath(const mbMailState& st, int64_t n) {
  return "postfaecher/" + mbSafeName(mbMailKey(st.Mailbox)) + std::string(kPageMark) +
         std::to_string(n) + ".enc";
}

// The numbers of the mailbox's page files on disk, ascending.
std::vector<int64_t> pageFiles(mbService& svc, const std::string& customer, const mbMailbox& mb) {
  const std::string stem = mbSafeName(mbMailKey(mb)) + std::string(kPageMark);
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(joinPath(svc.tdir(customer), "postfaecher"), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(stem) || !name.ends_with(".enc")) continue;
    const std::string num = name.substr(stem.size(), name.size() - stem.size() - 4);
    if (num.empty() || num.size() > 12 ||
        num.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    out.push_back(std::stoll(num));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The state as the whole file and the page files above its mark leave it; `next` is the
// number the next page file gets. A page file that cannot be read ends the replay: the ones
// after it may rest on it.
mbMailState readMailState(mbService& svc, const std::string& customer, const mbMailbox& mb,
                          int64_t& next) {
  mbMailState st;
  int64_t mark = 0;
  try {
    bool hasItems = false;
    const Json doc = svc.readEncJson(customer, mbStatePath(mb));
    st = mbReadMailState(doc, &hasItems);
    if (!hasItems) st = mbMailState{};
    if (const Json* m = memberValue(doc, "seiten")) jsonWhole(*m, mark);
  } catch (const std::exception&) {
    st = mbMailState{};
  }
  next = mark + 1;
  for (const int64_t n : pageFiles(svc, customer, mb)) {
    next = std::max(next, n + 1);
    if (n <= mark) continue;
    st.Mailbox = mb;
    try {
      const Json doc = svc.readEncJson(customer, pagePath(st, n));
      mbMailState page = mbReadMailState(doc);
      st.Folders = std::move(page.Folders);
      for (auto& [id, it] : page.Items) st.Items[id] = std::move(it);
      if (const Json* gone = memberArray(doc, "removed")) {
        for (const Json& id : *gone) {
          if (id.is_string()) st.Items.erase(id.get<std::string>());
        }
      }
      st.Calendar = std::move(page.Calendar);
      st.Contacts = std::move(page.Contacts);
      st.CalN = page.CalN;
      st.ConN = page.ConN;
    } catch (const std::exception&) {
      break;
    }
  }
  st.Mailbox = mb;
  return st;
}

// What a page changed, written as the next page file. `dirty` (record ids changed since the
// last page file) is emptied only once the file is written, so a failed write is made good
// by the next one.
void saveMailPage(mbService& svc, const std::string& customer, const mbMailState& st,
                  std::set<std::string>& dirty, int64_t& next) {
  mbMailState page;
  page.Mailbox = st.Mailbox;
  page.Folders = st.Folders;
  page.Calendar = st.Calendar;
  page.Contacts = st.Contacts;
  page.CalN = st.CalN;
  page.ConN = st.ConN;
  Json removed = Json::array();
  for (const std::string& id : dirty) {
    if (auto it = st.Items.find(id); it != st.Items.end()) {
      page.Items.emplace(id, it->second);
    } else {
      removed.push_back(id);
    }
  }
  std::string json = mbMailStateJSON(page);
  json.pop_back();  // the closing brace of the object
  json += ",\"removed\":" + toJson(removed) + "}";
  svc.writeEnc(customer, pagePath(st, next), json);
  ++next;
  dirty.clear();
}

const mbMailPolicy& policyOf(mbJob& job, mbMailPolicy& holder) {
  holder = mbMailPolicyOf(job.t.get());
  return holder;
}

// Calendar or contacts into the state; a failed read warns once per distinct text and a
// failed store keeps the previous list.
void storeList(mbJob& job, const CancelCtx& ctx, const std::string& url, const char* perm,
               const std::string& keyPrefix, const std::string& label, const mbMailbox& mb,
               std::vector<std::string>& ids, int64_t& n) {
  std::vector<Json> list;
  try {
    list = job.g->ListAll(ctx, url, 1, &mbImmutable());
  } catch (const std::exception& e) {
    ctx.check();
    const std::string t = mbFriendlyErr(e, perm);
    job.warnOnce(keyPrefix + t, mb.Mail + ": " + label + ": " + t);
    return;
  }
  try {
    Json arr = Json::array();
    for (Json& e : list) arr.push_back(std::move(e));
    const size_t count = arr.size();
    ids = job.repo->PutJSON(ctx, arr);
    n = int64_t(count);
  } catch (const mbRepoWriteError&) {
    throw;
  } catch (const std::exception&) {
    ctx.check();
  }
}

}  // namespace

void mbMailAdd(mbJob& job, const char* key, int64_t v) {
  std::lock_guard lock(job.mu);
  int64_t have = 0;
  if (auto it = job.Result.find(key); it != job.Result.end()) jsonWhole(*it, have);
  job.Result[key] = have + v;
}

std::vector<std::string> markUnstoredPending(mbMailState& st, mbRepo& repo) {
  std::vector<std::string> marked;
  for (auto& [id, it] : st.Items) {
    if (it.Pending) continue;
    bool stored = true;
    for (const std::string& c : it.Chunks) stored = stored && repo.Has(c);
    for (const mbMimePart& p : it.Parts) {
      for (const std::string& c : p.Chunks) stored = stored && repo.Has(c);
    }
    if (!stored) {
      it.Pending = true;
      marked.push_back(id);
    }
  }
  return marked;
}

mbMailState loadMailState(mbService& svc, const std::string& customer, const mbMailbox& mb) {
  int64_t next = 0;
  return readMailState(svc, customer, mb, next);
}

void saveMailState(mbService& svc, const std::string& customer, const mbMailState& st) {
  const std::vector<int64_t> pages = pageFiles(svc, customer, st.Mailbox);
  std::string json = mbMailStateJSON(st);
  if (!pages.empty()) {
    json.pop_back();
    json += ",\"seiten\":" + std::to_string(pages.back()) + "}";
  }
  svc.writeEnc(customer, mbStatePath(st.Mailbox), json);
  // The whole file holds them now; one left behind is passed over by its number.
  for (const int64_t n : pages) {
    try {
      svc.fs.remove(joinPath(svc.tdir(customer), pagePath(st, n)));
    } catch (const std::exception&) {
    }
  }
}

int64_t mailFetch(mbJob& job, const CancelCtx& ctx, const std::string& mailboxID, mbMailItem& it) {
  Sha256Stream sha;
  std::string mem;
  // Made only for a message too large to split: its buffer is 8 MiB.
  std::optional<mbChunkPush> chunker;
  std::vector<std::string> chunks;
  int64_t fed = 0;
  int64_t chunked = 0;
  auto store = [&](std::string_view chunk) {
    chunks.push_back(job.repo->PutChunk(ctx, chunk, false));
    chunked += int64_t(chunk.size());
  };
  const mbResponse r = job.g->Do(
      ctx, "GET", "/users/" + pathEscape(mailboxID) + "/messages/" + pathEscape(it.ID) + "/$value",
      &mbImmutable(), 1, nullptr, [&](std::string_view piece) {
        fed += int64_t(piece.size());
        sha.update(piece);
        if (!chunker && int64_t(mem.size() + piece.size()) <= kMbMailMaxMem) {
          mem.append(piece);
          return;
        }
        // Too large to split: what is held goes first, the rest never waits in memory.
        if (!chunker) {
          chunker.emplace(kMbContentChunks);
          chunker->push(mem, store);
          std::string().swap(mem);
        }
        chunker->push(piece, store);
      });
  // A repeated request after a broken transfer starts its body again from the first byte; a
  // digest over both would be wrong.
  const std::string length(trimSpace(r.headers.get("Content-Length")));
  if (!length.empty() && length != std::to_string(fed)) {
    throw Error(fmt::format("Download unvollständig ({} von {} Bytes)", fed, length));
  }
  int64_t size = 0;
  if (!chunker) {
    job.repo->PutMail(ctx, mem, it.Chunks, it.Parts);
    size = int64_t(mem.size());
  } else {
    chunker->finish(store);
    it.Chunks = std::move(chunks);
    it.Parts.clear();
    size = chunked;
  }
  job.g->BytesIn += size;
  it.SHA = sha.finishHex();
  it.Size = size;
  it.Pending = false;
  it.Err.clear();
  return size;
}

mbMailCount mailDownload(mbJob& job, const CancelCtx& ctx, const std::string& mailboxID,
                         const std::vector<mbMailItem*>& items, mbItemBudget& budget) {
  mbMailPolicy holder;
  int64_t width = policyOf(job, holder).Parallel;
  if (width < 1 || width > 4) width = 4;
  width = std::min<int64_t>(width, int64_t(items.size()));
  std::mutex mu;
  mbMailCount out;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // The target refused a write: no further message can be kept, so the mailbox ends with it.
  std::exception_ptr refused;
  auto worker = [&] {
    for (;;) {
      if (stop || ctx.done() || mbByteLimit(job)) return;
      const size_t i = next++;
      if (i >= items.size()) return;
      if (!budget.take()) {
        stop = true;
        return;
      }
      mbMailItem& it = *items[i];
      try {
        const int64_t n = mailFetch(job, ctx, mailboxID, it);
        std::lock_guard lock(mu);
        ++out.downloaded;
        out.bytes += n;
        ++job.Items;
        job.Bytes += n;
      } catch (const mbRepoWriteError&) {
        std::lock_guard lock(mu);
        if (!refused) refused = std::current_exception();
        stop = true;
        return;
      } catch (const std::exception& e) {
        const int status = mbHTTPStatus(e);
        const std::string friendly = mbFriendlyErr(e, "Mail.Read");
        std::lock_guard lock(mu);
        ++out.errors;
        it.Err = mbScrub(e.what());
        if (status == 404) it.Pending = false;
        job.warnOnce(fmt::format("mime-{}", status), "Nachricht nicht lesbar: " + friendly);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (int64_t k = 0; k < width; ++k) pool.emplace_back(worker);
  }
  if (refused) std::rethrow_exception(refused);
  return out;
}

void saveMailSnapshot(mbJob& job, const CancelCtx& ctx, const mbMailState& st, bool partial) {
  mbMailTree tree;
  tree.Mailbox = st.Mailbox;
  tree.Calendar = st.Calendar;
  tree.Contacts = st.Contacts;
  tree.CalN = st.CalN;
  tree.ConN = st.ConN;
  for (const auto& [id, f] : st.Folders) {
    mbMailFolder c = f;
    c.Delta.clear();
    tree.Folders.push_back(std::move(c));
  }
  std::stable_sort(tree.Folders.begin(), tree.Folders.end(),
                   [](const mbMailFolder& a, const mbMailFolder& b) { return a.Path < b.Path; });
  int64_t bytes = 0;
  for (const auto& [id, it] : st.Items) {  // the map keeps the ids in byte order
    if (it.Chunks.empty() && !it.Pending) continue;
    bytes += it.Size;
    tree.Items.push_back(it);
  }
  mbSnapshot snap;
  snap.Tree = job.repo->PutJSON(ctx, mbMailTreeJSON(tree));
  snap.At = (job.svc ? job.svc->clock() : Time::now()).utc();
  snap.Kind = "mailbox";
  snap.Unit = mbMailKey(st.Mailbox);
  snap.UnitName = st.Mailbox.Name + " <" + st.Mailbox.Mail + ">";
  snap.UnitType = st.Mailbox.Type == "user" ? "mailbox" : st.Mailbox.Type;
  snap.Owner = st.Mailbox.Mail;
  snap.Partial = partial;
  snap.RunID = job.ID;
  snap.Stats = {{"items", int64_t(tree.Items.size())},
                {"folders", int64_t(tree.Folders.size())},
                {"bytes", bytes},
                {"events", st.CalN},
                {"contacts", st.ConN}};
  job.repo->SaveSnapshot(ctx, snap);
}

bool mbDeltaRejected(mbJob& job, const std::exception& e, const std::string& label,
                     const std::string& initial, mbMailFolder& folder, std::string& url,
                     std::set<std::string>& seen) {
  const int status = mbHTTPStatus(e);
  if ((status != 410 && status != 404 && status != 400) || folder.Delta.empty()) return false;
  job.warn(label + ": Delta-Token ungültig – Ordner wird neu aufgezählt");
  folder.Delta.clear();
  url = initial;
  seen.clear();
  return true;
}

void mbApplyMailDelta(mbMailState& st, const std::string& folderID, const Json& page,
                      std::set<std::string>& seen, mbMailDeltaResult& out) {
  const Json* vals = memberArray(page, "value");
  if (!vals) return;
  for (const Json& el : *vals) {
    if (!el.is_object()) continue;
    const std::string id = mbPrint(el, "id");
    if (el.contains("@removed")) {
      // A message moved to a folder walked earlier already carries that folder and stays.
      if (auto it = st.Items.find(id); it != st.Items.end() && it->second.Folder == folderID) {
        st.Items.erase(it);
        ++out.deleted;
      }
      continue;
    }
    seen.insert(id);
    std::string date = mbText(el, "receivedDateTime");
    if (date.empty()) date = mbText(el, "sentDateTime");
    const bool had = st.Items.contains(id);
    mbMailItem& rec = st.Items[id];
    rec.ID = id;
    const bool draft = mbBool(el, "isDraft");
    const bool get = !had || (draft && rec.Draft) || rec.SHA.empty();
    rec.Folder = folderID;
    rec.Subject = mbPrint(el, "subject");
    if (rec.Subject == "<nil>") rec.Subject.clear();
    rec.Date = date;
    rec.Draft = draft;
    rec.From = mbAddrOf(el.value("from", Json()));
    const std::string to = mbAddrList(el.value("toRecipients", Json())) + ", " +
                           mbAddrList(el.value("ccRecipients", Json()));
    const size_t b = to.find_first_not_of(", ");
    const size_t e = to.find_last_not_of(", ");
    rec.To = b == std::string::npos ? "" : to.substr(b, e - b + 1);
    rec.Read = mbBool(el, "isRead");
    rec.Att = mbBool(el, "hasAttachments");
    rec.MsgID = mbText(el, "internetMessageId");
    if (const auto fl = el.find("flag"); fl != el.end() && fl->is_object()) {
      rec.Flag = mbText(*fl, "flagStatus");
    }
    rec.Cats.clear();
    if (const auto c = el.find("categories"); c != el.end() && c->is_array()) {
      for (const Json& x : *c) rec.Cats.push_back(goPrint(x));
    }
    if (get) {
      rec.Pending = true;
      out.fetch.push_back(id);
      if (had) ++out.changed;
    }
  }
}

void backupMailbox(mbJob& job, const CancelCtx& ctx, mbItemBudget& budget, const mbMailbox& mb) {
  mbMailPolicy holder;
  const mbMailPolicy& pol = policyOf(job, holder);
  int64_t nextPage = 0;
  mbMailState st = readMailState(*job.svc, job.Customer, mb, nextPage);
  // Record ids changed since the last page file.
  std::set<std::string> dirty;
  for (std::string& id : markUnstoredPending(st, *job.repo)) dirty.insert(std::move(id));
  std::vector<mbMailFolder> listed;
  try {
    listed = listMailFolders(job, ctx, *job.g, mb.ID);
  } catch (const std::exception& e) {
    ctx.check();
    throw Error(mbFriendlyErr(e, "Mail.Read"));
  }
  {
    std::map<std::string, mbMailFolder> folders;
    for (mbMailFolder& f : listed) {
      if (auto old = st.Folders.find(f.ID); old != st.Folders.end()) f.Delta = old->second.Delta;
      folders[f.ID] = f;
    }
    for (auto it = st.Items.begin(); it != st.Items.end();) {
      if (folders.contains(it->second.Folder)) {
        ++it;
      } else {
        dirty.insert(it->first);
        it = st.Items.erase(it);
      }
    }
    st.Folders = std::move(folders);
  }

  mbMailCount total;
  int64_t changed = 0, deleted = 0;
  auto download = [&](const std::vector<mbMailItem*>& list) {
    if (list.empty()) return;
    const mbMailCount c = mailDownload(job, ctx, mb.ID, list, budget);
    total.downloaded += c.downloaded;
    total.bytes += c.bytes;
    total.errors += c.errors;
  };
  {
    std::vector<mbMailItem*> pending;
    for (auto& [id, it] : st.Items) {
      if (!it.Pending) continue;
      pending.push_back(&it);
      dirty.insert(id);
    }
    download(pending);
  }

  Headers prefer;
  prefer.set("Prefer", "odata.maxpagesize=100, IdType=\"ImmutableId\"");
  for (const mbMailFolder& lf : listed) {
    ctx.check();
    if (lf.Well == "outbox") continue;
    mbMailFolder& folder = st.Folders[lf.ID];
    const std::string initial = "/users/" + pathEscape(mb.ID) + "/mailFolders/" +
                                pathEscape(folder.ID) +
                                "/messages/delta?$select=" + std::string(kMbDeltaSelect);
    std::string url = folder.Delta.empty() ? initial : folder.Delta;
    bool full = folder.Delta.empty();
    bool complete = false;
    std::set<std::string> seen;
    while (!url.empty()) {
      Json page = Json::object();
      try {
        job.g->GetJSON(ctx, url, 1, &prefer, page);
      } catch (const std::exception& e) {
        ctx.check();
        if (mbDeltaRejected(job, e, mb.Mail + "/" + folder.Path, initial, folder, url, seen)) {
          full = true;
          continue;
        }
        job.warn(mb.Mail + "/" + folder.Path + ": " + mbFriendlyErr(e, "Mail.Read"));
        break;
      }
      mbMailDeltaResult applied;
      mbApplyMailDelta(st, folder.ID, page, seen, applied);
      if (const Json* vals = memberArray(page, "value")) {
        for (const Json& el : *vals) {
          if (el.is_object()) dirty.insert(mbPrint(el, "id"));
        }
      }
      changed += applied.changed;
      deleted += applied.deleted;
      const std::vector<std::string>& fetch = applied.fetch;
      {
        std::vector<mbMailItem*> list;
        for (const std::string& id : fetch) {
          if (auto it = st.Items.find(id); it != st.Items.end()) list.push_back(&it->second);
        }
        download(list);
      }
      const std::string delta = mbText(page, "@odata.deltaLink");
      if (!delta.empty()) {
        folder.Delta = delta;
        complete = true;
        url.clear();
      } else {
        url = mbText(page, "@odata.nextLink");
      }
      try {
        saveMailPage(*job.svc, job.Customer, st, dirty, nextPage);
      } catch (const std::exception&) {
        // The end of the mailbox saves again and fails it then.
      }
    }
    if (full && complete) {
      for (auto it = st.Items.begin(); it != st.Items.end();) {
        if (it->second.Folder == folder.ID && !seen.contains(it->first)) {
          dirty.insert(it->first);
          it = st.Items.erase(it);
          ++deleted;
        } else {
          ++it;
        }
      }
    }
  }

  const std::string base = "/users/" + pathEscape(mb.ID);
  if (pol.Calendar) {
    storeList(job, ctx, base + "/events?$top=100&$select=" + std::string(kMbEventSelect),
              "Calendars.Read", "cal-", "Kalender", mb, st.Calendar, st.CalN);
  }
  if (pol.Contacts) {
    storeList(job, ctx, base + "/contacts?$top=100", "Contacts.Read", "con-", "Kontakte", mb,
              st.Contacts, st.ConN);
  }
  saveMailState(*job.svc, job.Customer, st);
  int64_t pending = 0;
  for (const auto& [id, it] : st.Items) pending += it.Pending;
  if (pending > 0) setPartial(job);
  saveMailSnapshot(job, ctx, st, pending > 0);
  mbMailAdd(job, "mails", int64_t(st.Items.size()));
  mbMailAdd(job, "mailsNew", total.downloaded);
  mbMailAdd(job, "mailsChanged", changed);
  mbMailAdd(job, "mailsDeleted", deleted);
  mbMailAdd(job, "mailsPending", pending);
  mbMailAdd(job, "mailErrors", total.errors);
  mbMailAdd(job, "mailBytes", total.bytes);
  mbMailAdd(job, "events", st.CalN);
  mbMailAdd(job, "contacts", st.ConN);
  mbMailAdd(job, "mailboxes", 1);
  mbMailAdd(job, "folders", int64_t(st.Folders.size()));
  if (total.errors > 0 && total.downloaded == 0 && !st.Items.empty() && total.errors >= pending) {
    throw Error(fmt::format("{} Nachrichten nicht lesbar", total.errors));
  }
}

void runMailbox(mbJob& job, const CancelCtx& ctx) {
  if (!job.t || !job.t->Mail || !job.t->Mail->Backup) {
    throw Error("Postfach-Sicherung für diesen Kunden nicht gebucht/aktiviert");
  }
  const mbMailPolicy pol = *job.t->Mail;
  job.setPhase("Postfächer ermitteln", 0);
  const std::vector<mbMailbox> boxes = discoverMailboxes(job, ctx, false);
  try {
    Json list = Json::array();
    for (const mbMailbox& m : boxes) list.push_back(mbMailboxJSON(m));
    job.svc->writeEnc(job.Customer, "postfaecher.enc", toJson(list));
  } catch (const std::exception&) {
    // The list feeds the status and the mail views; the backup itself does not need it.
  }
  {
    std::lock_guard lock(job.mu);
    job.Result["mailboxesFound"] = int64_t(boxes.size());
  }
  job.setPhase("Postfächer", int64_t(boxes.size()));
  mbItemBudget budget;
  budget.start(job, pol.MaxItems);
  int64_t failed = 0, skipped = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    ctx.check();
    if (mbByteLimit(job) || budget.empty()) {
      ++skipped;
      std::lock_guard lock(job.mu);
      job.Result["partial"] = true;
      job.Result["skippedMailboxes"] = skipped;
      continue;
    }
    job.progress(int64_t(i), boxes[i].Mail);
    try {
      if (boxes[i].Type == "archive") {
        backupMailboxIE(job, ctx, budget, boxes[i]);
      } else {
        backupMailbox(job, ctx, budget, boxes[i]);
      }
    } catch (const mbRepoWriteError&) {
      throw;
    } catch (const std::exception& e) {
      ctx.check();
      job.warn(boxes[i].Mail + ": " + e.what());
      ++failed;
    }
  }
  job.progress(int64_t(boxes.size()), "");
  {
    std::lock_guard lock(job.mu);
    job.Result["mailboxesFailed"] = failed;
  }
  if (failed > 0 && failed == int64_t(boxes.size())) {
    throw Error("kein Postfach konnte gesichert werden");
  }
}

}  // namespace pelkar

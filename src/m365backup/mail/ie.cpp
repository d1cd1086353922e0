// Users' in-place archive mailboxes through the mailbox import/export interface: an item delta
// per folder, exports of at most 20 items per request, each item stored whole with kind "ie".

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/url.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

constexpr size_t kMbExportBatch = 20;

std::string iePath(const std::map<std::string, const Json*>& folders, const std::string& id,
                   int depth) {
  const auto it = folders.find(id);
  if (it == folders.end() || depth > 15) return "";
  const std::string name = mbPrint(*it->second, "displayName");
  const std::string parent = mbPrint(*it->second, "parentFolderId");
  if (folders.contains(parent)) return iePath(folders, parent, depth + 1) + "/" + name;
  return name;
}

struct IECount {
  int64_t exported = 0;
  int64_t bytes = 0;
};

// Exports the listed pending records in batches of 20, within the budget. A failed request
// warns once per job and leaves the rest of the list for a later page or run.
void exportItems(mbJob& job, const CancelCtx& ctx, mbItemBudget& budget, const mbMailbox& mb,
                 const std::string& base, mbMailState& st, const std::vector<std::string>& ids,
                 IECount& count) {
  for (size_t start = 0; start < ids.size(); start += kMbExportBatch) {
    Json batch = Json::array();
    for (size_t i = start; i < ids.size() && i < start + kMbExportBatch; ++i) {
      if (budget.take()) batch.push_back(ids[i]);
    }
    if (batch.empty()) return;
    const std::string body = toJson(Json{{"itemIds", batch}});
    mbResponse r;
    try {
      r = job.g->Do(ctx, "POST", base + "/exportItems", nullptr, 1, &body);
    } catch (const std::exception& e) {
      ctx.check();
      job.warnOnce("export", mb.Mail + " (Archiv): exportItems: " +
                                 mbFriendlyErr(e, "MailboxItem.Export.All"));
      return;
    }
    Json answer = Json::object();
    try {
      answer = parseJson(r.body);
    } catch (const std::exception&) {
      // What decoded is used; nothing decoded leaves every record of the batch pending.
    }
    const Json* values = memberArray(answer, "value");
    if (!values) continue;
    for (const Json& el : *values) {
      const std::string id = mbText(el, "itemId");
      const auto rec = st.Items.find(id);
      const std::string data = mbText(el, "data");
      if (rec == st.Items.end() || data.empty()) continue;
      const std::optional<std::string> bytes = base64Decode(data);
      if (!bytes) continue;
      mbMailItem& it = rec->second;
      it.Chunks = {job.repo->PutBlobHint(ctx, *bytes, false)};
      it.SHA = sha256Hex(*bytes);
      it.Pending = false;
      it.Err.clear();
      if (it.Size == 0) it.Size = int64_t(bytes->size());
      ++job.Items;
      job.Bytes += int64_t(bytes->size());
      ++count.exported;
      count.bytes += int64_t(bytes->size());
    }
  }
}

}  // namespace

void backupMailboxIE(mbJob& job, const CancelCtx& ctx, mbItemBudget& budget, const mbMailbox& mb) {
  mbMailState st = loadMailState(*job.svc, job.Customer, mb);
  markUnstoredPending(st, *job.repo);
  const std::string base = "/admin/exchange/mailboxes/" + pathEscape(mb.MailboxID);
  std::vector<Json> listed;
  try {
    listed = job.g->ListAll(ctx, base + "/folders?$top=250", 1, nullptr);
  } catch (const std::exception& e) {
    ctx.check();
    throw Error("Import/Export-API: " + mbFriendlyErr(e, "MailboxItem.Read.All"));
  }
  std::map<std::string, const Json*> byID;
  for (const Json& f : listed) byID[mbPrint(f, "id")] = &f;

  IECount count;
  auto save = [&] {
    try {
      saveMailState(*job.svc, job.Customer, st);
    } catch (const std::exception&) {
      // The end of the mailbox saves again and fails it then.
    }
  };
  // Records left pending by an earlier run go first: their folder's delta may never list
  // them again.
  {
    std::vector<std::string> pending;
    for (const auto& [id, it] : st.Items) {
      if (it.Pending) pending.push_back(id);
    }
    if (!pending.empty()) {
      exportItems(job, ctx, budget, mb, base, st, pending, count);
      save();
    }
  }

  for (const Json& lf : listed) {
    ctx.check();
    const std::string fid = mbPrint(lf, "id");
    mbMailFolder& folder = st.Folders[fid];
    folder.ID = fid;
    folder.Name = mbPrint(lf, "displayName");
    folder.Parent = mbPrint(lf, "parentFolderId");
    folder.Path = iePath(byID, fid, 0);
    folder.Total = mbInt(lf, "totalItemCount");
    const std::string initial = base + "/folders/" + pathEscape(fid) + "/items/delta";
    std::string url = folder.Delta.empty() ? initial : folder.Delta;
    // After a rejected link the folder is walked anew, and what that complete walk no longer
    // lists is gone: its removal was in the deltas the rejected link would have given.
    bool rewalk = false;
    bool complete = false;
    std::set<std::string> seen;
    while (!url.empty()) {
      Json page = Json::object();
      try {
        job.g->GetJSON(ctx, url, 1, nullptr, page);
      } catch (const std::exception& e) {
        ctx.check();
        if (mbDeltaRejected(job, e, mb.Mail + " (Archiv)/" + folder.Path, initial, folder, url,
                            seen)) {
          rewalk = true;
          continue;
        }
        job.warn(mb.Mail + " (Archiv)/" + folder.Path + ": " +
                 mbFriendlyErr(e, "MailboxItem.Read.All"));
        break;
      }
      std::vector<std::string> toExport;
      if (const Json* vals = memberArray(page, "value")) {
        for (const Json& el : *vals) {
          if (!el.is_object()) continue;
          const std::string id = mbPrint(el, "id");
          if (el.contains("@removed")) {
            st.Items.erase(id);
            continue;
          }
          seen.insert(id);
          auto [pos, fresh] = st.Items.try_emplace(id);
          mbMailItem& rec = pos->second;
          if (fresh) {
            rec.ID = id;
            rec.Kind = "ie";
            rec.Pending = true;
          }
          rec.Folder = fid;
          rec.Date = mbText(el, "createdDateTime");
          if (const std::string s = mbText(el, "subject"); !s.empty()) {
            rec.Subject = s;
          } else if (const std::string t = mbText(el, "type"); !t.empty() && rec.Subject.empty()) {
            rec.Subject = "(" + t + ")";
          }
          // An exported item keeps its measured length when the listing says nothing.
          if (const int64_t z = mbInt(el, "size"); z > 0 || rec.Chunks.empty()) rec.Size = z;
          if (rec.Pending) toExport.push_back(id);
        }
      }
      exportItems(job, ctx, budget, mb, base, st, toExport, count);
      const std::string delta = mbText(page, "@odata.deltaLink");
      if (!delta.empty()) {
        folder.Delta = delta;
        complete = true;
        url.clear();
      } else {
        url = mbText(page, "@odata.nextLink");
      }
      save();
    }
    if (rewalk && complete) {
      for (auto it = st.Items.begin(); it != st.Items.end();) {
        it = it->second.Folder == fid && !seen.contains(it->first) ? st.Items.erase(it)
                                                                   : std::next(it);
      }
    }
  }

  int64_t pending = 0;
  for (const auto& [id, it] : st.Items) pending += it.Pending;
  saveMailState(*job.svc, job.Customer, st);
  if (pending > 0) {
    std::lock_guard lock(job.mu);
    job.Result["partial"] = true;
  }
  mbMailAdd(job, "archiveItems", int64_t(st.Items.size()));
  mbMailAdd(job, "mailsNew", count.exported);
  mbMailAdd(job, "mailBytes", count.bytes);
  mbMailAdd(job, "mailboxes", 1);
  saveMailSnapshot(job, ctx, st, pending > 0);
}

}  // namespace pelkar

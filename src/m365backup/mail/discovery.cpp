// Which mailboxes a customer has, and the folder tree of one of them.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/text.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

struct Candidate {
  mbMailbox mb;
  bool archive = false;  // an active in-place archive
};

std::optional<Candidate> fromExchangeRow(const Json& row) {
  Candidate c;
  c.mb.ID = mbPrint(row, "ExternalDirectoryObjectId");
  c.mb.Mail = toLower(mbPrint(row, "PrimarySmtpAddress"));
  if (c.mb.ID.empty() || c.mb.ID == "<nil>" || c.mb.Mail.empty() || c.mb.Mail == "<nil>") {
    return std::nullopt;
  }
  c.mb.UPN = mbPrint(row, "UserPrincipalName");
  if (c.mb.UPN.empty() || c.mb.UPN == "<nil>") c.mb.UPN = c.mb.Mail;
  c.mb.Name = mbPrint(row, "DisplayName");
  const std::string type = mbPrint(row, "RecipientTypeDetails");
  if (type == "UserMailbox") {
    c.mb.Type = "user";
  } else if (type == "SharedMailbox" || type == "RoomMailbox" || type == "EquipmentMailbox") {
    c.mb.Type = "shared";
  } else {
    return std::nullopt;
  }
  const auto guid = row.is_object() ? row.find("ArchiveGuid") : row.end();
  c.archive = toLower(mbPrint(row, "ArchiveStatus")) == "active" ||
              (row.is_object() && guid != row.end() && !guid->is_null() &&
               !goPrint(*guid).starts_with("00000000"));
  return c;
}

}  // namespace

std::vector<mbMailbox> discoverMailboxes(mbJob& job, const CancelCtx& ctx, bool forArchive) {
  if (!job.g) throw Error("kein Microsoft-Graph-Client für diesen Auftrag");
  const mbMailPolicy pol = mbMailPolicyOf(job.t.get());
  std::vector<Candidate> cands;
  // Rows that were all skipped still came from Exchange: the user list is only the road for a
  // tenant whose list is empty or unreadable.
  bool exoRows = false;
  try {
    const std::vector<Json> rows =
        job.g->EXO(ctx, "Get-Mailbox", Json{{"ResultSize", "Unlimited"}});
    exoRows = !rows.empty();
    for (const Json& row : rows) {
      if (std::optional<Candidate> c = fromExchangeRow(row)) cands.push_back(std::move(*c));
    }
  } catch (const std::exception& e) {
    ctx.check();
    job.warnOnce("exo", "Exchange Get-Mailbox nicht lesbar (" +
                            mbFriendlyErr(e, "Exchange.ManageAsApp + Globaler Leser") +
                            ") – Postfächer aus der Benutzerliste, freigegebene Postfächer nur, "
                            "wenn sie eine Adresse haben");
  }
  if (!exoRows) try {
      for (const Json& u : job.g->ListAll(ctx,
                                          "/users?$top=999&$select=id,userPrincipalName,"
                                          "displayName,mail,accountEnabled,userType",
                                          2, nullptr)) {
        const std::string mail = mbText(u, "mail");
        if (mail.empty() || mbText(u, "userType") == "Guest") continue;
        Candidate c;
        c.mb.ID = mbPrint(u, "id");
        c.mb.UPN = mbPrint(u, "userPrincipalName");
        c.mb.Name = mbPrint(u, "displayName");
        c.mb.Mail = toLower(mail);
        const auto en = u.find("accountEnabled");
        c.mb.Type = en != u.end() && en->is_boolean() && !en->get<bool>() ? "shared" : "user";
        cands.push_back(std::move(c));
      }
    } catch (const std::exception& e) {
      ctx.check();
      throw Error(fmt::format("Benutzerliste: {}", mbFriendlyErr(e, "User.Read.All")));
    }

  std::vector<Candidate> sel;
  for (Candidate& c : cands) {
    const std::string text = c.mb.Mail + " " + c.mb.UPN + " " + c.mb.Name;
    if (mbListMatch(text, forArchive ? pol.ArcExclude : pol.Exclude)) continue;
    if (!pol.Only.empty() && !mbListMatch(text, pol.Only)) continue;
    if (!forArchive && c.mb.Type == "user" && !pol.UserMailboxes) continue;
    if (!forArchive && c.mb.Type == "shared" && !pol.Shared) continue;
    sel.push_back(std::move(c));
  }
  std::stable_sort(sel.begin(), sel.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mb.Mail < b.mb.Mail; });
  std::vector<mbMailbox> out;
  std::vector<mbMailbox> archives;
  bool lookups = !forArchive && (pol.ArchiveMbx || pol.FullFidelity);
  for (Candidate& c : sel) {
    if (lookups && (c.archive || pol.FullFidelity)) {
      Json set = Json::object();
      try {
        job.g->GetJSON(ctx, "/users/" + pathEscape(c.mb.ID) + "/settings/exchange", 1, nullptr,
                       set);
        if (const std::string p = mbText(set, "primaryMailboxId"); !p.empty()) c.mb.MailboxID = p;
        const std::string arc = mbText(set, "archiveMailboxId");
        if (!arc.empty() && pol.ArchiveMbx) {
          mbMailbox a = c.mb;
          a.Name += " (Archiv)";
          a.Type = "archive";
          a.MailboxID = arc;
          archives.push_back(std::move(a));
        } else if (arc.empty() && c.archive && pol.ArchiveMbx) {
          job.warnOnce("noarch-" + c.mb.ID,
                       c.mb.Mail +
                           ": Archiv-Postfach aktiv, aber archiveMailboxId nicht ermittelbar – "
                           "nicht gesichert");
        }
      } catch (const std::exception& e) {
        ctx.check();
        job.warnOnce("exset", "Postfach-IDs (settings/exchange) nicht lesbar: " +
                                  mbFriendlyErr(e, "MailboxSettings.Read") +
                                  " – Archiv-Postfächer/volle Wiedergabetreue übersprungen");
        lookups = false;
      }
    }
    out.push_back(std::move(c.mb));
  }
  for (mbMailbox& a : archives) out.push_back(std::move(a));
  return out;
}

std::vector<mbMailFolder> listMailFolders(mbJob& job, const CancelCtx& ctx, mbGraph& g,
                                          const std::string& mailboxID) {
  const std::string base = "/users/" + pathEscape(mailboxID) + "/mailFolders";
  std::vector<mbMailFolder> out;
  std::set<std::string> seen;
  // Returns the first page's error; deeper levels only warn.
  auto walk = [&](auto& self, const std::string& url, const std::string& parent,
                  const std::string& parentPath, int depth) -> void {
    for (const Json& f : g.ListAll(ctx, url, 1, &mbImmutable())) {
      mbMailFolder folder;
      folder.ID = mbPrint(f, "id");
      folder.Name = mbPrint(f, "displayName");
      folder.Total = mbInt(f, "totalItemCount");
      folder.Parent = parent;
      folder.Path = parentPath.empty() ? folder.Name : parentPath + "/" + folder.Name;
      if (!seen.insert(folder.ID).second) continue;
      out.push_back(folder);
      if (mbInt(f, "childFolderCount") > 0 && depth < 12) {
        try {
          self(self,
               base + "/" + pathEscape(folder.ID) +
                   "/childFolders?$top=250&includeHiddenFolders=true",
               folder.ID, folder.Path, depth + 1);
        } catch (const std::exception& e) {
          ctx.check();
          job.warn(mailboxID + ": Unterordner von " + folder.Path + ": " +
                   mbFriendlyErr(e, "Mail.Read"));
        }
      }
    }
  };
  walk(walk, base + "?$top=250&includeHiddenFolders=true", "", "", 0);
  for (const std::string_view name : mbWellKnown) {
    Json w = Json::object();
    try {
      g.GetJSON(ctx, base + "/" + std::string(name) + "?$select=id,displayName", 1, &mbImmutable(),
                w);
    } catch (const std::exception&) {
      ctx.check();
      continue;
    }
    const std::string id = mbPrint(w, "id");
    auto it =
        std::find_if(out.begin(), out.end(), [&](const mbMailFolder& f) { return f.ID == id; });
    if (it != out.end()) {
      it->Well = std::string(name);
    } else if (name == "recoverableitemsdeletions") {
      mbMailFolder f;
      f.ID = id;
      f.Name = f.Path = "Wiederherstellbare Elemente (gelöscht)";
      f.Well = std::string(name);
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace pelkar

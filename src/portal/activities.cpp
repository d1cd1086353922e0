/*
 * Lists the activities that wait for the caller, carries out the caller's decision on one of them
 * and searches the published help articles. The two listings build their JSON inside a store read
 * and send it once the read has ended. A decision is checked and applied within a single store
 * write that looks the activity up again by its id, so what counts is its state at that moment and
 * not what an earlier list showed.
 */
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "model/activities.h"
#include "model/actors.h"
#include "model/history.h"
#include "model/lists.h"
#include "model/status.h"
#include "portal/handlers.h"
#include "portal/rules.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The parent keys are left out, not set to null, when parentWorkItem leads to no object, so
// whoever reads an entry has to cope with their absence.
Json activityEntry(const Tx& tx, const Obj& a, std::string_view kind) {
  Json e = {
      {"id", a.ID},
      {"displayId", displayID(a)},
      {"title", a.S("title")},
      {"description", a.S("description")},
      {"kind", std::string(kind)},
      {"created", formatRFC3339Nano(a.Created)},
      {"status", listLabel(tx.D().Lists, "ActivityStatus", a.S("status"))},
  };
  // A deleted parent still names the work item the activity belongs to.
  if (const Obj* parent = tx.Get(a.R1("parentWorkItem"))) {
    e["parent"] = displayName(parent);
    e["parentDescription"] = parent->S("description");
    e["parentReason"] = parent->S("reason");
    e["scheduledStart"] = parent->S("scheduledStart");
    e["scheduledEnd"] = parent->S("scheduledEnd");
  }
  return e;
}

// Marks the caller's task done. A task that ended otherwise (cancelled with its request,
// skipped, failed, rejected) stays as it ended: completing it would rewrite its history.
void completeTask(Tx& tx, const Obj& a, const Perm& p, const std::string& comment) {
  // A ReviewActivity is refused here whoever asks; reviews are decided through vote.
  if (a.Class != "ManualActivity" || a.R1("assignedTo") != p.UserID) {
    throw Error(std::string(kForbidden));
  }
  const std::string status = a.S("status");
  // A task that is already Completed passes this check, so a repeated "complete" reaches setStatus
  // again with its new comment.
  if (status != "Completed" && isActivityFinished(status)) {
    throw Error("Die Aktivität ist bereits abgeschlossen");
  }
  Props args;
  args["comment"] = comment;
  setStatus(tx, a, "Completed", Actor{p.UserID, p.Name}, args);
}

// Expects q in lower case already, because only the article's text is lowered here. A given id and
// q must both match.
bool articleShown(const Obj& a, std::string_view id, std::string_view q) {
  if (a.S("status") != "published") return false;
  const std::string category = a.S("category");
  if (category == "kc.admin" || category == "kc.internal") return false;
  if (!id.empty() && a.ID != id) return false;
  if (q.empty()) return true;
  // The fields are joined by blanks and q is sought as one piece: "vpn zugang" finds an article
  // titled "VPN" whose keywords start with "Zugang", but not the title "Zugang VPN".
  const std::string text = toLower(a.S("title") + " " + a.S("keywords") + " " +
                                   a.S("endUserContent") + " " + a.S("description"));
  return text.find(q) != std::string::npos;
}

}  // namespace

void hPortalActivities(App& app, ResponseWriter& w, Request&, const Perm& p) {
  const Json ans = app.store().Read([&](const Tx& tx) {
    // Starting from an array makes the answer [] and not null when nothing waits.
    Json out = Json::array();
    for (const auto& [cls, kind] :
         {std::pair{"ReviewActivity", "review"}, std::pair{"ManualActivity", "manual"}}) {
      for (const Obj* a : tx.Live(cls)) {
        if (waitsFor(*a, p.UserID)) out.push_back(activityEntry(tx, *a, kind));
      }
    }
    return out;
  });
  writeJSON(w, ans);
}

void hPortalActivityAction(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  std::string action, comment;
  if (!readMember(body, "action", action) || !readMember(body, "comment", comment)) {
    throw ApiError(400, std::string(kBadRequest));
  }
  const std::string id = r.pathValue("id");
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* a = tx.Get(id);
      if (!a || a->Deleted) throw Error(std::string(kObjectNotFound));
      if (action == "approve" || action == "reject") {
        // The vote gets the comment trimmed, while completeTask gets it as it was sent.
        vote(tx, *a, p.UserID, action == "approve" ? "approved" : "rejected", trimSpace(comment),
             Actor{p.UserID, p.Name});
      } else if (action == "complete") {
        completeTask(tx, *a, p, comment);
      } else {
        throw Error("unbekannte Aktion");
      }
    });
  } catch (const ApiError&) {
    // Keeps the status an ApiError was thrown with; the clause below would answer 400.
    throw;
  } catch (const Error& e) {
    // An object that is not found is therefore answered 400 as well, not 404.
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

void hPortalArticles(App& app, ResponseWriter& w, Request& r, const Perm&) {
  // A query of blanks alone becomes empty here and so filters nothing; "  VPN " becomes "vpn".
  const std::string q = toLower(trimSpace(r.query("q")));
  const std::string id = r.query("id");
  const Json ans = app.store().Read([&](const Tx& tx) {
    Json out = Json::array();
    for (const Obj* a : tx.Live("KnowledgeArticle")) {
      if (!articleShown(*a, id, q)) continue;
      out.push_back({{"id", a->ID},
                     {"displayId", displayID(*a)},
                     {"title", a->S("title")},
                     {"description", a->S("description")},
                     {"content", a->S("endUserContent")},
                     {"url", a->S("externalUrl")},
                     {"category", listLabel(tx.D().Lists, "KnowledgeCategory", a->S("category"))},
                     {"modified", formatRFC3339Nano(a->Modified)}});
    }
    return out;
  });
  writeJSON(w, ans);
}

}  // namespace pelkar

/*
 * Builds the portal's start page and the answer for a single request offering. For the start page
 * the caller's organisation is read from their user object first, because the announcements are
 * chosen by it; the catalogue is the same for every caller, and the count of waiting activities
 * goes by the user id. These parts are gathered in one store read, so they describe the same
 * moment.
 */
#include <string>

#include "base/error.h"
#include "model/history.h"
#include "model/lists.h"
#include "portal/handlers.h"
#include "portal/rules.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/projections.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The service provider's name in customer-facing texts.
constexpr std::string_view kDefaultCompany = "Pelkar";

Json announcementsFor(const Tx& tx, std::string_view callerOrg) {
  Json out = Json::array();
  // Taken once, so that each announcement is measured against the same moment; one that expires
  // exactly now is still shown.
  const Time now = tx.now();
  for (const Obj* a : tx.Live("Announcement")) {
    // A missing or unreadable expiration reads as the zero time, so it is never shown.
    if (a->T("expiration") < now) continue;
    // An announcement without an organisation is for everyone. A caller without one has an empty
    // callerOrg and so gets only those.
    const std::string org = a->R1("org");
    if (!org.empty() && org != callerOrg) continue;
    out.push_back({{"id", a->ID},
                   {"title", a->S("displayName")},
                   {"body", a->S("body")},
                   {"priority", a->S("priority")},
                   {"expiration", a->S("expiration")}});
  }
  return out;
}

Json catalogue(const Tx& tx) {
  Json out = Json::array();
  // Fetched once and gone through again for each published service offering.
  const std::vector<const Obj*> requests = tx.Live("RequestOffering");
  for (const Obj* so : tx.Live("ServiceOffering")) {
    if (so->S("status") != "published") continue;
    Json reqs = Json::array();
    for (const Obj* ro : requests) {
      // A request offering is listed only beneath its own service offering, so it is missing from
      // the catalogue while that one is unpublished. A service offering with no published requests
      // still appears, with an empty list.
      if (ro->S("status") != "published" || ro->R1("serviceOffering") != so->ID) continue;
      reqs.push_back(
          {{"id", ro->ID}, {"title", ro->S("displayName")}, {"description", ro->S("description")}});
    }
    Json knowledge = Json::array();
    if (auto k = so->Rel.find("knowledge"); k != so->Rel.end()) {
      for (const RelRef& ref : refs(tx, k->second)) {
        knowledge.push_back({{"id", ref.id}, {"title", ref.name}});
      }
    }
    out.push_back({{"id", so->ID},
                   {"title", so->S("displayName")},
                   {"description", so->S("description")},
                   {"category", listLabel(tx.D().Lists, "OfferingCategory", so->S("category"))},
                   {"requests", std::move(reqs)},
                   {"knowledge", std::move(knowledge)}});
  }
  return out;
}

// Uses the same two classes and the same waitsFor test as hPortalActivities, so the number agrees
// with the length of that list; a change to one has to be made in the other.
int64_t waitingCount(const Tx& tx, std::string_view userID) {
  int64_t n = 0;
  for (const char* cls : {"ReviewActivity", "ManualActivity"}) {
    tx.EachLive(cls, [&](const Obj& a) { n += waitsFor(a, userID) ? 1 : 0; });
  }
  return n;
}

}  // namespace

void hPortalHome(App& app, ResponseWriter& w, Request&, const Perm& p) {
  const Json ans = app.store().Read([&](const Tx& tx) {
    // The session wrapper has just found the user; should it be gone by now, the caller
    // still gets the page, with empty texts about themselves.
    const Obj* user = tx.Get(p.UserID);
    // With the user gone this is empty, which leaves only the announcements meant for everyone.
    const std::string org = user ? user->R1("org") : std::string();
    return Json{
        {"me",
         {{"name", user ? user->S("displayName") : std::string()},
          {"org", nameOf(tx, org)},
          {"console", p.Console()},
          {"email", user ? user->S("email") : std::string()},
          {"orgPortal", p.OrgPortal}}},
        {"company", tx.SettingStr("companyName", kDefaultCompany)},
        {"announcements", announcementsFor(tx, org)},
        {"offerings", catalogue(tx)},
        {"activityCount", waitingCount(tx, p.UserID)},
    };
  });
  writeJSON(w, ans);
}

void hPortalOffering(App& app, ResponseWriter& w, Request& r, const Perm&) {
  const std::string id = r.pathValue("id");
  const Json ans = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    // Get also returns deleted objects, hence the check for it. The four cases share one answer,
    // so the caller cannot tell an unpublished offering from one that does not exist.
    if (!o || o->Class != "RequestOffering" || o->Deleted || o->S("status") != "published") {
      throw ApiError(404, "Angebot nicht gefunden");
    }
    // An offering without prompts still has the key in its answer, as null.
    auto prompts = o->P.find("prompts");
    return Json{
        {"id", o->ID},
        {"title", o->S("displayName")},
        {"description", o->S("description")},
        {"instructions", o->S("instructions")},
        {"prompts", prompts == o->P.end() ? Json() : prompts->second},
        {"lists", tx.D().Lists},
    };
  });
  writeJSON(w, ans);
}

}  // namespace pelkar

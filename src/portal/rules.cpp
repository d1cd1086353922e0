/*
 * Decides which work items a portal user may see and turns them into the JSON the portal page
 * shows. ownRequests gathers candidates from two lookups and sends them through visibleTo, so the
 * list follows the same rule as access to a single item. portalView then builds the answer, with
 * its label decided by withdrawnInPortal and its open flag by requestOpen. The creator lookup
 * relies on the key that indexOwnRequests registers, so that call has to come first.
 */
#include "portal/rules.h"

#include <algorithm>
#include <string>

#include "model/classes.h"
#include "model/history.h"
#include "model/lists.h"
#include "model/status.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The first id of a relation, compared in place, without a copy.
bool firstIs(const Obj& o, std::string_view rel, std::string_view id) {
  auto r = o.Rel.find(rel);
  // The emptiness test has to stand before front(), which is undefined on an empty list.
  return r != o.Rel.end() && !r->second.empty() && r->second.front() == id;
}

// A decision of another type, a number or false for instance, counts as made.
bool undecided(const Json& decision) {
  return decision.is_null() ||
         (decision.is_string() && decision.get_ref<const std::string&>().empty());
}

// A malformed record is not waiting. The type of "user" is tested before get_ref, which would
// throw on anything but a string.
bool reviewerWaiting(const Json& rec, std::string_view userID) {
  if (!rec.is_object()) return false;
  auto user = rec.find("user");
  if (user == rec.end() || !user->is_string() || user->get_ref<const std::string&>() != userID) {
    return false;
  }
  auto decision = rec.find("decision");
  return decision == rec.end() || undecided(*decision);
}

Json logEntries(const Obj& o) {
  Json out = Json::array();
  for (const LogEntry& e : o.Log) {
    // Private entries go first, whatever their kind. The kinds "mail" and "system" fall to the
    // next test.
    if (e.Private) continue;
    const std::string_view kind = e.Kind.view();
    if (kind != "analyst" && kind != "enduser" && kind != "status") continue;
    out.push_back({{"at", formatRFC3339Nano(e.At)},
                   {"by", e.By.str()},
                   {"kind", std::string(kind)},
                   {"text", e.Text}});
  }
  return out.empty() ? Json() : out;
}

Json attachmentRecords(const Obj& o) {
  if (o.Attachments.empty()) return Json();
  Json out = Json::array();
  for (const Attachment& a : o.Attachments) {
    out.push_back({{"id", a.ID},
                   {"name", a.Name},
                   {"size", a.Size},
                   {"at", formatRFC3339Nano(a.At)},
                   {"by", a.By}});
  }
  return out;
}

}  // namespace

bool waitsFor(const Obj& activity, std::string_view userID) {
  if (activity.Deleted || activity.S("status") != "InProgress") return false;
  if (activity.Class == "ReviewActivity") {
    auto rv = activity.P.find("reviewers");
    if (rv == activity.P.end() || !rv->second.is_array()) return false;
    // The loop runs on past a decided record, so a user listed twice still waits while one of the
    // two records has no decision.
    for (const Json& rec : rv->second) {
      if (reviewerWaiting(rec, userID)) return true;
    }
    return false;
  }
  return activity.Class == "ManualActivity" && firstIs(activity, "assignedTo", userID);
}

bool requestOpen(std::string_view status) {
  return !isFinishedStatus(status);
}

bool visibleTo(const Obj* o, std::string_view userID) {
  // The empty id must be refused here: it would equal an empty CreatedBy further down and match
  // items without a creator.
  if (!o || o->Deleted || userID.empty()) return false;
  if (o->Class != "Incident" && o->Class != "ServiceRequest") return false;
  return o->CreatedBy == userID || firstIs(*o, "affectedUser", userID);
}

namespace {

// Both the index and the lookup walk this list, but visibleTo names the same two classes itself: a
// class added here alone would be found and then dropped again.
constexpr std::string_view kRequestClasses[] = {"Incident", "ServiceRequest"};
constexpr std::string_view kByCreator = "createdBy";

}  // namespace

void indexOwnRequests(Store& store) {
  for (std::string_view cls : kRequestClasses) {
    store.indexKeys(cls, kByCreator, [](const Obj& o, std::vector<std::string>& keys) {
      if (!o.CreatedBy.empty()) keys.push_back(o.CreatedBy);
    });
  }
}

std::vector<const Obj*> ownRequests(const Tx& tx, std::string_view userID) {
  std::vector<const Obj*> out;
  if (userID.empty()) return out;
  for (std::string_view cls : kRequestClasses) {
    for (const Obj* o : tx.WithKey(cls, kByCreator, userID)) out.push_back(o);
    for (const Obj* o : tx.Referrers(cls, "affectedUser", userID)) out.push_back(o);
  }
  // A user who filed a request for himself meets it in both lookups. Sorting by id puts the two
  // equal pointers side by side, which unique needs to drop one.
  std::sort(out.begin(), out.end(), [](const Obj* a, const Obj* b) { return a->ID < b->ID; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The lookups only propose; visibleTo decides. An item naming the user as its second affected
  // user, for example, would go here.
  std::erase_if(out, [&](const Obj* o) { return !visibleTo(o, userID); });
  return out;
}

bool withdrawnInPortal(const Obj& o) {
  const std::string status = o.S("status");
  // The mark counts only together with an end status, so a request that carries it in any other
  // status shows its ordinary label.
  if (status != "Closed" && status != "Cancelled") return false;
  if (!o.S(kPortalWithdrawn).empty()) return true;
  // Withdrawn before the mark was kept: the incident's resolution says so.
  return o.Class == "Incident" && o.S("resolutionCategory") == "res.cancel" &&
         o.S("resolutionDescription") == "Vom Benutzer im Portal zurückgezogen";
}

Json portalView(const Tx& tx, const Obj& o, bool withLog) {
  const std::string status = o.S("status");
  const Class* cls = classByName(o.Class);
  const std::string label =
      withdrawnInPortal(o)
          ? std::string("Zurückgezogen")
          : listLabel(tx.D().Lists, o.Class == "Incident" ? "TicketStatus" : "WorkItemStatus",
                      status);
  Json v = {
      {"id", o.ID},
      {"displayId", displayID(o)},
      {"title", o.S("title")},
      {"description", o.S("description")},
      {"class", o.Class},
      {"classLabel", cls ? cls->label : std::string()},
      {"status", status},
      {"statusLabel", label},
      {"created", formatRFC3339Nano(o.Created)},
      {"modified", formatRFC3339Nano(o.Modified)},
      {"assignedTo", nameOf(tx, o.R1("assignedTo"))},
      {"userInput", o.S("userInput")},
      {"resolution", o.S("resolutionDescription")},
      {"attachments", attachmentRecords(o)},
      {"open", requestOpen(status)},
  };
  // Without withLog the key is absent altogether, which differs from the null of an item without
  // public entries.
  if (withLog) v["log"] = logEntries(o);
  return v;
}

}  // namespace pelkar

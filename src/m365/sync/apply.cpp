/*
 * Writes one fetched tenant into the customer's objects inside a transaction the caller owns.
 * applyTenant drives one ApplyRun through the areas, and Directory goes first, because its user
 * pass fills run.userByEntra, which the manager, group and membership passes look accounts up in.
 * Objects are found or made through ApplyRun::upsert, and the ids of those written gather in
 * run.seen. markRemoved reads that set once the areas are through and marks what is absent from
 * it, provided its area was read completely. Announcements, the score, the status text and the
 * evaluations follow, and the organisation object carries the outcome.
 */
#include "m365/sync/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/areas.h"
#include "m365/sync/readers.h"
#include "m365/sync/sku.h"
#include "m365/sync/tables.h"
#include "model/actors.h"
#include "model/history.h"
#include "model/sync.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

namespace {

// 26 hours. Each run that still finds the issue open moves the expiration this far past its own
// time, so an announcement seen by a run at 08:00 lapses at 10:00 the next day if no later run
// renews it.
constexpr std::chrono::seconds kAnnouncementLife{93600};

// True only for a property that exists, is a string and is not empty. `out` is left untouched when
// the property is missing or no string, but is set to "" when the string is empty, so callers must
// go by the return value.
bool stringKey(const Obj& o, std::string_view prop, std::string* out = nullptr) {
  auto it = o.P.find(prop);
  if (it == o.P.end() || !it->second.is_string()) return false;
  const auto& s = it->second.get_ref<const std::string&>();
  if (out) *out = s;
  return !s.empty();
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A value of a decoded answer as Go's fmt prints it with %v, for values that are shown as
// text. Unlike goPrint, every number prints as the floating-point number the decoder makes
// of it (1000000 → "1e+06").
std::string printedDecoded(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Going through double loses digits of integers beyond 2^53.
  if (v.is_number()) return goFormatFloat(v.get<double>());
  if (v.is_null()) return "<nil>";
  if (v.is_array()) {
    std::string out = "[";
    // Nested values recurse, with a blank and no quotes between elements: ["a", 2] becomes "[a
    // 2]", and an object {"k": true} becomes "map[k:true]".
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + printedDecoded(v[i]);
    return out + "]";
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, x] : v.items()) {
    out += (first ? "" : " ") + k + ":" + printedDecoded(x);
    first = false;
  }
  return out + "]";
}

// ---- users, groups and licences ----

struct Directory {
  // Must be built before any pass runs, as the constructor fills the two lookups users() depends
  // on. The passes then hand their results on through run.userByEntra, memberOf, runGroups and
  // unreadMembers, so they work only in the order users, managers, groups, memberships.
  ApplyRun& run;
  std::set<std::string, std::less<>> excluded;  // accounts behind non-user mailboxes
  std::map<std::string, std::string, std::less<>> skuNames;
  std::map<std::string, std::vector<std::string>> memberOf;  // user object id → group ids
  std::vector<std::string> runGroups;                        // group object ids, as applied
  std::set<std::string, std::less<>> unreadMembers;          // those whose members are unknown

  explicit Directory(ApplyRun& r) : run(r) {
    if (run.d.read.mailboxes) {
      for (const Json& m : run.d.mailboxes) {
        if (js(m, "RecipientTypeDetails") != "UserMailbox")
          excluded.insert(js(m, "ExternalDirectoryObjectId"));
      }
    } else {
      // Without the mailbox list the accounts behind shared, room and equipment mailboxes
      // look like anyone else's; the mailboxes the last complete read left tell them apart.
      for (const Obj* m : orgObjects(run.tx, "Mailbox", run.oid)) {
        // Mailboxes already marked as removed no longer exclude their account. The ids kept here
        // are compared with the users' directory ids, so this path relies on "exoId" holding the
        // account's id.
        if (m->B("m365Removed") || m->S("mbxType") == "UserMailbox") continue;
        if (std::string exo; stringKey(*m, "exoId", &exo)) excluded.insert(std::move(exo));
      }
    }
    for (const Json& s : run.d.skus) skuNames[js(s, "skuId")] = skuName(js(s, "skuPartNumber"));
  }

  void users() {
    for (const Json& u : run.d.users) {
      const std::string id = js(u, "id");
      // An account skipped here gets no entry in userByEntra or seen. It therefore cannot become a
      // manager or group member, and a User stored for it earlier is marked as removed at the end
      // of the run, for example when a person's mailbox was turned into a shared one.
      if (excluded.contains(id) || js(u, "userType") == "Guest") continue;
      const std::string upn = js(u, "userPrincipalName");
      std::string mail = js(u, "mail");
      if (mail.empty()) mail = upn;
      // The fallback is tried only when no object carries this id yet, and only on users without
      // an "entraId". A user entered beforehand with the same address is thus adopted instead of
      // doubled; letter case does not matter, and either the mail address or the sign-in name may
      // match.
      auto [o, created] = run.upsert("User", "entraId", id, [&](const Obj& c) {
        const std::string email = c.S("email");
        return equalFold(email, mail) || equalFold(email, upn);
      });

      Json licenseIds = Json::array();
      std::vector<std::string> names;
      if (const Json* list = exactMember(u, "assignedLicenses"); list && list->is_array()) {
        for (const Json& l : *list) {
          if (!l.is_object()) continue;
          const std::string sku = js(l, "skuId");
          // The id is kept even when no name is known for it, so "licenseIds" can list more
          // entries than "licenses" shows.
          licenseIds.push_back(sku);
          if (auto it = skuNames.find(sku); it != skuNames.end() && !it->second.empty())
            names.push_back(it->second);
        }
      }
      // Sorted so that the text stays the same when the tenant lists the same licences in another
      // order.
      std::sort(names.begin(), names.end());
      std::string licenses;
      for (size_t i = 0; i < names.size(); ++i) licenses += (i ? ", " : "") + names[i];

      // A missing or non-boolean value counts as disabled.
      const Json* enabled = exactMember(u, "accountEnabled");
      Props p{{"displayName", js(u, "displayName")},
              {"firstName", js(u, "givenName")},
              {"lastName", js(u, "surname")},
              {"email", mail},
              {"upn", upn},
              {"entraId", id},
              {"jobTitle", js(u, "jobTitle")},
              {"department", js(u, "department")},
              {"office", js(u, "officeLocation")},
              {"mobile", js(u, "mobilePhone")},
              {"accountEnabled", enabled && enabled->is_boolean() && enabled->get<bool>()},
              {"usageLocation", js(u, "usageLocation")},
              {"licenses", licenses},
              {"licenseIds", licenseIds},
              {"entraCreated", jtime(u, "createdDateTime")},
              {"m365Removed", false}};
      // The names come from the tenant's licence list; without it they stay as they were.
      if (!run.d.read.skus) p.erase("licenses");
      // The property is added only when the tenant gives a number; otherwise the stored phone
      // stays. The sign-in time and the two MFA properties below work the same way.
      if (const Json* phones = exactMember(u, "businessPhones");
          phones && phones->is_array() && !phones->empty())
        p["phone"] = printedDecoded((*phones)[0]);
      if (const Json* act = exactMember(u, "signInActivity"); act && act->is_object())
        p["lastSignIn"] = jtime(*act, "lastSignInDateTime");
      if (auto it = run.d.reg.find(id); it != run.d.reg.end()) {
        const Json& reg = it->second;
        p["mfaRegistered"] = exactTrue(reg, "isMfaRegistered");
        std::string methods;
        if (const Json* list = exactMember(reg, "methodsRegistered"); list && list->is_array()) {
          bool first = true;
          for (const Json& m : *list) {
            std::string name = printedDecoded(m);
            // A method without a label of its own is shown under its raw name instead of being
            // dropped.
            if (std::string_view label = mfaName(name); !label.empty()) name = label;
            methods += (first ? "" : ", ") + name;
            first = false;
          }
        }
        p["mfaMethods"] = methods;
      }
      if (created) {
        const size_t at = upn.find('@');
        p["userName"] = at == std::string::npos ? upn : upn.substr(0, at);
        p["loginEnabled"] = false;
      }
      setSynced(run.tx, *o, p, Rels{{"org", {run.oid}}}, created);
      // Later passes and areas write through this pointer, so the object must stay in place in the
      // transaction until the run ends.
      run.userByEntra[id] = o;
      run.seen.insert(o->ID);
      ++run.nUsers;
    }
  }

  // A pass of its own, because a manager may come later in the list than the people reporting to
  // them. When the manager is missing, or is an account users() skipped, an empty list is written,
  // so a manager from an earlier run does not linger.
  void managers() {
    for (const Json& u : run.d.users) {
      auto self = run.userByEntra.find(js(u, "id"));
      if (self == run.userByEntra.end()) continue;
      std::vector<std::string> manager;
      if (const Json* m = exactMember(u, "manager"); m && m->is_object()) {
        if (auto it = run.userByEntra.find(js(*m, "id")); it != run.userByEntra.end())
          manager.push_back(it->second->ID);
      }
      setSynced(run.tx, *self->second, {}, Rels{{"manager", manager}}, false);
    }
  }

  static std::string groupKind(const Json& g) {
    const Json* types = exactMember(g, "groupTypes");
    // The whole list is printed and searched as text. A group of both types prints as
    // "[DynamicMembership Unified]" and becomes "dynamic", since that test comes first.
    const std::string t = types ? printedDecoded(*types) : std::string("<nil>");
    if (t.find("DynamicMembership") != std::string::npos) return "dynamic";
    if (t.find("Unified") != std::string::npos) return "m365";
    // What is left is told apart by the two flags; a group with neither falls through to
    // "security".
    const bool mail = exactTrue(g, "mailEnabled"), security = exactTrue(g, "securityEnabled");
    if (mail && security) return "mailsecurity";
    if (mail) return "distribution";
    return "security";
  }

  void groups() {
    for (const Json& g : run.d.groups) {
      const std::string id = js(g, "id");
      auto [o, created] = run.upsert("EntraGroup", "entraId", id);
      runGroups.push_back(o->ID);
      // Tells a group without members from one whose members could not be read. The first gets an
      // empty list and a device count of 0, while the second keeps both as stored.
      const bool membersRead = run.d.read.members.contains(id);
      if (!membersRead) unreadMembers.insert(o->ID);
      int devices = 0;
      std::vector<std::string> members;
      if (auto it = run.d.members.find(id); membersRead && it != run.d.members.end()) {
        for (const Json& m : it->second) {
          // Devices are counted but not linked. Other members that are not among the run's users,
          // such as guests or nested groups, are left out of both the list and the count.
          if (js(m, "@odata.type").find("device") != std::string::npos) {
            ++devices;
            continue;
          }
          if (auto u = run.userByEntra.find(js(m, "id")); u != run.userByEntra.end()) {
            members.push_back(u->second->ID);
            memberOf[u->second->ID].push_back(o->ID);
          }
        }
      }
      Props p{{"displayName", js(g, "displayName")},
              {"description", js(g, "description")},
              {"mail", js(g, "mail")},
              {"membershipRule", js(g, "membershipRule")},
              {"groupKind", groupKind(g)},
              {"deviceCount", devices},
              {"entraId", id},
              {"m365Removed", false}};
      Rels rels{{"members", members}, {"org", {run.oid}}};
      if (!membersRead) {
        p.erase("deviceCount");
        rels.erase("members");
      }
      setSynced(run.tx, *o, p, rels, created);
      run.seen.insert(o->ID);
    }
  }

  void memberships() {
    // Only with the full group list and every member list read do the groups found make up the
    // whole truth; one gap sends every user through partialMemberships.
    const bool complete = run.d.read.groups && unreadMembers.empty();
    for (const auto& [entra, user] : run.userByEntra) {
      auto it = memberOf.find(user->ID);
      std::vector<std::string> groups =
          it == memberOf.end() ? std::vector<std::string>{} : it->second;
      if (!complete) groups = partialMemberships(*user, groups);
      // Users found in no group are written too, with an empty list, so that leaving the last
      // group takes effect.
      setSynced(run.tx, *user, {}, Rels{{"memberOf", groups}}, false);
    }
  }

  // A user's groups when some member lists are unknown, in the order of the run's groups: a
  // group whose members were read as the run found them, one whose members were not as the
  // user's "memberOf" had it; without the whole group list the user's other groups stay too.
  std::vector<std::string> partialMemberships(const Obj& user,
                                              const std::vector<std::string>& found) const {
    std::vector<std::string> before;
    if (auto it = user.Rel.find("memberOf"); it != user.Rel.end()) before = it->second;
    std::vector<std::string> out;
    // Say the run has groups A, B and C, B's members are unknown, the run found the user in A, and
    // "memberOf" held B and C. A comes from the run and B from before; C is dropped, because its
    // members were read and the user was not among them.
    for (const std::string& g : runGroups) {
      if (!holds(out, g) && holds(unreadMembers.contains(g) ? before : found, g)) out.push_back(g);
    }
    if (!run.d.read.groups) {
      for (const std::string& g : before) {
        if (!holds(out, g) && !holds(runGroups, g)) out.push_back(g);
      }
    }
    return out;
  }

  void licences() {
    for (const Json& s : run.d.skus) {
      const std::string applies = js(s, "appliesTo");
      // A licence without "appliesTo" is treated as one for users. Others are skipped and so never
      // enter seen.
      if (!applies.empty() && applies != "User") continue;
      // Tenants share the same product ids, and upsert searches the keys of every customer. The
      // organisation's id in the key keeps one customer's licence from being taken for another's.
      const std::string key = js(s, "skuId") + "|" + run.oid;
      auto [o, created] = run.upsert("License", "skuId", key);
      const Json* prepaid = exactMember(s, "prepaidUnits");
      if (prepaid && !prepaid->is_object()) prepaid = nullptr;
      const double total = jf(prepaid, "enabled"), assigned = jf(s, "consumedUnits");
      Props p{{"displayName", skuName(js(s, "skuPartNumber"))},
              {"skuPart", js(s, "skuPartNumber")},
              {"total", total},
              {"assigned", assigned},
              {"available", total - assigned},
              {"warning", jf(prepaid, "warning")},
              {"skuId", key},
              {"m365Removed", false}};
      setSynced(run.tx, *o, p, Rels{{"org", {run.oid}}}, created);
      run.seen.insert(o->ID);
    }
  }
};

// ---- removal marking ----

struct RemovalRow {
  const char* cls;
  const char* key;
};
// The classes whose objects can be marked as removed, each with the property that ties an object
// to the tenant. A new row also needs its case in areaRead, which otherwise answers false and
// keeps the class from ever being marked.
constexpr RemovalRow kRemovalTable[] = {
    {"User", "entraId"},        {"EntraGroup", "entraId"},       {"Mailbox", "exoId"},
    {"License", "skuId"},       {"WindowsComputer", "intuneId"}, {"MobileDevice", "intuneId"},
    {"IntuneApp", "intuneId"},  {"IntunePolicy", "intuneId"},    {"SharePointSite", "siteId"},
    {"PersonalDevice", "pdKey"}};

// Whether the run read the object's area completely, so that its absence means it is gone.
// Users are essential: without them no apply runs at all.
bool areaRead(const m365Read& r, std::string_view cls, const Obj& o) {
  if (cls == "User") return true;
  if (cls == "EntraGroup") return r.groups;
  if (cls == "License") return r.skus;
  if (cls == "Mailbox") return r.mailboxes;
  if (cls == "WindowsComputer" || cls == "MobileDevice") return r.devices;
  if (cls == "IntuneApp") return r.apps;
  if (cls == "IntunePolicy") {
    const std::string kind = o.S("kind");
    // The read flags are matched to the kind names by position, so both must keep the same order.
    for (size_t i = 0; i < kPolicyKindNames.size(); ++i) {
      if (kind == kPolicyKindNames[i]) return r.policies[i];
    }
    // A policy of no known kind belongs to no single read; only a run that read every kind
    // can tell it is gone.
    return std::all_of(r.policies.begin(), r.policies.end(), [](bool b) { return b; });
  }
  if (cls == "SharePointSite") return r.sites;
  if (cls == "PersonalDevice") return r.personal;
  return false;
}

// Must run after every area has entered its objects in seen; anything written later would look
// gone. Objects are marked, not deleted, and the next run that finds one again clears the mark.
int markRemoved(ApplyRun& run) {
  int removed = 0;
  for (const RemovalRow& row : kRemovalTable) {
    for (const Obj* o : orgObjects(run.tx, row.cls, run.oid)) {
      // An object without a key has no counterpart in the tenant that could go missing, so entries
      // kept by hand are left alone.
      if (!stringKey(*o, row.key) || run.seen.contains(o->ID)) continue;
      // Skipping what is already marked keeps the history entry and the count to the one run in
      // which the object disappeared.
      if (o->B("m365Removed") || !areaRead(run.d.read, row.cls, *o)) continue;
      Obj* m = run.tx.Mut(o);
      m->P["m365Removed"] = true;
      if (std::string_view(row.cls) == "User") m->P["accountEnabled"] = false;
      addHist(run.tx, *m, m365Actor, "In Microsoft 365 nicht mehr vorhanden", {});
      ++removed;
    }
  }
  return removed;
}

// ---- service-health announcements ----

void announcements(ApplyRun& run) {
  Json entries = Json::array();
  std::set<std::string, std::less<>> open;
  const std::string prefix = run.oid + "|";
  for (const Json& i : run.d.issues) {
    // A resolved issue stays out of `open`, so its announcement is ended below like that of an
    // issue no longer listed.
    if (exactTrue(i, "isResolved")) continue;
    // One issue can reach many tenants; the organisation's id gives each customer an announcement
    // of its own.
    const std::string key = prefix + js(i, "id");
    entries.push_back(Json{{"id", js(i, "id")},
                           {"title", js(i, "title")},
                           {"service", js(i, "service")},
                           {"status", js(i, "status")},
                           {"start", jtime(i, "startDateTime")},
                           {"impact", js(i, "impactDescription")}});
    open.insert(key);
    Obj* a = run.tx.Mut(run.tx.Find("Announcement", "m365IssueId", key));
    // Title, body and priority are written only at creation. Later runs just extend the
    // expiration, so a text edited meanwhile stays.
    if (!a) {
      Obj n;
      n.Class = "Announcement";
      n.P["displayName"] = "Störung bei Microsoft: " + js(i, "title");
      n.P["body"] = js(i, "service") + " – " + js(i, "impactDescription") +
                    " Wir beobachten die Lage; Sie müssen nichts unternehmen.";
      n.P["priority"] = "high";
      n.P["m365IssueId"] = key;
      n.Rel["org"] = {run.oid};
      a = run.tx.Add(std::move(n));
      addHist(run.tx, *a, m365Actor, "Aus dem Microsoft 365-Dienststatus übernommen", {});
    }
    a->SetT("expiration", run.now.add(kAnnouncementLife));
  }
  // Without a complete read of the service health, absence says nothing: what is open stays
  // open, and the list shown stays the last one read.
  if (!run.d.read.issues) return;
  for (const Obj* o : run.tx.Live("Announcement")) {
    const std::string key = o->S("m365IssueId");
    // The prefix ends in "|", so organisation "12" does not match a key of "123|…". One that has
    // already expired is passed over, which keeps the history from noting the end again on every
    // run.
    if (!key.starts_with(prefix) || open.contains(key) || !(o->T("expiration") > run.now)) continue;
    Obj* a = run.tx.Mut(o);
    a->SetT("expiration", run.now);
    addHist(run.tx, *a, m365Actor, "Störung bei Microsoft behoben", {});
  }
  run.org.P["m365Issues"] = std::move(entries);
}

}  // namespace

TenantEvaluation& tenantEvaluation(App& app) {
  if (auto* e = app.attached().find<TenantEvaluation>()) return *e;
  return app.attached().emplace<TenantEvaluation>();
}

// The run holds references to all four arguments, so they must outlive it.
ApplyRun::ApplyRun(App& a, Tx& t, Obj& o, const m365Data& data)
    : app(a), tx(t), org(o), d(data), now(t.now()), oid(o.ID) {}

// Built on the first use of a class and key property, then kept up to date by upsert alone. The
// returned reference stays valid when further indexes are added, since an unordered_map does not
// move its elements.
ApplyRun::ClassIndex& ApplyRun::index(std::string_view cls, std::string_view keyProp) {
  std::string name = std::string(cls) + "\n" + std::string(keyProp);
  auto it = indexes_.find(name);
  if (it != indexes_.end()) return it->second;
  ClassIndex& ix = indexes_[name];
  // On a copy the keys are looked up in the store written to, one at a time (upsert).
  if (staging) {
    // byKey starts empty here and fills as upsert finds or creates objects.
    for (const Obj* o : orgObjects(tx, cls, oid)) {
      if (!stringKey(*o, keyProp)) ix.keyless.push_back(o->ID);
    }
    return ix;
  }
  // A key finds its object among every customer's, the first in Live order (a tenant that
  // moved to another customer takes its objects along), so the class is read whole, but
  // without being put in order. Only the organisation's own objects without a key can be
  // adopted, and those few are taken in Live order.
  std::unordered_map<std::string_view, const Obj*> first;  // viewing the objects' own keys
  // The views in `first` point into the objects' own strings, so nothing may write to the class
  // until the keys are copied into byKey below.
  tx.EachLive(cls, [&](const Obj& o) {
    auto p = o.P.find(keyProp);
    if (p == o.P.end() || !p->second.is_string()) return;
    const std::string& key = p->second.get_ref<const std::string&>();
    if (key.empty()) return;
    auto [at, fresh] = first.try_emplace(key, &o);
    const Obj& held = *at->second;
    // EachLive gives no order, so the winner among objects sharing a key is chosen here: the
    // earlier Created, and on a tie the smaller id.
    if (!fresh && (o.Created < held.Created || (o.Created == held.Created && o.ID < held.ID)))
      at->second = &o;
  });
  ix.byKey.reserve(first.size());
  for (const auto& [key, o] : first) ix.byKey.emplace(std::string(key), o->ID);
  for (const Obj* o : oid.empty() ? tx.Live(cls) : orgObjects(tx, cls, oid)) {
    if (!stringKey(*o, keyProp)) ix.keyless.push_back(o->ID);
  }
  return ix;
}

// Tries the key in the index, then on a copy the store behind it, then adoption through
// `fallback`, and creates an object last. The flag is true only for a created one. A new object
// has just its class and organisation; the caller has to write the key, as the index already
// counts on it.
std::pair<Obj*, bool> ApplyRun::upsert(std::string_view cls, std::string_view keyProp,
                                       std::string_view key,
                                       const std::function<bool(const Obj&)>& fallback) {
  ClassIndex& ix = index(cls, keyProp);
  if (!key.empty()) {
    if (auto it = ix.byKey.find(std::string(key)); it != ix.byKey.end())
      return {tx.Mut(it->second), false};
    if (staging) {
      if (std::string id = staging->find(cls, keyProp, key, tx); !id.empty()) {
        // Remembered, so that the next call with this key need not ask the store again.
        ix.byKey.emplace(std::string(key), id);
        return {tx.Mut(id), false};
      }
    }
  }
  if (fallback) {
    for (const std::string& id : ix.keyless) {
      // The list of keyless ids is never trimmed, so each entry is checked against the object's
      // present state.
      const Obj* o = tx.Get(id);
      // Adopted earlier in this run: it carries a key now.
      if (!o || stringKey(*o, keyProp)) continue;
      if (!oid.empty() && o->R1("org") != oid) continue;
      if (fallback(*o)) {
        if (!key.empty()) ix.byKey.emplace(std::string(key), o->ID);
        return {tx.Mut(o), false};
      }
    }
  }
  Obj n;
  n.Class = std::string(cls);
  n.Rel["org"] = {oid};
  Obj* o = tx.Add(std::move(n));
  // Without a key the new object stays open to adoption by a later call's fallback.
  if (key.empty()) {
    ix.keyless.push_back(o->ID);
  } else {
    ix.byKey.emplace(std::string(key), o->ID);
  }
  return {o, true};
}

ApplyPrep prepareApply(const m365Data& d) {
  return ApplyPrep{runVersions(d)};
}

std::string applyTenant(App& app, Tx& tx, Obj& org, const m365Data& d) {
  return applyTenant(app, tx, org, d, prepareApply(d));
}

void ApplyRun::alert(const Obj& item, std::string_view monitor, std::string_view key, bool active,
                     std::string_view severity, std::string_view text) {
  if (!staging) {
    m365Alert(tx, item, monitor, key, active, severity, text, now);
    return;
  }
  // Values are copied, not referenced, because the note is used after the run, when the views
  // passed in may no longer be valid.
  ApplyStaging::Alert a;
  a.item.ID = item.ID;
  a.item.Class = item.Class;
  if (auto it = item.P.find("displayName"); it != item.P.end())
    a.item.P["displayName"] = it->second;
  if (auto it = item.Rel.find("org"); it != item.Rel.end()) a.item.Rel["org"] = it->second;
  a.monitor = monitor;
  a.key = key;
  a.active = active;
  a.severity = severity;
  a.text = text;
  staging->alerts.push_back(std::move(a));
}

std::string applyTenant(App& app, Tx& tx, Obj& org, const m365Data& d, const ApplyPrep& prep) {
  ApplyRun run(app, tx, org, d);
  return applyTenant(run, prep);
}

// Expects a fresh `run`, since the counters and seen carry over from whatever it did before. The
// organisation is changed in place through run.org.
std::string applyTenant(ApplyRun& run, const ApplyPrep& prep) {
  App& app = run.app;
  Tx& tx = run.tx;
  Obj& org = run.org;
  const m365Data& d = run.d;

  // Without a default domain in the answer the stored one stays.
  if (const Json* domains = exactMember(d.org, "verifiedDomains"); domains && domains->is_array()) {
    for (const Json& dom : *domains) {
      if (dom.is_object() && exactTrue(dom, "isDefault")) org.P["tenantDomain"] = js(dom, "name");
    }
  }

  Directory dir(run);
  // users() has to come first and memberships() after groups(), which collects each user's groups;
  // licences() depends on none of them.
  dir.users();
  dir.managers();
  dir.groups();
  dir.memberships();
  dir.licences();

  // Mailboxes; the newest app versions and revisions; devices; printers; personal devices;
  // security alerts (Defender for Endpoint alerts when those were not applied); apps and
  // policies; SharePoint sites — each area joins here in this order.
  applyMailboxes(run);
  // On a copy the newest versions come ready-made from the staging, because the copy does not hold
  // the whole store that newestVersions would read.
  applyDevices(run, run.staging ? run.staging->newest : newestVersions(tx, prep.versions));
  run.nPrinters = applyPrinters(tx, run.oid, d, run.now);
  run.nPersonal = applyPersonal(run);
  run.xdr = applySecurity(run);
  // The Defender alerts stand in for a tenant that cannot give its XDR alerts, not for a read
  // that failed on the way: that one leaves the incidents as they are.
  if (!run.xdr && run.d.security.refused) applyDefenderAlerts(run);
  applyAppsAndPolicies(run);
  applySites(run);

  // Placed after the last area on purpose: an area moved below this line would have all its
  // objects marked as removed first.
  run.removed = markRemoved(run);
  announcements(run);

  // Whole percent, cut off and not rounded: 100 of 300 points gives 33. A missing or zero maximum
  // would mean dividing by zero, so the last score stays instead.
  if (const double max = jf(d.score, "maxScore"); !d.score.empty() && max > 0)
    org.P["secureScore"] = int64_t(jf(d.score, "currentScore") / max * 100);

  std::string summary = fmt::format(
      "{} Benutzer, {} Geräte ({} nicht konform), {} ausstehende Updates, {} Postfächer",
      run.nUsers, run.nDev, run.nonCompliant, run.pendingTotal, d.mailboxes.size());
  if (run.nPersonal > 0) summary += fmt::format(", {} private Geräte", run.nPersonal);
  if (run.nPrinters > 0) summary += fmt::format(", {} Druckerzuordnungen", run.nPrinters);
  if (run.removed > 0) summary += fmt::format(", {} entfernt", run.removed);

  std::string status;
  // Warnings change only the prefix and add their texts, joined by " · "; the summary returned to
  // the caller is the same either way.
  if (d.warnings.empty()) {
    status = "OK – " + summary;
  } else {
    status = "Mit Hinweisen – " + summary + ". ";
    for (size_t i = 0; i < d.warnings.size(); ++i) status += (i ? " · " : "") + d.warnings[i];
  }
  org.P["m365Status"] = status;

  // Looked up without creating it, so an App with no evaluations attached skips the step. Both
  // steps see this run's objects and status text, but still the previous "m365LastSync", which is
  // set below.
  if (const TenantEvaluation* e = app.attached().find<TenantEvaluation>()) {
    if (e->posture) e->posture(app, tx, org, d);
    if (e->baseline) e->baseline(app, tx, org, d);
  }

  // Set even when there were warnings: reaching this point means the tenant answered, and an
  // earlier connection error no longer holds.
  org.P["m365Connected"] = true;
  org.P["m365ConnError"] = "";
  org.SetT("m365LastSync", run.now);
  return summary;
}

}  // namespace pelkar

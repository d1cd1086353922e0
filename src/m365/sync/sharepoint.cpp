// SharePoint: the tenant's sites with who can reach them, their storage and a folder tree of
// each document library with the permissions of every folder, read in the fetch and kept as
// one "SharePointSite" per site.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/tables.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "m365/sync/readers.h"
#include "model/sync.h"

namespace pelkar {

namespace {

// A library deeper than this is neither listed nor counted, which bounds the requests.
constexpr int kMaxDepth = 5;

std::map<std::string_view, std::string_view, std::less<>>& spRoles() {
  static std::map<std::string_view, std::string_view, std::less<>> table;
  return table;
}

std::string linkAudience(std::string_view scope) {
  if (scope == "anonymous") return "Jeder mit dem Link";
  if (scope == "organization") return "Personen in der Organisation mit dem Link";
  if (scope == "users") return "Bestimmte Personen mit dem Link";
  return {};
}

// One permission record as a display row; `who` stays empty when it names nobody.
Json permissionRow(const Json& p) {
  std::string roles;
  if (const Json* list = memberArray(p, "roles")) {
    bool first = true;
    for (const Json& r : *list) {
      const std::string role = toLower(trimSpace(r.is_string() ? r.get<std::string>() : ""));
      const std::string_view label = spRoleDE(role);
      roles += (first ? "" : ", ") + (label.empty() ? role : std::string(label));
      first = false;
    }
  }
  std::string who, kind, link;
  if (const Json* granted = memberObject(p, "grantedToV2")) {
    if (const Json* g = memberObject(*granted, "siteGroup")) {
      kind = "SharePoint-Gruppe";
      who = js(g, "displayName");
    } else if (const Json* g = memberObject(*granted, "group")) {
      kind = "Gruppe";
      who = js(g, "displayName");
    } else if (const Json* u = memberObject(*granted, "user")) {
      const std::string email = js(u, "email"), id = js(u, "id");
      who = js(u, "displayName");
      if (who.empty()) who = email;
      const bool external =
          toLower(email + id).find("#ext#") != std::string::npos || (!email.empty() && id.empty());
      kind = external ? "Gast/extern" : "Benutzer";
    }
  }
  if (const Json* l = memberObject(p, "link")) {
    const std::string scope = js(l, "scope");
    link = scope + "/" + js(l, "type");
    if (who.empty()) {
      kind = "Freigabelink";
      who = linkAudience(scope);
    }
  }
  return Json{{"who", who},
              {"kind", kind},
              {"role", roles},
              {"inherited", memberObject(p, "inheritedFrom") != nullptr},
              {"link", link}};
}

struct SiteRead {
  const CancelCtx& ctx;
  MSClient& client;
  std::string_view tenant;
  m365Data& d;
  spPermStats stats;

  // A single record; an empty object when it cannot be read, and then `failed` is set.
  Json get(const std::string& url, bool* failed = nullptr) {
    Json out;
    try {
      client.Do(ctx, tenant, "GET", url, nullptr, &out);
    } catch (const std::exception&) {
      if (failed) *failed = true;
      return Json::object();
    }
    return out.is_object() ? out : Json::object();
  }

  static std::string memberName(const Json& m) {
    std::string name = js(m, "displayName");
    return name.empty() ? js(m, "userPrincipalName") : name;
  }

  // Who can reach the site; a part that could not be read marks the whole list "_accessUnread",
  // so that the site keeps what it had.
  Json access(Json& site, const std::string& id) {
    Json entries = Json::array();
    bool failed = false;
    const std::string group = siteGroupId(ctx, client, tenant, id, &failed);
    if (!group.empty()) {
      site["_groupId"] = group;
      std::string groupName;
      for (const Json& g : d.groups) {
        if (js(g, "id") != group) continue;
        groupName = js(g, "displayName");
        site["_groupName"] = groupName;
        site["_privacy"] = js(g, "visibility");
        break;
      }
      for (const char* role : {"owners", "members"}) {
        MsList list =
            client.List(ctx, tenant, graphUrl("/v1.0/groups/" + pathEscape(group) + "/" + role));
        if (list.error) {
          failed = true;
          continue;
        }
        Json names = Json::array();
        if (list.items.is_array()) {
          for (const Json& m : list.items) names.push_back(memberName(m));
        }
        entries.push_back(Json{{"role", role}, {"group", groupName}, {"members", names}});
      }
    }
    MsList perms =
        client.List(ctx, tenant, graphUrl("/v1.0/sites/" + pathEscape(id) + "/permissions"));
    failed |= bool(perms.error);
    if (failed) site["_accessUnread"] = true;
    if (!perms.error && perms.items.is_array()) {
      for (const Json& p : perms.items) {
        const Json* granted = memberObject(p, "grantedToV2");
        std::string name;
        if (granted) {
          name = js(memberObject(*granted, "group"), "displayName");
          if (name.empty()) name = js(memberObject(*granted, "user"), "displayName");
        }
        if (name.empty()) continue;
        std::string roles;
        if (const Json* list = memberArray(p, "roles")) {
          for (size_t i = 0; i < list->size(); ++i) roles += (i ? "," : "") + goPrint((*list)[i]);
        }
        entries.push_back(Json{{"role", roles}, {"group", name}});
      }
    }
    return entries.empty() ? Json() : entries;
  }

  // The library's storage and folder tree; when any of its reads failed the site is marked
  // "_libraryUnread" and keeps what it had.
  void library(Json& site, const std::string& id, spPermStats& counts) {
    bool failed = false;
    const Json drive =
        get(graphUrl("/v1.0/sites/" + pathEscape(id) + "/drive?$select=id,quota"), &failed);
    if (failed) site["_libraryUnread"] = true;
    if (drive.empty()) return;
    const int failedBefore = counts.failed;
    if (const Json* quota = memberObject(drive, "quota")) {
      site["_usedGB"] = jf(quota, "used") / kGiB;
      site["_quotaGB"] = jf(quota, "total") / kGiB;
    }
    const std::string driveId = js(drive, "id");
    site["_rootPerms"] = spItemPerms(ctx, client, tenant, driveId, "root", counts).rows;
    int64_t files = 0, folders = 0;
    site["_folders"] =
        spFolderTree(ctx, client, tenant, driveId, "root", 0, files, folders, counts);
    site["_fileCount"] = files;
    site["_folderCount"] = folders;
    if (counts.failed > failedBefore) site["_libraryUnread"] = true;
  }

  void sites() {
    MsList list = client.List(
        ctx, tenant,
        graphUrl("/v1.0/sites?search=*&$select=id,displayName,name,webUrl,root,createdDateTime"));
    if (list.error) {
      list = client.List(
          ctx, tenant,
          graphUrl("/beta/sites/getAllSites?$select=id,displayName,name,webUrl,isPersonalSite"));
      if (list.error) {
        addWarning(d, "SharePoint-Sites", list.error);
        return;
      }
    }
    d.read.sites = true;
    if (!list.items.is_array()) return;
    JsonList found;
    for (const Json& site : list.items) {
      if (!site.is_object() || memberTrue(site, "isPersonalSite") || js(site, "id").empty())
        continue;
      found.push_back(site);
    }
    // Each site is read on its own and counts its own folders; the counts and the first refusal
    // are taken in the sites' order, as if read one after another.
    std::vector<spPermStats> counted(found.size());
    readEach(found.size(), [&](size_t i) {
      Json& site = found[i];
      const std::string id = js(site, "id");
      const Json detail = get(graphUrl("/v1.0/sites/" + pathEscape(id) +
                                       "?$select=id,displayName,name,webUrl," + "description"));
      for (const auto& [k, v] : detail.items()) site[k] = v;
      site["_access"] = access(site, id);
      library(site, id, counted[i]);
      return true;
    });
    for (size_t i = 0; i < found.size(); ++i) {
      stats.read += counted[i].read;
      stats.unique += counted[i].unique;
      if (!stats.err) stats.err = counted[i].err;
      d.sites.push_back(std::move(found[i]));
    }
  }

  // Runs on every way out of the read, also when no site list was readable.
  void posture() {
    if (stats.err && stats.read == 0) {
      d.extraPosture["spPermissions"] = {
          std::nullopt, "Ordnerberechtigungen nicht lesbar: " + shortError(stats.err)};
    } else if (!d.sites.empty()) {
      d.extraPosture["spPermissions"] = {
          stats.read > 0, fmt::format("{} Ordner/Bibliotheken geprüft, {} mit eindeutigen "
                                      "Berechtigungen",
                                      stats.read, stats.unique)};
    }
  }
};

std::string privacyDE(std::string_view v) {
  if (v == "Public") return "Öffentlich";
  if (v == "Private") return "Privat";
  return {};
}

int64_t wholeCount(const Json& site, std::string_view key) {
  const Json* v = memberValue(site, key);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

Json delivered(const Json& site, std::string_view key) {
  const Json* v = memberValue(site, key);
  return v ? *v : Json();
}

}  // namespace

void buildSharePointRoles() {
  auto& t = spRoles();
  for (const auto& [role, label] :
       {std::pair<std::string_view, std::string_view>{"owner", "Vollzugriff"},
        {"sp.owner", "Vollzugriff"},
        {"write", "Bearbeiten"},
        {"sp.member", "Bearbeiten"},
        {"read", "Lesen"},
        {"sp.visitor", "Lesen"}})
    t.emplace(role, label);
}

std::string_view spRoleDE(std::string_view role) {
  const auto& t = spRoles();
  auto it = t.find(role);
  return it == t.end() ? std::string_view() : it->second;
}

spItemPermissions spItemPerms(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                              std::string_view drive, std::string_view item, spPermStats& stats) {
  MsList list = client.List(ctx, tenant,
                            graphUrl("/v1.0/drives/" + pathEscape(drive) + "/items/" +
                                     pathEscape(item) + "/permissions"));
  if (list.error) {
    if (!stats.err) stats.err = list.error;
    ++stats.failed;
    return {};
  }
  ++stats.read;
  spItemPermissions out{Json::array(), false};
  if (list.items.is_array()) {
    for (const Json& p : list.items) {
      Json row = permissionRow(p);
      if (!row["inherited"].get<bool>()) out.unique = true;
      if (!row["who"].get_ref<const std::string&>().empty()) out.rows.push_back(std::move(row));
    }
  }
  // Every library root has permissions of its own; only a folder's own ones say anything.
  if (out.unique && item != "root") ++stats.unique;
  return out;
}

Json spFolderTree(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                  std::string_view drive, std::string_view item, int depth, int64_t& files,
                  int64_t& folders, spPermStats& stats) {
  Json nodes = Json::array();
  if (drive.empty() || depth >= kMaxDepth) return nodes;
  MsList children =
      client.List(ctx, tenant,
                  graphUrl("/v1.0/drives/" + pathEscape(drive) + "/items/" + pathEscape(item) +
                           "/children?$select=id,name,folder,file&$top=200"));
  if (children.error) ++stats.failed;
  if (children.error || !children.items.is_array()) return nodes;
  for (const Json& c : children.items) {
    if (const Json* folder = memberObject(c, "folder")) {
      ++folders;
      const std::string id = js(c, "id");
      Json node{{"id", id},
                {"name", js(c, "name")},
                {"files", static_cast<int64_t>(jf(folder, "childCount"))}};
      spItemPermissions perms = spItemPerms(ctx, client, tenant, drive, id, stats);
      if (!perms.rows.is_null()) {
        node["perms"] = std::move(perms.rows);
        node["unique"] = perms.unique;
      }
      Json kids = spFolderTree(ctx, client, tenant, drive, id, depth + 1, files, folders, stats);
      if (!kids.empty()) node["children"] = std::move(kids);
      nodes.push_back(std::move(node));
    } else if (memberObject(c, "file")) {
      ++files;
    }
  }
  return nodes;
}

std::string siteGroupId(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                        std::string_view site, bool* failed) {
  try {
    Json g;
    client.Do(ctx, tenant, "GET",
              graphUrl("/beta/sites/" + pathEscape(site) + "/group?$select=id,displayName"),
              nullptr, &g);
    return js(g, "id");
  } catch (const MSError& e) {
    if (failed) *failed = e.Status != 404;
  } catch (const std::exception&) {
    if (failed) *failed = true;
  }
  return {};
}

void fetchSharePoint(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d) {
  SiteRead r{ctx, client, tenant, d, {}};
  r.sites();
  r.posture();
}

void applySites(ApplyRun& run) {
  const std::string now = formatRFC3339(run.now.utc());
  const GroupNames groups = groupNames(run);
  for (const Json& s : run.d.sites) {
    const std::string url = js(s, "webUrl");
    auto [o, created] = run.upsert("SharePointSite", "siteId", js(s, "id"),
                                   [&](const Obj& c) { return equalFold(c.S("siteUrl"), url); });
    std::string name = js(s, "displayName");
    if (name.empty()) name = js(s, "name");

    Json access = Json::array();
    std::vector<std::string> owners;
    if (const Json* list = memberArray(s, "_access");
        list &&
        std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); }))
      access = *list;
    // A site's group is known from the group list; without that list the group's name comes
    // from before and its visibility stays as it was.
    const std::string groupId = js(s, "_groupId");
    std::string groupName = js(s, "_groupName");
    const bool groupUnread = !run.d.read.groups && !groupId.empty();
    if (groupUnread) {
      auto known = groups.find(groupId);
      groupName = known != groups.end() ? known->second : o->S("groupName");
      for (Json& e : access) {
        const std::string role = goPrint(e.value("role", Json()));
        if ((role == "owners" || role == "members") && js(e, "group").empty())
          e["group"] = groupName;
      }
    }
    for (const Json& e : access) {
      if (goPrint(e.value("role", Json())) != "owners") continue;
      const Json* members = memberArray(e, "members");
      if (!members || !std::all_of(members->begin(), members->end(),
                                   [](const Json& m) { return m.is_string(); }))
        continue;
      for (const Json& m : *members) owners.push_back(m.get<std::string>());
    }

    Props p{{"displayName", name},
            {"siteId", js(s, "id")},
            {"siteUrl", url},
            {"template", groupId.empty() ? "Kommunikationswebsite" : "Team-Website"},
            {"groupName", groupName},
            {"privacy", privacyDE(js(s, "_privacy"))},
            {"storageUsedGB", static_cast<int64_t>(jf(s, "_usedGB"))},
            {"storageQuotaGB", static_cast<int64_t>(jf(s, "_quotaGB"))},
            {"fileCount", wholeCount(s, "_fileCount")},
            {"folderCount", wholeCount(s, "_folderCount")},
            {"owners", join(owners, ", ")},
            {"access", access},
            {"folders", delivered(s, "_folders")},
            {"rootPerms", delivered(s, "_rootPerms")},
            {"lastSync", now},
            {"m365Removed", false}};
    if (groupUnread && !created) p.erase("privacy");
    if (!created && memberTrue(s, "_accessUnread")) {
      for (const char* k : {"template", "groupName", "privacy", "owners", "access"}) p.erase(k);
    }
    if (!created && memberTrue(s, "_libraryUnread")) {
      for (const char* k :
           {"storageUsedGB", "storageQuotaGB", "fileCount", "folderCount", "folders", "rootPerms"})
        p.erase(k);
    }
    setSynced(run.tx, *o, p, Rels{{"org", {run.oid}}}, created);
    run.seen.insert(o->ID);
  }
}

}  // namespace pelkar

// SharePoint: the sites with their library, group and permissions, the children of a folder
// and the sharing permissions of an item, made up per request from the seeded trees.

#include "base/msgraph.h"
#include "m365sim/graph/intune.h"

namespace pelkar {

namespace {

// The outside tax adviser who was invited as a guest to the minutes folder.
constexpr std::string_view kGuestFirm = "Steuerkanzlei Albers";
// simItemPerms replaces the "@" in here at the position that find returns, so the address must
// contain one; otherwise replace would throw std::out_of_range.
constexpr std::string_view kGuestMail = "kontakt@steuer-albers.example";

// For the login "Besitzer" and the title "Kanzlei" this gives the id "sg-Besitzer" and the display
// name "Besitzer von Kanzlei". The id does not contain the site, so it repeats across sites.
Json siteGroup(std::string_view login, std::string_view role, const std::string& title) {
  return Json{{"id", "sg-" + std::string(login)},
              {"roles", Json::array({role})},
              {"grantedToV2",
               {{"siteGroup",
                 {{"displayName", std::string(login) + " von " + title}, {"loginName", login}}}}}};
}

// A tenant with too few users gets a placeholder without id or email instead of an access beyond
// the end. Fields that a user lacks come out as null.
Json userOf(const simTenant& t, size_t index) {
  if (t.Users.size() <= index) return Json{{"displayName", "Unbekannt"}};
  const Json& u = t.Users[index];
  return Json{{"id", u.value("id", Json())},
              {"displayName", u.value("displayName", Json())},
              {"email", u.value("userPrincipalName", Json())}};
}

}  // namespace

// The item's name, not its id, decides which permissions it gets, so renaming a seeded folder
// changes its sharing. The three site groups are the base, and the named folders cut them down or
// add to them.
simList simItemPerms(const simTenant& t, std::string_view drive, std::string_view item) {
  const Json* site = nullptr;
  for (const Json& s : t.Sites) {
    if (js(s, "_driveId") == drive) site = &s;
  }
  const std::string title = js(site, "displayName");
  const simList groups{siteGroup("Besitzer", "owner", title),
                       siteGroup("Mitglieder", "write", title),
                       siteGroup("Besucher", "read", title)};
  // An item without a recorded name keeps an empty one, matches none of the special folders and
  // ends in the general case below.
  const auto named = t.ItemName.find(item);
  const std::string name = named == t.ItemName.end() ? std::string() : named->second;

  // This folder and "Archiv" keep just the owners from the site groups. Their entries carry no
  // inheritedFrom, which presents them as set on the folder itself.
  if (name == "IT") {
    return {groups[0], Json{{"id", "p-it-u"},
                            {"roles", Json::array({"write"})},
                            {"grantedToV2", {{"user", userOf(t, 1)}}}}};
  }
  if (name == "Archiv") {
    const std::string group =
        t.Groups.empty() ? std::string("Geschäftsführung") : js(t.Groups[0], "displayName");
    return {groups[0],
            Json{{"id", "p-arch-g"},
                 {"roles", Json::array({"read"})},
                 {"grantedToV2", {{"group", {{"displayName", group}}}}}},
            Json{{"id", "p-arch-u"},
                 {"roles", Json::array({"write"})},
                 {"grantedToV2", {{"user", userOf(t, 0)}}}}};
  }
  if (name == "Protokolle") {
    std::string address(kGuestMail);
    address.replace(address.find('@'), 1, "_");
    address += "#EXT#@" + t.Domain.substr(0, t.Domain.find('.')) + ".onmicrosoft.com";
    simList out = groups;
    out.push_back(Json{{"id", "p-prot-ext"},
                       {"roles", Json::array({"read"})},
                       {"grantedToV2",
                        {{"user",
                          {{"displayName", std::string(kGuestFirm) + " (Gast)"},
                           {"email", address},
                           {"id", "ext-1"}}}}}});
    return out;
  }
  simList out = groups;
  // Everything but the root itself passes on the root's permissions and says so through
  // inheritedFrom.
  if (item != "root") {
    for (Json& g : out) g["inheritedFrom"] = Json{{"driveId", drive}, {"id", "root"}};
  }
  // Added after the loop above on purpose: the link belongs to this folder, and inside the loop it
  // would be marked as inherited from the root.
  if (name == "Freigegebenes") {
    out.push_back(Json{{"id", "p-link"},
                       {"roles", Json::array({"read"})},
                       {"link",
                        {{"scope", "anonymous"},
                         {"type", "view"},
                         {"webUrl", js(site, "webUrl") + "/:f:/s/abc"}}}});
  }
  return out;
}

void graphSites(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string&,
                const simSegments& segs, const Json&) {
  // The size is tested first because segs[1] does not exist for the bare collection. The function
  // relies on at least one segment being there.
  if (segs.size() == 1 || segs[1] == "getAllSites") {
    Json list = Json::array();
    for (const Json& s : t.Sites) list.push_back(publicCopy(s));
    return simJSON(w, 200, Json{{"value", std::move(list)}});
  }
  const Json* site = nullptr;
  for (const Json& s : t.Sites) {
    if (js(s, "id") == segs[1]) {
      site = &s;
      break;
    }
  }
  if (!site) return simError(w, 404, "itemNotFound", "Site nicht gefunden");
  if (segs.size() == 2) return simJSON(w, 200, publicCopy(*site));
  // segs[2] exists here, since paths of one and two segments have already been answered.
  const std::string& sub = segs[2];
  if (sub == "drive") {
    return simJSON(w, 200,
                   Json{{"id", js(site, "_driveId")},
                        {"quota",
                         {{"used", site->value("_usedBytes", Json())},
                          {"total", site->value("_quotaBytes", Json())}}}});
  }
  if (sub == "group") {
    const std::string groupId = js(site, "_groupId");
    for (const Json& g : t.Groups) {
      const auto id = g.find("id");
      // Groups whose id is missing or is not a string are passed over, so they cannot match by
      // accident when the site has no group id.
      if (id != g.end() && id->is_string() && *id == groupId) {
        return simJSON(w, 200, Json{{"id", js(g, "id")}, {"displayName", js(g, "displayName")}});
      }
    }
    return simError(w, 404, "itemNotFound", "Keine Gruppe");
  }
  if (sub == "permissions") {
    const auto p = site->find("_permissions");
    // Anything but an array under _permissions is answered as an empty list, so clients find an
    // array in "value" in either case.
    return simJSON(w, 200, Json{{"value", p != site->end() && p->is_array() ? *p : Json::array()}});
  }
  simError(w, 404, "NotFound", "Site-Unterpfad nicht simuliert");
}

void graphDrives(msSim&, ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                 const simSegments& segs, const Json&) {
  // Serves drives/{drive}/items/{item}/permissions and .../children. Other paths fall through to
  // the not-simulated answer at the end.
  if (segs.size() >= 5 && segs[2] == "items") {
    if (segs[4] == "permissions") {
      return simJSON(w, 200, Json{{"value", simItemPerms(t, segs[1], segs[3])}});
    }
    if (segs[4] == "children") {
      // Folder contents are stored under drive and item joined by a bar, e.g. "d1|root"; code that
      // seeds them has to use the same form. An unknown folder reads as empty, not as a 404.
      const auto it = t.SiteFolders.find(segs[1] + "|" + segs[3]);
      return simJSON(w, 200,
                     Json{{"value", it == t.SiteFolders.end() ? Json::array() : Json(it->second)}});
    }
  }
  simNotSimulated(w, r, path);
}

}  // namespace pelkar

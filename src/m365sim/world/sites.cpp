// The builder's site step: a private document site connected to the tenant's first group and
// a public intranet, each with a seeded folder tree of generated Word files.

#include <fmt/format.h>

#include "base/msgraph.h"
#include "m365sim/core/builder.h"

namespace pelkar {

namespace {

// One folder: its name, the number of files to generate in it and its subfolders. The type
// contains a vector of itself, which std::vector permits for a type still being defined.
struct fspec {
  std::string_view name;
  int files;
  std::vector<fspec> kids;
};

// The path has to start with "/sites/", which buildSites cuts off by length. groupIdx is a
// position in the tenant's Groups, and -1 means no group.
struct sitespec {
  std::string_view title;
  std::string_view path;
  std::string_view priv;
  int groupIdx;
  std::vector<fspec> tree;
};

// Built once and shared by all tenants. The order of sites and folders fixes the order of random
// draws, so rearranging entries changes the generated ids.
const std::vector<sitespec>& siteSpecs() {
  static const std::vector<sitespec> specs{
      {"Dokumente",
       "/sites/dokumente",
       "Private",
       0,
       {{"Allgemein", 8, {{"Vorlagen", 5, {}}, {"Protokolle", 12, {}}}},
        {"Projekte", 3, {{"2026", 9, {}}, {"Archiv", 21, {}}}},
        {"Freigegebenes", 6, {}}}},
      {"Intranet",
       "/sites/intranet",
       "Public",
       -1,
       {{"Richtlinien", 14, {}}, {"Onboarding", 7, {}}, {"IT", 5, {{"Anleitungen", 11, {}}}}}},
  };
  return specs;
}

// Draws in pre-order: a folder's files, then the folder, then everything below it.
void regTree(simTenant& t, simRand& rng, const std::string& drive, const std::string& parent,
             simList leading, const std::vector<fspec>& specs) {
  // The parent's own files come first in its listing, followed by its subfolders.
  simList list = std::move(leading);
  for (const fspec& s : specs) {
    simList files;
    for (int i = 1; i <= s.files; ++i) {
      files.push_back(Json{{"id", "f" + gid(rng)},
                           {"name", fmt::format("{}-{:02d}.docx", s.name, i)},
                           {"file", {{"mimeType", "application/vnd.openxmlformats"}}}});
    }
    const std::string folderId = "01" + gid(rng);
    t.ItemName[folderId] = std::string(s.name);
    // Counts direct children only: "Allgemein" has 8 files and 2 subfolders, so 10, without the
    // files inside those subfolders.
    list.push_back(Json{{"id", folderId},
                        {"name", s.name},
                        {"folder", {{"childCount", s.files + static_cast<int>(s.kids.size())}}}});
    // The files are listed one level down, under this folder's id. A folder without subfolders
    // still needs the call, because that is what stores its listing.
    regTree(t, rng, drive, folderId, std::move(files), s.kids);
  }
  t.SiteFolders[drive + "|" + parent] = std::move(list);
}

}  // namespace

void buildSites(const simSeed& s, simTenant& t) {
  // Takes the domain up to its first dot; a domain without one is used whole.
  const std::string shortName = t.Domain.substr(0, t.Domain.find('.'));
  const std::string base = "https://" + shortName + ".sharepoint.com";
  for (const sitespec& spec : siteSpecs()) {
    const std::string drive = "b!" + gid(s.rng);
    std::string groupId, groupName;
    // A tenant with too few groups still gets the site, with empty group id and name.
    if (spec.groupIdx >= 0 && static_cast<size_t>(spec.groupIdx) < t.Groups.size()) {
      groupId = js(t.Groups[spec.groupIdx], "id");
      groupName = js(t.Groups[spec.groupIdx], "displayName");
    }
    const double used = static_cast<double>(10 + s.rng.below(90)) * 1073741824.0;
    const std::string siteId = "plk" + gid(s.rng);
    std::string_view name = spec.path;
    name.remove_prefix(std::string_view("/sites/").size());
    Json site{
        {"id", siteId},
        {"displayName", spec.title},
        {"name", name},
        {"webUrl", base + std::string(spec.path)},
        {"description", std::string(spec.title) + " – " + t.Name},
        {"_driveId", drive},
        {"_groupId", groupId},
        {"_groupName", groupName},
        {"_privacy", spec.priv},
        {"_usedBytes", used},
        {"_quotaBytes", 1099511627776.0},
        {"_permissions",
         Json::array(
             {Json{{"roles", Json::array({"read"})},
                   {"grantedToV2",
                    {{"group", {{"displayName", "Alle Mitarbeiter (" + shortName + ")"}}}}}}})},
    };
    // Starts without loose files, so the top level, stored under the key drive + "|root", holds
    // folders only.
    regTree(t, s.rng, drive, "root", {}, spec.tree);
    t.Sites.push_back(std::move(site));
  }
}

}  // namespace pelkar

/*
 * Pins down the navigation tree that defaultNav builds: one flat vector whose nodes name their
 * parents by id and whose Order is the position plus one. Several tests use that relation to index
 * the vector straight from an Order, others look nodes up with byId. Report pages, framework pages
 * and views are compared with the catalogues and class registry behind them, so a change in those
 * lists shows up here too. A node inserted anywhere but at the end shifts the Order of all nodes
 * after it and with it many of the numbers expected below.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "compliance/frameworks.h"
#include "model/classes.h"
#include "seed/nav.h"
#include "server/reports.h"

namespace pelkar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Returns a pointer into nav, so the vector must outlive the result and must not be reallocated
// meanwhile; passing a temporary would leave it dangling. An unknown id gives nullptr, and of two
// equal ids the first wins.
const NavNode* byId(const std::vector<NavNode>& nav, const std::string& id) {
  for (const NavNode& n : nav) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

// A node as one comparable value, every field included.
auto fieldsOf(const NavNode& n) {
  // Criteria are flattened into tuples, which compare by value and in order. A field of NavNode
  // that is left out of the tuple below would go unnoticed in EveryCallHandsOutNewNodes.
  std::vector<std::tuple<std::string, std::string, std::string>> crits;
  for (const Criterion& c : n.Criteria) crits.emplace_back(c.Field, c.Op, c.Value);
  return std::make_tuple(n.ID, n.Parent, n.Name, n.Kind, n.Icon, n.Class, crits, n.Columns, n.Sort,
                         n.Desc, n.Group, n.Page, n.Order, n.System, n.Owner, n.Queue);
}

// Keeps the order of the criteria, so the comparisons below also fail when the same criteria are
// listed the other way round.
std::vector<std::tuple<std::string, std::string, std::string>> critsOf(const NavNode& n) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const Criterion& c : n.Criteria) out.emplace_back(c.Field, c.Op, c.Value);
  return out;
}

TEST(DefaultNav, OrdersRunWithoutGapsAndEveryNodeIsASystemNode) {
  const std::vector<NavNode> nav = defaultNav();
  // 196 is made up of 185 nodes of the tree proper, 2 for the personal workspace and its folder,
  // and 9 added after them.
  ASSERT_EQ(nav.size(), 196u);
  for (size_t i = 0; i < nav.size(); ++i) {
    SCOPED_TRACE(nav[i].ID);
    // The first node has Order 1. Tests further down rely on this when they turn an Order into an
    // index by subtracting 1.
    EXPECT_EQ(nav[i].Order, static_cast<int64_t>(i) + 1);
    EXPECT_TRUE(nav[i].System);
    EXPECT_EQ(nav[i].Owner, "");
    EXPECT_EQ(nav[i].Queue, "");
    // The help library is the one node that groups its rows.
    EXPECT_EQ(nav[i].Group, nav[i].ID == "kb.help" ? "category" : "");
  }
}

TEST(DefaultNav, IdsAreUniqueAndEveryParentComesBeforeItsChild) {
  const std::vector<NavNode> nav = defaultNav();
  // Holds the nodes already passed, as pointers into nav, which stays unchanged for the whole
  // test.
  std::map<std::string, const NavNode*> seen;
  for (const NavNode& n : nav) {
    SCOPED_TRACE(n.ID);
    EXPECT_TRUE(n.ID.find_first_of(" \t") == std::string::npos);
    if (!n.Parent.empty()) {
      // As seen holds earlier nodes only, one lookup shows that the parent exists, that it comes
      // first and that the links cannot form a circle. The ASSERT has to come before p is
      // dereferenced.
      auto p = seen.find(n.Parent);
      ASSERT_NE(p, seen.end()) << "parent " << n.Parent << " missing or later";
      // Only folders hold children.
      EXPECT_EQ(p->second->Kind, "folder");
    }
    // emplace reports false for an id already present and keeps the first entry.
    EXPECT_TRUE(seen.emplace(n.ID, &n).second) << "duplicate id";
  }
}

TEST(DefaultNav, CountsByKind) {
  // Folders are counted in two groups: those without a parent are workspaces, the rest plain
  // folders. Pages and views must have a parent.
  struct Count {
    int workspaces = 0, folders = 0, pages = 0, views = 0;
  };
  // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a function
  // returning void. A node of an unknown kind is therefore reported and still counted as a view.
  auto count = [](const std::vector<NavNode>& nodes) {
    Count c;
    for (const NavNode& n : nodes) {
      if (n.Kind == "folder") {
        (n.Parent.empty() ? c.workspaces : c.folders)++;
      } else if (n.Kind == "page") {
        EXPECT_FALSE(n.Parent.empty()) << n.ID;
        c.pages++;
      } else {
        EXPECT_EQ(n.Kind, "view") << n.ID;
        EXPECT_FALSE(n.Parent.empty()) << n.ID;
        c.views++;
      }
    }
    return c;
  };
  const std::vector<NavNode> nav = defaultNav();
  // The tree proper, then with the personal workspace, its folder and the nodes added since.
  const Count tree = count({nav.begin(), nav.begin() + 185});
  // The four numbers add up to the 185 nodes counted here: 7 + 31 + 54 + 93.
  EXPECT_EQ(tree.workspaces, 7);
  EXPECT_EQ(tree.folders, 31);
  EXPECT_EQ(tree.pages, 54);
  EXPECT_EQ(tree.views, 93);
  const Count all = count(nav);
  // Against the tree proper this is one workspace, two folders (my.fav and m365.mon), four pages
  // and four views more, which makes 196 in all.
  EXPECT_EQ(all.workspaces, 8);
  EXPECT_EQ(all.folders, 33);
  EXPECT_EQ(all.pages, 58);
  EXPECT_EQ(all.views, 97);
}

TEST(DefaultNav, WorkspacesCarryTheFirstOrdersAndTheirOverviewPages) {
  const std::vector<NavNode> nav = defaultNav();
  // What is expected of a root folder: its page is the overview that the folder itself opens on,
  // not a child node.
  struct Ws {
    std::string id, name, icon, page;
    int64_t order;
  };
  const Ws want[] = {
      {"ws.workitems", "Aufgaben", "ws-workitems", "overview-workitems", 1},
      {"ws.m365", "Infrastruktur", "ws-ci", "overview-m365", 2},
      {"ws.compliance", "Sicherheit", "ws-compliance", "overview-security", 3},
      {"ws.network", "Netzwerk", "network", "overview-network", 4},
      {"ws.knowledge", "Wissen", "knowledge", "overview-knowledge", 5},
      {"ws.reporting", "Berichte", "ws-reporting", "overview-reporting", 6},
      {"ws.admin", "Verwaltung", "ws-admin", "overview-admin", 7},
      {"ws.my", "Mein Arbeitsbereich", "wsx-my", "overview-my", 186},
  };
  // Collected in the order of the vector, so the comparison below goes by position and the table
  // must list the workspaces by ascending Order.
  std::vector<const NavNode*> roots;
  for (const NavNode& n : nav) {
    if (n.Parent.empty()) roots.push_back(&n);
  }
  // Has to stop the test on a mismatch, because the loop uses the index of a root for want as
  // well.
  ASSERT_EQ(roots.size(), std::size(want));
  for (size_t i = 0; i < roots.size(); ++i) {
    const NavNode& n = *roots[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(n.ID, want[i].id);
    EXPECT_EQ(n.Kind, "folder");
    EXPECT_EQ(n.Name, want[i].name);
    EXPECT_EQ(n.Icon, want[i].icon);
    EXPECT_EQ(n.Page, want[i].page);
    EXPECT_EQ(n.Order, want[i].order);
    EXPECT_EQ(n.Class, "");
    EXPECT_THAT(n.Columns, IsEmpty());
  }
  // Their contents come in another order than the workspaces themselves.
  EXPECT_EQ(byId(nav, "m365.users")->Order, 129);
  // The last node of the tree proper; the personal workspace follows with 186.
  EXPECT_EQ(byId(nav, "comp.audits")->Order, 185);
  // Despite its "ws." prefix this node is not a root: it is absent from the table above, which
  // covers all nodes without a parent. It has an overview page all the same.
  EXPECT_EQ(byId(nav, "ws.authoring")->Page, "overview-authoring");
}

// The personal workspace exists so that adding to "Mein Arbeitsbereich" finds its folder.
TEST(DefaultNav, EndsWithThePersonalWorkspaceAndItsFavourites) {
  const std::vector<NavNode> nav = defaultNav();
  // Index 185 corresponds to Order 186, the first one after the tree proper.
  const NavNode& ws = nav[185];
  const NavNode& fav = nav[186];
  EXPECT_EQ(ws.ID, "ws.my");
  EXPECT_EQ(ws.Parent, "");
  EXPECT_EQ(ws.Kind, "folder");
  EXPECT_EQ(fav.ID, "my.fav");
  EXPECT_EQ(fav.Parent, "ws.my");
  EXPECT_EQ(fav.Kind, "folder");
  EXPECT_EQ(fav.Name, "Favoriten");
  EXPECT_EQ(fav.Icon, "folder");
  EXPECT_EQ(fav.Page, "");
  EXPECT_EQ(fav.Order, 187);
  EXPECT_TRUE(fav.System);
}

// Nodes added since the first release come last, so that stored trees keep their orders;
// each lands in its workspace all the same.
TEST(DefaultNav, MonitoringAndTheHelpLibraryFollowThePersonalWorkspace) {
  const std::vector<NavNode> nav = defaultNav();
  // An empty page or cls means that the node must have none, as with the folder, which has
  // neither.
  struct Want {
    std::string id, parent, kind, name, page, cls;
  };
  const Want want[] = {
      {"m365.mon", "ws.m365", "folder", "Überwachung", "", ""},
      {"m365.mon.alerts", "m365.mon", "view", "Offene Warnungen", "", "Alert"},
      {"m365.mon.alerts.all", "m365.mon", "view", "Alle Warnungen", "", "Alert"},
      {"m365.mon.overview", "m365.mon", "page", "Überwachungsübersicht", "overview-monitoring", ""},
      {"m365.mon.disks", "m365.mon", "page", "Datenträger", "disks", ""},
      {"m365.mon.services", "m365.mon", "page", "Überwachte Dienste", "services", ""},
      {"m365.mon.perf", "m365.mon", "page", "Leistungsansicht", "perf", ""},
      {"kb.help", "ws.knowledge", "view", "Hilfebibliothek", "", "KnowledgeArticle"},
      {"m365.dev.every", "m365.devices", "view", "Alle Computer", "", "WindowsComputer"},
  };
  // Guards the indexing below: 187 + 9 = 196 nodes, so the table must cover each node after
  // my.fav, and another addition needs its own row here.
  ASSERT_EQ(nav.size(), 187u + std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const NavNode& n = nav[187 + i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(n.ID, want[i].id);
    EXPECT_EQ(n.Parent, want[i].parent);
    EXPECT_EQ(n.Kind, want[i].kind);
    EXPECT_EQ(n.Name, want[i].name);
    EXPECT_EQ(n.Page, want[i].page);
    EXPECT_EQ(n.Class, want[i].cls);
  }
  using Crits = std::vector<std::tuple<std::string, std::string, std::string>>;
  // The two alert views read the same class; the open one narrows it by a single criterion, the
  // other has none.
  EXPECT_EQ(critsOf(*byId(nav, "m365.mon.alerts")), (Crits{{"resolutionState", "ne", "255"}}));
  EXPECT_EQ(critsOf(*byId(nav, "m365.mon.alerts.all")), Crits{});
  EXPECT_EQ(byId(nav, "m365.mon.alerts")->Icon, "alert");
  // The operator "in" takes its values as one comma-separated string, so their order and the
  // absence of blanks are part of the comparison.
  EXPECT_EQ(critsOf(*byId(nav, "kb.help")),
            (Crits{{"category", "in",
                    "kc.win,kc.m365,kc.outlook,kc.teams,kc.word,kc.excel,kc.onedrive,"
                    "kc.sharepoint,kc.security"}}));
}

TEST(DefaultNav, ReportPagesFollowTheCatalogue) {
  const std::vector<NavNode> nav = defaultNav();
  const std::vector<ReportEntry>& reports = reportList();
  ASSERT_EQ(reports.size(), 8u);
  // The page ids are derived from the catalogue: its first entry, timeByOrg, gives
  // "rep.timeByOrg". at throws when an entry lacks the key, which fails the test.
  const NavNode* first = byId(nav, "rep." + reports[0].at("id"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Order, 121);
  for (size_t i = 0; i < reports.size(); ++i) {
    const ReportEntry& r = reports[i];
    // Order 121 means index 120, so the eight reports fill the indexes 120 to 127, in the order of
    // the catalogue and without another node between them.
    const NavNode& n = nav[static_cast<size_t>(first->Order) - 1 + i];
    SCOPED_TRACE(r.at("id"));
    EXPECT_EQ(n.ID, "rep." + r.at("id"));
    EXPECT_EQ(n.Kind, "page");
    EXPECT_EQ(n.Name, r.at("title"));
    EXPECT_EQ(n.Page, "report:" + r.at("id"));
    EXPECT_EQ(n.Icon, "report");
    // These two ids belong in the monitoring folder, all others in the one for work items. A new
    // report about monitoring has to be added to this condition.
    const bool monitoring = r.at("id") == "availability" || r.at("id") == "alerts";
    EXPECT_EQ(n.Parent, monitoring ? "rep.mon" : "rep.wi");
  }
  std::vector<std::string> ids;
  for (const ReportEntry& r : reports) {
    ids.push_back(r.at("id"));
    // Together with the three keys read by at, a size of 3 rules out any further key.
    EXPECT_EQ(r.size(), 3u);  // exactly "desc", "id", "title"
    EXPECT_FALSE(r.at("desc").empty());
  }
  // The order matters as much as the names, since it decides the Order of the pages.
  EXPECT_THAT(ids, ElementsAre("timeByOrg", "timeDetail", "analyst", "resolution", "openByOrg",
                               "availability", "alerts", "changes"));
  EXPECT_EQ(byId(nav, "rep.changes")->Parent, "rep.wi");
  EXPECT_EQ(byId(nav, "rep.alerts")->Parent, "rep.mon");
  EXPECT_EQ(byId(nav, "rep.timeDetail")->Name, "Arbeitszeit – Einzelnachweis");
  // The node after the report pages starts the next workspace's contents.
  EXPECT_EQ(nav[first->Order - 1 + 8].ID, "m365.users");
}

TEST(DefaultNav, FrameworkPagesFollowTheFrameworkList) {
  const std::vector<NavNode> nav = defaultNav();
  const std::vector<Framework>& fws = frameworks();
  ASSERT_EQ(fws.size(), 8u);
  // The loop below starts from this node, so iso27001 has to remain the first framework in the
  // list.
  const NavNode* first = byId(nav, "comp.fw.iso27001");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Order, 173);
  for (size_t i = 0; i < fws.size(); ++i) {
    // The eight pages take the Orders 173 to 180. comp.catalog follows with 181, so a ninth
    // framework would push it and all later nodes back by one.
    const NavNode& n = nav[static_cast<size_t>(first->Order) - 1 + i];
    SCOPED_TRACE(fws[i].ID);
    EXPECT_EQ(n.ID, "comp.fw." + fws[i].ID);
    EXPECT_EQ(n.Parent, "sec.compliance");
    EXPECT_EQ(n.Kind, "page");
    EXPECT_EQ(n.Name, fws[i].Name);
    EXPECT_EQ(n.Page, "comp-fw:" + fws[i].ID);
    EXPECT_EQ(n.Icon, "policy");
  }
  std::vector<std::string> ids;
  for (const Framework& fw : fws) ids.push_back(fw.ID);
  // The six static frameworks, then the two the extension steps append.
  EXPECT_THAT(ids, ElementsAre("iso27001", "nis2", "grundschutz", "cis", "nist", "dsgvo", "cism365",
                               "tom"));
  EXPECT_EQ(byId(nav, "comp.fw.iso27001")->Name, "ISO/IEC 27001:2022");
  EXPECT_EQ(byId(nav, "comp.fw.cism365")->Name, "CIS Microsoft 365 v6");
  EXPECT_EQ(byId(nav, "comp.fw.tom")->Name, "DSGVO – TOMs (Art. 32)");
  EXPECT_EQ(byId(nav, "comp.fw.tom")->Order, 180);
  EXPECT_EQ(byId(nav, "comp.catalog")->Order, 181);
}

// The columns that every list row shows besides its class's fields: the console's pseudo
// columns and the object id.
const std::set<std::string> kPseudoColumns = {"id",        "displayId", "displayName", "created",
                                              "modified",  "class",     "slo",         "deletedBy",
                                              "deletedAt", "online"};

// Every column of a view is a field of its class or a pseudo column; criteria read the
// object's own properties, so they name class fields; a view sorts by one of its columns.
TEST(DefaultNav, ViewsNameRegisteredClassesAndTheirFields) {
  const std::vector<NavNode> nav = defaultNav();
  // Mismatches are gathered as "view field" and reported together at the end, so one run names
  // them all instead of only the first.
  std::vector<std::string> unknown;
  for (const NavNode& n : nav) {
    if (n.Kind != "view") continue;
    SCOPED_TRACE(n.ID);
    EXPECT_EQ(n.Page, n.ID == "adm.deleted" ? "deleted" : "");
    EXPECT_FALSE(n.Columns.empty());
    // A view may do without a sort column, but one that is set must be among the columns shown.
    if (!n.Sort.empty()) {
      EXPECT_NE(std::find(n.Columns.begin(), n.Columns.end(), n.Sort), n.Columns.end());
    }
    // Without a class there are no fields to check against, so the columns may only be pseudo
    // columns, and the class lookup below is skipped.
    if (n.Class.empty()) {
      // The one view over every class: the deleted items.
      EXPECT_EQ(n.ID, "adm.deleted");
      EXPECT_EQ(n.Icon, "deleted");
      EXPECT_THAT(n.Criteria, IsEmpty());
      for (const std::string& col : n.Columns) EXPECT_TRUE(kPseudoColumns.count(col)) << col;
      continue;
    }
    const Class* c = classByName(n.Class);
    // c is dereferenced from here on, so an unregistered class must end the test.
    ASSERT_NE(c, nullptr) << "class " << n.Class;
    EXPECT_EQ(n.Icon, c->icon);
    for (const std::string& col : n.Columns) {
      // Pseudo columns are tried first, since a class need not have a field of that name.
      if (!kPseudoColumns.count(col) && !c->field(col)) unknown.push_back(n.ID + " " + col);
    }
    for (const Criterion& cr : n.Criteria) {
      // Pseudo columns do not count here: "created" may be a column of any view, but as a
      // criterion it is reported unless the class has such a field.
      if (!c->field(cr.Field)) unknown.push_back(n.ID + " " + cr.Field);
    }
  }
  EXPECT_THAT(unknown, IsEmpty());
}

TEST(DefaultNav, SortingIsSetOnExactlyTheSortedViews) {
  const std::vector<NavNode> nav = defaultNav();
  std::map<std::string, std::pair<std::string, bool>> sorted;
  for (const NavNode& n : nav) {
    // Desc alone is enough to enter the map, so a view marked as descending without a sort column
    // would show up as well.
    if (!n.Sort.empty() || n.Desc) sorted[n.ID] = {n.Sort, n.Desc};
  }
  // Sort column and whether it runs descending. The maps are compared whole, so a sorted view
  // missing here fails the test just like one listed here but not sorted; the order of the rows is
  // of no account.
  const std::map<std::string, std::pair<std::string, bool>> want = {
      {"adm.sec.remote", {"start", true}},
      {"m365.dev.personal", {"lastSignIn", true}},
      {"sec.inc.open", {"detectedAt", true}},
      {"sec.inc.closed", {"detectedAt", true}},
      {"sec.media.pending", {"firstSeen", true}},
      {"comp.audits", {"auditDate", true}},
      {"net.internet", {"org", false}},
      {"net.firewalls", {"org", false}},
      {"m365.mon.alerts", {"created", true}},
      {"m365.mon.alerts.all", {"created", true}},
      {"kb.help", {"title", false}},
  };
  EXPECT_EQ(sorted, want);
}

TEST(DefaultNav, StatusViewsOfTheWorkItemClasses) {
  const std::vector<NavNode> nav = defaultNav();
  using Crit = std::tuple<std::string, std::string, std::string>;
  // "@me" is expected literally: the tree stores the marker and not a user, so it is the same for
  // everyone.
  const Crit open{"status", "ne", "Closed"}, mine{"assignedTo", "eq", "@me"};
  // One view with its place in the tree. The criteria are compared in the order given, with the
  // status before mine.
  struct Case {
    std::string id, parent, name, cls;
    int64_t order;
    std::vector<Crit> crits;
  };
  const Case cases[] = {
      {"wi.inc.open", "wi.incident", "Alle offenen Vorfälle", "Incident", 10, {open}},
      {"wi.inc.third",
       "wi.incident",
       "Alle „Warten auf Dritte“ Vorfälle",
       "Incident",
       14,
       {{"status", "eq", "WaitThird"}}},
      {"wi.inc.mine.all",
       "wi.inc.mine",
       "Alle meine offenen Vorfälle",
       "Incident",
       16,
       {open, mine}},
      {"wi.inc.mine.prog",
       "wi.inc.mine",
       "Meine „in Bearbeitung“ Vorfälle",
       "Incident",
       17,
       {{"status", "eq", "InProgress"}, mine}},
      {"wi.inc.closed",
       "wi.incident",
       "Geschlossene Vorfälle",
       "Incident",
       22,
       {{"status", "eq", "Closed"}}},
      {"wi.pr.cust",
       "wi.problem",
       "Alle „Warten auf Kunden“ Probleme",
       "Problem",
       26,
       {{"status", "eq", "WaitCustomer"}}},
      {"wi.pr.escalated",
       "wi.problem",
       "Eskalierte Probleme",
       "Problem",
       29,
       {{"status", "eq", "Escalated"}}},
      {"wi.cr.appt",
       "wi.change",
       "Alle „Warten auf Termin“ Änderungen",
       "ChangeRequest",
       35,
       {{"status", "eq", "WaitAppt"}}},
      {"wi.cr.mine.third",
       "wi.cr.mine",
       "Meine „Warten auf Dritte“ Änderungen",
       "ChangeRequest",
       42,
       {{"status", "eq", "WaitThird"}, mine}},
      {"wi.cr.closed",
       "wi.change",
       "Geschlossene Änderungen",
       "ChangeRequest",
       44,
       {{"status", "eq", "Closed"}}},
  };
  // Views of one class share one column list, so the expected columns hang on the class. A case
  // with another class needs an entry here, or at throws.
  const std::map<std::string, std::vector<std::string>> cols = {
      {"Incident",
       {"displayId", "title", "assignedTo", "status", "priority", "affectedUser", "org", "slo",
        "modified"}},
      {"Problem",
       {"displayId", "title", "status", "priority", "assignedTo", "knownError", "modified"}},
      {"ChangeRequest",
       {"displayId", "title", "status", "category", "assignedTo", "scheduledStart", "org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const NavNode* n = byId(nav, c.id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Parent, c.parent);
    EXPECT_EQ(n->Name, c.name);
    EXPECT_EQ(n->Kind, "view");
    EXPECT_EQ(n->Class, c.cls);
    EXPECT_EQ(n->Order, c.order);
    EXPECT_EQ(critsOf(*n), c.crits);
    EXPECT_EQ(n->Columns, cols.at(c.cls));
  }
  // The folder stands at 37, ahead of the personal views inside it, such as wi.cr.mine.third at
  // 42.
  const NavNode* mineFolder = byId(nav, "wi.cr.mine");
  EXPECT_EQ(mineFolder->Order, 37);
  EXPECT_EQ(mineFolder->Name, "Meine Änderungen");
  EXPECT_EQ(mineFolder->Icon, "user");
  // Incidents and change requests have a folder of personal views, problems have none.
  EXPECT_EQ(byId(nav, "wi.pr.mine"), nullptr);
}

TEST(DefaultNav, SpotChecks) {
  const std::vector<NavNode> nav = defaultNav();
  const NavNode* sched = byId(nav, "wi.sched.mine");
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(sched->Order, 47);
  // The same field appears twice with "ne", which is why criteria are a list and could not be kept
  // as a map by field.
  EXPECT_EQ(
      critsOf(*sched),
      (std::vector<std::tuple<std::string, std::string, std::string>>{
          {"technician", "eq", "@me"}, {"status", "ne", "done"}, {"status", "ne", "cancelled"}}));
  EXPECT_THAT(sched->Columns,
              ElementsAre("start", "displayName", "org", "kind", "status", "location"));

  // The view across all classes: no class and no criteria, and columns that exist for an object of
  // any kind. ViewsNameRegisteredClassesAndTheirFields allows this for adm.deleted alone.
  const NavNode* deleted = byId(nav, "adm.deleted");
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->Order, 70);
  EXPECT_EQ(deleted->Parent, "ws.admin");
  EXPECT_EQ(deleted->Kind, "view");
  EXPECT_EQ(deleted->Class, "");
  EXPECT_THAT(deleted->Criteria, IsEmpty());
  EXPECT_THAT(deleted->Columns, ElementsAre("displayName", "class", "deletedBy", "deletedAt"));

  const NavNode* fw = byId(nav, "net.firewalls");
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->Order, 96);
  EXPECT_EQ(fw->Name, "Firewalls (Zyxel)");
  // The firewalls, like the Android devices further down, combine a filter on the kind of device
  // with one that leaves out entries marked as m365Removed.
  EXPECT_EQ(critsOf(*fw), (std::vector<std::tuple<std::string, std::string, std::string>>{
                              {"kind", "eq", "firewall"}, {"m365Removed", "ne", "true"}}));

  const NavNode* offboard = byId(nav, "m365.offboard");
  ASSERT_NE(offboard, nullptr);
  EXPECT_EQ(offboard->Order, 132);
  EXPECT_EQ(offboard->Parent, "m365.users");
  EXPECT_EQ(offboard->Kind, "page");
  // A page node names its content through Page, whereas the views above describe theirs by class,
  // criteria and columns.
  EXPECT_EQ(offboard->Page, "offboarding");
  EXPECT_EQ(offboard->Icon, "user");

  const NavNode* article = byId(nav, "kb.cust.draft");
  ASSERT_NE(article, nullptr);
  EXPECT_EQ(article->Order, 107);
  EXPECT_EQ(article->Name, "Noch nicht freigegeben");
  EXPECT_EQ(critsOf(*article),
            (std::vector<std::tuple<std::string, std::string, std::string>>{
                {"category", "eq", "kc.customer"}, {"status", "ne", "published"}}));

  const NavNode* android = byId(nav, "m365.dev.android");
  ASSERT_NE(android, nullptr);
  EXPECT_EQ(android->Order, 142);
  EXPECT_EQ(android->Name, "Android");
  EXPECT_EQ(critsOf(*android), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                   {"platform", "eq", "Android"}, {"m365Removed", "ne", "true"}}));

  EXPECT_EQ(byId(nav, "auth.templates")->Order, 114);
  EXPECT_EQ(byId(nav, "auth.templates")->Parent, "ws.authoring");
  EXPECT_EQ(byId(nav, "sec.vault")->Order, 169);
  EXPECT_EQ(byId(nav, "sec.vault")->Page, "vault");
}

TEST(DefaultNav, EveryCallHandsOutNewNodes) {
  std::vector<NavNode> first = defaultNav();
  // Taken before anything is changed, as the yardstick for the later call.
  const std::vector<NavNode> pristine = defaultNav();
  // Change what a caller could change: a shared column list, names, criteria.
  NavNode* inc = nullptr;
  for (NavNode& n : first) {
    if (n.ID == "wi.inc.open") inc = &n;
  }
  // inc points into first. It remains valid until the changes are done, because they add no node
  // to the vector and pop_back drops only the last one.
  ASSERT_NE(inc, nullptr);
  inc->Columns.push_back("extra");
  // wi.inc.prog in this same vector is read at the end: if the nodes shared one list in memory,
  // its first column would be "changed" too.
  inc->Columns[0] = "changed";
  inc->Criteria.clear();
  first[0].Name = "Geändert";
  first.pop_back();

  // A call after the changes: if defaultNav handed out parts of a kept tree, the edits to first
  // would show up in these nodes.
  const std::vector<NavNode> next = defaultNav();
  // Equal sizes are required before the loop, which indexes pristine by the positions in next. It
  // also shows that the removed node is back.
  ASSERT_EQ(next.size(), pristine.size());
  for (size_t i = 0; i < next.size(); ++i) {
    EXPECT_EQ(fieldsOf(next[i]), fieldsOf(pristine[i])) << next[i].ID;
  }
  // Views sharing a column list do not share it in memory.
  EXPECT_EQ(byId(first, "wi.inc.prog")->Columns[0], "displayId");
}

}  // namespace
}  // namespace pelkar

/*
 * Builds the default navigation tree as one flat list of nodes, linked by parent id rather than
 * nested. One function per workspace or later addition appends to a shared Tree, which fills in
 * the kind, the icon of a view and the running Order. The final function fixes the sequence of
 * these calls, and that sequence is the order of the tree. Folders are appended before the nodes
 * that name them as parent. Part of the tree is driven by data: the report catalogue and the
 * compliance frameworks each contribute one page per entry.
 */
#include "seed/nav.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compliance/frameworks.h"
#include "model/classes.h"
#include "model/lists.h"
#include "server/reports.h"

namespace pelkar {
namespace {

using Cols = std::vector<std::string>;
using Crits = std::vector<Criterion>;

// The views of one work-item class share one column list. Each node gets its own copy, so a
// saved change to one view's columns never reaches another.
const Cols kColsInc = {"displayId",    "title", "assignedTo", "status",  "priority",
                       "affectedUser", "org",   "slo",        "modified"};
const Cols kColsPR = {"displayId",  "title",      "status",  "priority",
                      "assignedTo", "knownError", "modified"};
const Cols kColsCR = {"displayId",  "title",          "status", "category",
                      "assignedTo", "scheduledStart", "org"};

// The value may be left out for operators that take no operand, as in crit("tenantId",
// "notempty"); it is then stored as an empty string.
Criterion crit(std::string field, std::string op, std::string value = {}) {
  return Criterion{std::move(field), std::move(op), std::move(value)};
}

// Open means any status other than Closed, so an escalated item appears both in the open view and
// in the escalated one.
const Criterion kOpen = {"status", "ne", "Closed"};
// The text "@me" is stored in the node as it stands. Nothing here replaces it with a user, so one
// tree can serve all callers.
const Criterion kMine = {"assignedTo", "eq", "@me"};
// Shared by views of several classes, among them network devices, users, mailboxes, licences and
// removable media. A change here alters all of those views at once.
const Criterion kLive = {"m365Removed", "ne", "true"};

// Appends nodes in tree order; every node belongs to the default tree and takes its 1-based
// position as its Order.
class Tree {
 public:
  // The page is optional: the workspaces pass an overview page, most inner folders none, which
  // leaves Page empty.
  void folder(std::string id, std::string parent, std::string name, std::string icon,
              std::string page = {}) {
    NavNode n;
    n.ID = std::move(id);
    n.Parent = std::move(parent);
    n.Name = std::move(name);
    n.Kind = "folder";
    n.Icon = std::move(icon);
    n.Page = std::move(page);
    add(std::move(n));
  }

  // Here the page key comes before the icon, while folder() takes the icon first. All parameters
  // are strings, so swapped arguments still compile and only show up as a wrong icon and a wrong
  // page.
  void page(std::string id, std::string parent, std::string name, std::string page,
            std::string icon) {
    NavNode n;
    n.ID = std::move(id);
    n.Parent = std::move(parent);
    n.Name = std::move(name);
    n.Kind = "page";
    n.Icon = std::move(icon);
    n.Page = std::move(page);
    add(std::move(n));
  }

  // A view takes the icon of its class; a class the registry does not know shows the generic
  // view icon rather than none.
  NavNode& view(std::string id, std::string parent, std::string name, std::string cls, Cols columns,
                Crits criteria = {}) {
    NavNode n;
    n.ID = std::move(id);
    n.Parent = std::move(parent);
    n.Name = std::move(name);
    n.Kind = "view";
    // The lookup has to come before cls is moved into the node below; afterwards the string no
    // longer reliably holds the class name.
    const Class* c = classByName(cls);
    n.Icon = c ? c->icon : "view";
    n.Class = std::move(cls);
    n.Criteria = std::move(criteria);
    n.Columns = std::move(columns);
    return add(std::move(n));
  }

  // The same view, sorted by `sort`.
  void sortedView(std::string id, std::string parent, std::string name, std::string cls,
                  Cols columns, Crits criteria, std::string sort, bool desc) {
    // The node is already in the list at this point, so the sort is written through the reference
    // that view() returned. That works because nothing is appended in between.
    NavNode& n = view(std::move(id), std::move(parent), std::move(name), std::move(cls),
                      std::move(columns), std::move(criteria));
    n.Sort = std::move(sort);
    n.Desc = desc;
  }

  // The returned reference points into the vector and lets a caller adjust the node just added.
  // The next append may reallocate the storage, so finish with the reference before adding another
  // node.
  NavNode& add(NavNode n) {
    n.System = true;
    // Taken before the push, so the first node gets 1. Inserting a node in the middle of the tree
    // raises the Order of all nodes after it by one.
    n.Order = static_cast<int64_t>(nodes_.size()) + 1;
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  // Moves the list out instead of copying it, so it has to be the last call on a tree: a node
  // added later would start counting from 1 again.
  std::vector<NavNode> take() { return std::move(nodes_); }

 private:
  // Neither the uniqueness of an id nor the existence of a parent is checked on the way in; the
  // functions below have to keep both.
  std::vector<NavNode> nodes_;
};

// Roots are the nodes with an empty parent. They come first and take Orders 1 to 7. The functions
// below repeat these ids as literals for their parent arguments, so renaming one here means
// changing it there too.
void workspaces(Tree& t) {
  t.folder("ws.workitems", "", "Aufgaben", "ws-workitems", "overview-workitems");
  t.folder("ws.m365", "", "Infrastruktur", "ws-ci", "overview-m365");
  t.folder("ws.compliance", "", "Sicherheit", "ws-compliance", "overview-security");
  t.folder("ws.network", "", "Netzwerk", "network", "overview-network");
  t.folder("ws.knowledge", "", "Wissen", "knowledge", "overview-knowledge");
  t.folder("ws.reporting", "", "Berichte", "ws-reporting", "overview-reporting");
  t.folder("ws.admin", "", "Verwaltung", "ws-admin", "overview-admin");
}

// The status views of one work-item class: all open items, one view per waiting status,
// for incidents and changes a folder of the caller's own items, then escalated and closed.
struct Family {
  std::string_view folder;  // id of the folder the views lie in
  // Ends with a dot, because suffixes are appended directly: "wi.inc." and "open" give
  // "wi.inc.open".
  std::string_view prefix;  // of the view ids
  std::string_view cls;
  // Refers to one of the column lists at the top, which outlive the call. Each view() call then
  // copies it, since its parameter is taken by value.
  const Cols& cols;
  std::string_view plural;  // "Vorfälle", ...
  bool mine;                // with a folder of the caller's own items
};

// Appends 7 nodes, or 13 with the folder of own items: five status views, the folder with its
// five, then escalated and closed. For incidents, whose folder has Order 9, these are Orders 10 to
// 22, and the problem folder follows with 23.
void statusViews(Tree& t, const Family& f) {
  // Turned into strings once, because the names and ids below are built with +, which does not
  // join a std::string_view to a string in the common standard versions.
  const std::string folder(f.folder), prefix(f.prefix), cls(f.cls), plural(f.plural);
  struct Status {
    std::string_view suffix;
    std::string_view status;  // empty: all open items
    std::string_view label;   // the status as the names quote it
  };
  // The row order is the order of the views in the tree. The first row, with its empty status,
  // stands for all open items and is treated separately wherever a criterion, name or id is
  // formed. A further status needs just one more row and then appears in both loops.
  static const Status kWaiting[] = {
      {"open", "", ""},
      {"prog", "InProgress", "„in Bearbeitung“"},
      {"cust", "WaitCustomer", "„Warten auf Kunden“"},
      {"appt", "WaitAppt", "„Warten auf Termin“"},
      {"third", "WaitThird", "„Warten auf Dritte“"},
  };
  // Returns by value, so the empty row yields a copy of the shared open criterion. "InProgress"
  // yields a comparison of status with exactly that value.
  auto statusCrit = [](const Status& s) {
    return s.status.empty() ? kOpen : crit("status", "eq", std::string(s.status));
  };
  for (const Status& s : kWaiting) {
    // For incidents the first row gives "Alle offenen Vorfälle" and the second "Alle „in
    // Bearbeitung“ Vorfälle". The label brings its own quotation marks.
    std::string name =
        s.status.empty() ? "Alle offenen " + plural : "Alle " + std::string(s.label) + " " + plural;
    t.view(prefix + std::string(s.suffix), folder, name, cls, f.cols, {statusCrit(s)});
  }
  if (f.mine) {
    // This string is both the id of the folder and the parent of its views. It has no trailing
    // dot, so the dot is added when the view ids are formed.
    const std::string mine = prefix + "mine";
    t.folder(mine, folder, "Meine " + plural, "user");
    for (const Status& s : kWaiting) {
      // The all-open row is called "all" here instead of "open", giving "wi.inc.mine.all"; the
      // others keep their suffix, as in "wi.inc.mine.prog".
      std::string id = mine + "." + (s.status.empty() ? "all" : std::string(s.suffix));
      std::string name = s.status.empty() ? "Alle meine offenen " + plural
                                          : "Meine " + std::string(s.label) + " " + plural;
      // Same columns and status condition as the general view, with the assignee condition added.
      t.view(id, mine, name, cls, f.cols, {statusCrit(s), kMine});
    }
  }
  // Escalated and closed stay outside the table above, so they get no counterpart in the folder of
  // own items.
  t.view(prefix + "escalated", folder, "Eskalierte " + plural, cls, f.cols,
         {crit("status", "eq", "Escalated")});
  t.view(prefix + "closed", folder, "Geschlossene " + plural, cls, f.cols,
         {crit("status", "eq", "Closed")});
}

// Each family needs its folder first, and the first member passed to statusViews must repeat that
// folder's id. The members are given by position, so their order has to match the struct.
void workItems(Tree& t) {
  const std::string ws = "ws.workitems";
  t.page("wi.mailbox", ws, "Postfach (Support)", "mailbox", "mailbox");
  t.folder("wi.incident", ws, "Vorfallverwaltung", "incident");
  statusViews(t, {"wi.incident", "wi.inc.", "Incident", kColsInc, "Vorfälle", true});
  t.folder("wi.problem", ws, "Problemverwaltung", "problem");
  // With false, problems get no folder of own items and take 7 nodes instead of 13.
  statusViews(t, {"wi.problem", "wi.pr.", "Problem", kColsPR, "Probleme", false});
  t.folder("wi.change", ws, "Änderungsverwaltung", "change");
  statusViews(t, {"wi.change", "wi.cr.", "ChangeRequest", kColsCR, "Änderungen", true});

  t.folder("wi.sched", ws, "Einsatzplanung", "calendar");
  t.page("wi.sched.board", "wi.sched", "Wochenplan", "schedule", "calendar");
  // The two "ne" conditions hide both finished states only when all criteria of a view must hold
  // together. If any one were enough, each appointment would pass one of them.
  t.view("wi.sched.mine", "wi.sched", "Meine Termine", "Appointment",
         {"start", "displayName", "org", "kind", "status", "location"},
         {crit("technician", "eq", "@me"), crit("status", "ne", "done"),
          crit("status", "ne", "cancelled")});
  // Has no criteria, so finished and cancelled appointments are listed too. It shows the
  // technician, a column the personal view leaves out because it is the caller there.
  t.view("wi.sched.all", "wi.sched", "Alle Termine", "Appointment",
         {"start", "displayName", "technician", "org", "kind", "status"});

  t.folder("wi.maint", ws, "Wartungspläne", "maintenance");
  t.page("wi.maint.due", "wi.maint", "Fälligkeiten und Pakete", "maintenance", "calendar");
  t.view("wi.maint.all", "wi.maint", "Alle Wartungspläne", "MaintenancePlan",
         {"displayName", "org", "interval", "nextDue", "active", "lastTicket"});
}

// An id's prefix does not decide where a node sits; the parent argument does. "ci.org.all" and
// "cust.onboarding" both lie under "adm.customers". Moving a node therefore means changing its
// parent, while its id can stay as it is.
void administration(Tree& t) {
  const std::string ws = "ws.admin";
  t.folder("adm.customers", ws, "Kunden", "org");
  t.page("cust.onboarding", "adm.customers", "Kunden-Onboarding", "onboarding", "approve");
  t.view("ci.org.all", "adm.customers", "Alle Kunden", "Organisation",
         {"displayName", "customerNumber", "phone", "email", "hourlyRate"});
  // This view and the next test the same field with opposite operators, so a customer moves from
  // one to the other when its tenantId is filled or cleared.
  t.view("cust.connected", "adm.customers", "Mit Microsoft 365 verbunden", "Organisation",
         {"displayName", "customerNumber", "m365LastSync", "secureScore"},
         {crit("tenantId", "notempty")});
  t.view("cust.disconnected", "adm.customers", "Ohne Microsoft-Anbindung", "Organisation",
         {"displayName", "customerNumber", "phone", "email"}, {crit("tenantId", "empty")});

  t.folder("adm.remote", ws, "Fernwartung", "remote");
  t.page("m365.remote", "adm.remote", "Fernwartungskonsole", "remote", "remote");
  // The empty braces say that there are no criteria; sortedView has no default for them because
  // the sort arguments follow. Descending by start puts the latest session on top.
  t.sortedView(
      "adm.sec.remote", "adm.remote", "Fernwartungsprotokoll", "RemoteSession",
      {"start", "computerName", "remoteUser", "technician", "durationMin", "result", "org"}, {},
      "start", true);

  t.folder("adm.library", ws, "Bibliothek", "ws-library");
  t.view("lib.groups", "adm.library", "Gruppen", "Group",
         {"displayName", "targetClass", "description"});
  t.page("lib.lists", "adm.library", "Listen", "lists", "list");
  t.view("lib.queues", "adm.library", "Warteschlangen", "Queue",
         {"displayName", "targetClass", "description"});
  t.folder("lib.catalog", "adm.library", "Servicekatalog", "offering");
  t.view("lib.cat.ro", "lib.catalog", "Anforderungsangebote", "RequestOffering",
         {"displayName", "status", "serviceOffering", "template"});
  t.view("lib.cat.so", "lib.catalog", "Dienstangebote", "ServiceOffering",
         {"displayName", "status", "category"});
  t.view("lib.templates", "adm.library", "Vorlagen", "Template",
         {"displayName", "targetClass", "description", "mp"});

  t.view("adm.announcements", ws, "Ankündigungen", "Announcement",
         {"displayName", "priority", "expiration", "org"});
  t.view("adm.connectors", ws, "Connectors", "Connector",
         {"displayName", "type", "enabled", "lastRun"});
  // The deleted items of every class: no class, and the page key switches the view to
  // deleted objects.
  NavNode& deleted = t.view("adm.deleted", ws, "Gelöschte Elemente", "",
                            {"displayName", "class", "deletedBy", "deletedAt"});
  // Set through the reference before the next node is added, since that could invalidate it. The
  // icon replaces the one view() chose, as there is no class to take one from.
  deleted.Page = "deleted";
  deleted.Icon = "deleted";

  t.folder("adm.devices", ws, "Geräteverwaltung", "computer");
  // This view and the next select two different agentState values. A computer with any other state
  // is in neither of them.
  t.view("adm.dev.managed", "adm.devices", "Agentverwaltet", "WindowsComputer",
         {"health", "displayName", "org", "agentVersion", "lastHeartbeat", "ipAddress"},
         {crit("agentState", "eq", "managed")});
  t.view("adm.dev.pending", "adm.devices", "Ausstehende Verwaltung", "WindowsComputer",
         {"displayName", "org", "os", "agentVersion", "created"},
         {crit("agentState", "eq", "pending")});
  t.page("adm.mp", ws, "Management Packs", "mps", "mp");

  t.folder("adm.notif", ws, "Benachrichtigungen", "mail");
  t.page("adm.notif.channels", "adm.notif", "Kanäle", "channels", "channel");
  t.view("adm.notif.subs", "adm.notif", "Abonnements", "Subscription",
         {"displayName", "targetClass", "when", "enabled"});
  t.view("adm.notif.tpl", "adm.notif", "Vorlagen", "EmailTemplate",
         {"displayName", "targetClass", "subject"});
  t.page("adm.notif.outbox", "adm.notif", "Postausgang", "outbox", "outbox");

  t.folder("adm.security", ws, "Sicherheit", "security");
  t.view("adm.sec.roles", "adm.security", "Benutzerrollen", "UserRole",
         {"displayName", "profile", "allOrgs", "description"});
  t.view("adm.sec.users", "adm.security", "Benutzer mit Anmeldung", "User",
         {"displayName", "userName", "email", "roles", "org"},
         {crit("loginEnabled", "eq", "true")});
  t.page("adm.sec.system", "adm.security", "Systemsicherheit", "syssec", "security");
  t.page("adm.sec.log", "adm.security", "Sicherheitsprotokoll", "seclog", "list");

  t.folder("adm.slm", ws, "Service Level Management", "slo");
  t.view("adm.slm.cal", "adm.slm", "Kalender", "Calendar",
         {"displayName", "workdays", "start", "end", "allDay"});
  t.view("adm.slm.slo", "adm.slm", "Service Level Objectives", "SLO",
         {"displayName", "queue", "metric", "targetMinutes", "calendar", "enabled"});
  t.page("adm.settings", ws, "Einstellungen", "settings", "settings");
  t.page("adm.m365", ws, "Microsoft 365-Anbindung", "m365-settings", "m365");
  t.view("adm.workflows", ws, "Workflows", "Workflow",
         {"displayName", "targetClass", "when", "applyTemplate", "enabled"});
}

// Internet and telephone contracts are one class, told apart only by the kind criterion; a
// contract of another kind is not listed in this workspace. Devices follow the same scheme one
// level down.
void network(Tree& t) {
  const std::string ws = "ws.network";
  t.sortedView(
      "net.internet", ws, "Internet (Anbieter)", "ProviderContract",
      {"displayName", "provider", "org", "location", "bandwidth", "monthlyFee", "supportPhone"},
      {crit("kind", "eq", "internet")}, "org", false);
  t.view("net.sites", ws, "Netzwerk (Standorte & Doku)", "NetworkSite",
         {"displayName", "org", "location"});
  t.view("net.phone", ws, "Telefonanlage (Anbieter)", "ProviderContract",
         {"displayName", "provider", "org", "location", "monthlyFee", "supportPhone"},
         {crit("kind", "eq", "phone")});
  t.folder("net.devices", ws, "Geräte (Firewall / WLAN)", "network");
  t.page("net.overview", "net.devices", "Übersicht", "network-overview", "network");
  // Sorted ascending by org, which groups the firewalls by customer. The other device views set no
  // sort of their own.
  t.sortedView("net.firewalls", "net.devices", "Firewalls (Zyxel)", "NetworkDevice",
               {"onlineState", "displayName", "org", "model", "firmware", "idpEnabled",
                "threatsBlocked", "vpnActive", "licenseExpiry"},
               {crit("kind", "eq", "firewall"), kLive}, "org", false);
  t.view("net.aps", "net.devices", "Access Points (TP-Link)", "NetworkDevice",
         {"onlineState", "displayName", "org", "model", "firmware", "clients", "site", "lastSeen"},
         {crit("kind", "eq", "accesspoint"), kLive});
  t.view("net.switches", "net.devices", "Switches", "NetworkDevice",
         {"onlineState", "displayName", "org", "model", "clients", "site"},
         {crit("kind", "eq", "switch"), kLive});
  // No kind criterion, so a device that is neither firewall, access point nor switch is found here
  // and nowhere else in this folder. That is why kind and vendor are shown as columns.
  t.view("net.all", "net.devices", "Alle Netzwerkgeräte", "NetworkDevice",
         {"onlineState", "displayName", "org", "kind", "vendor", "model", "ipAddress", "lastSeen"},
         {kLive});
}

void knowledge(Tree& t) {
  // Two folders of the same three article views, one per knowledge category.
  struct Area {
    // The folder id also serves as prefix for the three view ids: "kb.cust" gives "kb.cust.all",
    // "kb.cust.pub" and "kb.cust.draft".
    std::string_view folder, name, icon, category;
  };
  static const Area kAreas[] = {
      {"kb.admin", "Administration", "knowledge", "kc.admin"},
      {"kb.cust", "Kunden", "org", "kc.customer"},
  };
  for (const Area& a : kAreas) {
    const std::string folder(a.folder);
    // Built once per area and copied into each of the three views, which keeps their category
    // condition identical.
    const Criterion inCategory = crit("category", "eq", std::string(a.category));
    t.folder(folder, "ws.knowledge", std::string(a.name), std::string(a.icon));
    t.view(folder + ".all", folder, "Alle Artikel", "KnowledgeArticle",
           {"id", "title", "status", "keywords", "lastModified"}, {inCategory});
    t.view(folder + ".pub", folder, "Freigegeben", "KnowledgeArticle",
           {"id", "title", "keywords", "owner", "lastModified"},
           {inCategory, crit("status", "eq", "published")});
    // Tests for "not published" rather than for a draft status, so an article in any other state
    // still lands here. Together with the published view this covers the whole category.
    t.view(folder + ".draft", folder, "Noch nicht freigegeben", "KnowledgeArticle",
           {"id", "title", "status", "owner", "lastModified"},
           {inCategory, crit("status", "ne", "published")});
  }
}

// Despite its "ws." id this is not a root: it hangs below "ws.admin". The workspaces must
// therefore have been added before.
void authoring(Tree& t) {
  t.folder("ws.authoring", "ws.admin", "Erstellung", "ws-authoring", "overview-authoring");
  t.folder("auth.mpo", "ws.authoring", "Management Pack-Objekte", "mp");
  t.view("auth.monitors", "auth.mpo", "Monitore", "Monitor",
         {"displayName", "target", "category", "warn", "crit", "generateAlert", "enabled", "mp"});
  t.view("auth.rules", "auth.mpo", "Regeln", "Rule",
         {"displayName", "counter", "intervalSec", "enabled", "mp"});
  t.view("auth.overrides", "auth.mpo", "Außerkraftsetzungen", "Override",
         {"displayName", "monitor", "computer", "group", "enabled", "warn", "crit"});
  t.view("auth.groups", "ws.authoring", "Gruppen", "Group",
         {"displayName", "targetClass", "description"});
  t.page("auth.templates", "ws.authoring", "Management Pack-Vorlagen", "mptemplates", "template");
}

// The two report folders must be added before the loop, which only names them as parents.
void reporting(Tree& t) {
  const std::string ws = "ws.reporting";
  t.folder("rep.biz", ws, "Geschäft", "folder");
  t.page("rep.billing", "rep.biz", "Abrechnung & Leistungsnachweis", "billing", "report");
  t.page("rep.qbr", "rep.biz", "Kundenbericht (Quartal)", "qbr", "report");
  t.page("rep.csat", "rep.biz", "Kundenzufriedenheit", "csat", "approve");
  t.folder("rep.wi", ws, "Arbeitsaufgabenberichte", "folder");
  t.folder("rep.mon", ws, "Überwachungsberichte", "folder");
  // One page per report of the catalogue; the two monitoring reports go to their own folder,
  // every other report, present or future, is a work-item report.
  for (const ReportEntry& r : reportList()) {
    // The id goes into both the node id and the page key: "availability" gives the node
    // "rep.availability" with the page "report:availability", placed in "rep.mon". Changing a
    // report's id in the catalogue changes both.
    const std::string& id = r.at("id");
    // Matched by exact id. A new monitoring report lands among the work-item reports until its id
    // is added here.
    const bool monitoring = id == "availability" || id == "alerts";
    t.page("rep." + id, monitoring ? "rep.mon" : "rep.wi", r.at("title"), "report:" + id, "report");
  }
}

void infrastructure(Tree& t) {
  const std::string ws = "ws.m365";
  t.folder("m365.users", ws, "Benutzer", "user");
  // The condition on entraId limits the list to users that have one. The User class also holds
  // people who sign in here, who are listed in the administration workspace by loginEnabled.
  t.view("m365.u.all", "m365.users", "Alle Benutzer", "User",
         {"displayName", "upn", "org", "accountEnabled", "licenses", "mfaRegistered", "lastSignIn"},
         {crit("entraId", "notempty"), kLive});
  // Tests for not "true" on the registration but for exactly "true" on the account, which leaves
  // disabled accounts out of the list.
  t.view("m365.u.nomfa", "m365.users", "Benutzer ohne MFA", "User",
         {"displayName", "upn", "org", "licenses", "lastSignIn"},
         {crit("entraId", "notempty"), crit("mfaRegistered", "ne", "true"),
          crit("accountEnabled", "eq", "true")});
  t.page("m365.offboard", "m365.users", "Offboarding", "offboarding", "user");
  t.view("m365.groups", ws, "Gruppen", "EntraGroup",
         {"displayName", "groupKind", "mail", "org", "members"}, {kLive});

  t.folder("m365.mail", ws, "Postfächer", "mailbox");
  t.view("m365.mbx.all", "m365.mail", "Alle Postfächer", "Mailbox",
         {"displayName", "address", "mbxType", "org", "sizeMB", "forwarding"}, {kLive});
  t.view("m365.mbx.shared", "m365.mail", "Freigegebene Postfächer", "Mailbox",
         {"displayName", "address", "org", "fullAccess", "sendAs", "sizeMB"},
         {crit("mbxType", "eq", "SharedMailbox"), kLive});
  t.view("m365.mbx.fwd", "m365.mail", "Postfächer mit Weiterleitung", "Mailbox",
         {"displayName", "address", "org", "forwarding"}, {crit("forwarding", "notempty")});

  t.folder("m365.devices", ws, "Geräte", "computer");
  t.view("m365.dev.all", "m365.devices", "Windows", "WindowsComputer",
         {"online", "displayName", "org", "loggedOnUser", "primaryUser", "osVersion", "compliance",
          "lastSync", "pendingUpdates", "managedBy"},
         {crit("intuneId", "notempty")});
  struct Platform {
    // The name is both the label in the tree and the value the platform field is compared with.
    // Rewording it for display, say "iOS" to "iPhone", would also change which devices the view
    // selects.
    std::string_view id, name;
  };
  static const Platform kMobile[] = {
      {"m365.dev.macos", "macOS"}, {"m365.dev.ios", "iOS"}, {"m365.dev.android", "Android"}};
  for (const Platform& p : kMobile) {
    t.view(std::string(p.id), "m365.devices", std::string(p.name), "MobileDevice",
           {"displayName", "osVersion", "org", "primaryUser", "compliance", "lastSync"},
           {crit("platform", "eq", std::string(p.name)), kLive});
  }
  t.view("m365.printer.all", "m365.devices", "Drucker", "Printer",
         {"displayName", "org", "ipAddress", "portName", "driver", "deviceCount", "source",
          "lastSeen"});
  // Sorted by last sign-in, newest first, so devices in current use come before forgotten ones.
  t.sortedView(
      "m365.dev.personal", "m365.devices", "Private Geräte", "PersonalDevice",
      {"displayName", "user", "platform", "osVersion", "apps", "lastSignIn", "sources", "org"},
      {kLive}, "lastSignIn", true);

  t.folder("m365.sw", ws, "Software", "software");
  t.page("m365.software", "m365.sw", "Alle Programme", "m365-software", "software");
  t.page("m365.updates", "m365.sw", "Updates", "m365-updates", "update");
  t.folder("m365.sp", ws, "SharePoint", "sharepoint");
  t.page("m365.sp.perms", "m365.sp", "Ordnerberechtigungen", "sp-permissions", "lock");
  t.view("m365.sharepoint", "m365.sp", "Websites", "SharePointSite",
         {"displayName", "org", "template", "groupName", "folderCount", "fileCount",
          "storageUsedGB", "externalSharing"},
         {kLive});
  t.view("m365.licenses", ws, "Lizenzen", "License",
         {"displayName", "org", "total", "assigned", "available", "warning"}, {kLive});
  t.page("m365.lic.recon", ws, "Lizenzabgleich & Verlängerung", "license-recon", "license");
}

void security(Tree& t) {
  const std::string ws = "ws.compliance";
  t.page("sec.score", ws, "Sicherheitsbewertung (alle Kunden)", "security-score", "shield");
  t.folder("sec.incidents", ws, "Sicherheitsvorfälle", "shield");
  // Open is any status but "resolved", so an incident with an unfamiliar status shows up here
  // rather than vanishing. The closed view tests the exact opposite, and both sort by detection
  // time, newest first.
  t.sortedView("sec.inc.open", "sec.incidents", "Offene", "SecurityIncident",
               {"secSeverity", "displayName", "org", "category", "detectionSource", "deviceName",
                "affectedUser", "detectedAt", "detectedTicket"},
               {crit("secStatus", "ne", "resolved")}, "detectedAt", true);
  t.sortedView("sec.inc.closed", "sec.incidents", "Geschlossene", "SecurityIncident",
               {"secSeverity", "displayName", "org", "category", "detectionSource", "determination",
                "detectedAt", "resolvedAt"},
               {crit("secStatus", "eq", "resolved")}, "detectedAt", true);

  t.folder("sec.media", ws, "Wechseldatenträger", "usb");
  // The three media views each test one exact mediaStatus value. A medium with a fourth status
  // would be in none of them.
  t.sortedView(
      "sec.media.pending", "sec.media", "Offene Freigaben", "RemovableMedia",
      {"displayName", "org", "serialNumber", "sizeGB", "computerCount", "firstSeen", "lastSeen"},
      {crit("mediaStatus", "eq", "pending"), kLive}, "firstSeen", true);
  t.view("sec.media.blocked", "sec.media", "Blockiert", "RemovableMedia",
         {"displayName", "org", "serialNumber", "sizeGB", "computerCount", "lastSeen"},
         {crit("mediaStatus", "eq", "blocked"), kLive});
  t.view("sec.media.approved", "sec.media", "Freigegeben", "RemovableMedia",
         {"displayName", "org", "serialNumber", "sizeGB", "approvedBy", "approvedAt"},
         {crit("mediaStatus", "eq", "approved")});
  t.view("sec.protection", ws, "Geräteschutz (Defender/Firewall)", "WindowsComputer",
         {"health", "displayName", "org", "defenderOn", "rtpOn", "firewallOn", "sigOverdue",
          "lastSync"},
         {crit("intuneId", "notempty")});

  t.page("sec.policies", ws, "Richtlinienaktivierung", "policy-activation", "policy");
  t.page("sec.identity", ws, "Identität & Zugriff", "identity-security", "user");
  t.page("sec.email", ws, "E-Mail-Sicherheit", "mail-security", "mail");
  t.page("sec.retention", ws, "Aufbewahrung (Purview-Richtlinien)", "retention-overview", "policy");
  t.page("sec.archive", ws, "Archivierung (Postfächer)", "archive-mailboxes", "archive");
  t.page("sec.backup", ws, "Backup (Status Hornetsecurity)", "backup-overview", "disk");
  t.page("sec.expiry", ws, "Ablaufdaten (Zertifikate, Token, Verträge)", "expiries", "calendar");
  t.page("sec.vault", ws, "Zugangsdaten (Tresor)", "vault", "key");

  // Used as the id of the folder and as the parent of its nodes, so the two cannot drift apart.
  const std::string comp = "sec.compliance";
  t.folder(comp, ws, "Compliance & Audit", "ws-compliance");
  t.page("comp.overview", comp, "Übersicht", "overview-compliance", "shield");
  t.page("comp.customer", comp, "Nach Kunde", "comp-customer", "org");
  // A framework with the ID "x" would get the node "comp.fw.x" and the page "comp-fw:x". The
  // number of frameworks, like that of the reports, decides the Order of the nodes behind this
  // loop.
  for (const Framework& fw : frameworks()) {
    t.page("comp.fw." + fw.ID, comp, fw.Name, "comp-fw:" + fw.ID, "policy");
  }
  t.page("comp.catalog", comp, "Prüfpunkte-Katalog", "comp-catalog", "list");
  t.page("comp.provider", comp, "Unsere Nachweise (AVV, TOMs)", "comp-provider", "shield");
  t.page("comp.docs", comp, "Audit-Dokumente je Kunde", "audit-docs", "policy");
  t.page("comp.notes", comp, "Richtlinien-Hinweise (Dienstleister)", "policy-notes", "policy");
  t.sortedView("comp.audits", comp, "Audit-Snapshots", "ComplianceAudit",
               {"auditDate", "customerName", "auditor", "checksTotal"}, {}, "auditDate", true);
}

// The personal workspace with its favourites folder: adding to "Mein Arbeitsbereich" needs
// both to exist, and nothing else ever creates them.
void personal(Tree& t) {
  // Added long after the other roots, so its Order is higher than that of everything in them. The
  // folder comes second because it names this node as its parent.
  t.folder("ws.my", "", "Mein Arbeitsbereich", "wsx-my", "overview-my");
  t.folder("my.fav", "ws.my", "Favoriten", "folder");
}

// Nodes that joined the tree after its first release follow the personal workspace, so that
// every older node keeps the order a stored tree has for it.

// The computers' monitoring in the infrastructure workspace: the alert lists and the pages
// over all computers, named as the pages name themselves.
void monitoring(Tree& t) {
  const std::string folder = "m365.mon";
  t.folder(folder, "ws.m365", "Überwachung", "monitor");
  // One list for both alert views, so that they stay alike. Each call copies it, as the column
  // parameter is taken by value.
  const Cols cols = {"severity", "displayName",     "source",   "org",
                     "priority", "resolutionState", "ticketId", "created"};
  // Differs from the next view only in its criterion: this one leaves out alerts whose
  // resolutionState is "255", the next shows them as well.
  t.sortedView("m365.mon.alerts", folder, "Offene Warnungen", "Alert", cols,
               {crit("resolutionState", "ne", "255")}, "created", true);
  t.sortedView("m365.mon.alerts.all", folder, "Alle Warnungen", "Alert", cols, {}, "created", true);
  t.page("m365.mon.overview", folder, "Überwachungsübersicht", "overview-monitoring", "monitor");
  t.page("m365.mon.disks", folder, "Datenträger", "disks", "disk");
  t.page("m365.mon.services", folder, "Überwachte Dienste", "services", "service");
  t.page("m365.mon.perf", folder, "Leistungsansicht", "perf", "perf");
}

// The help library's articles keep their topic categories; one view lists them all, grouped
// by topic.
void helpLibrary(Tree& t) {
  // Selects by a set of categories instead of a single one, unlike the article views in the two
  // knowledge folders. The reference is used up before any other node is appended.
  NavNode& n = t.view("kb.help", "ws.knowledge", "Hilfebibliothek", "KnowledgeArticle",
                      {"id", "title", "category", "status", "keywords", "lastModified"},
                      {crit("category", "in", std::string(kHelpCategories))});
  n.Sort = "title";
  n.Group = "category";
}

// A customer's computers in one list, whether Intune, the agent or both manage them; the
// customer filter of this workspace applies.
void allComputers(Tree& t) {
  // Filters only on removal, not on intuneId as the Windows view does, so a computer without an
  // Intune id is included. Its parent folder comes from the infrastructure function, which has to
  // run earlier.
  t.view("m365.dev.every", "m365.devices", "Alle Computer", "WindowsComputer",
         {"online", "displayName", "org", "managedBy", "agentState", "os", "compliance",
          "lastHeartbeat", "lastSync"},
         {kLive});
}

}  // namespace

// Builds a fresh tree on each call and shares nothing with earlier results. The workspaces go
// first because the other functions hang their nodes below them. A new group of nodes belongs at
// the end, after the last call before take(): any earlier place would shift the Order of the nodes
// behind it. The column lists above are initialised at program start, so this must not be called
// from another source file's static initialiser, which may run before they are filled.
std::vector<NavNode> defaultNav() {
  Tree t;
  workspaces(t);
  workItems(t);
  administration(t);
  network(t);
  knowledge(t);
  authoring(t);
  reporting(t);
  infrastructure(t);
  security(t);
  personal(t);
  monitoring(t);
  helpLibrary(t);
  allComputers(t);
  return t.take();
}

}  // namespace pelkar

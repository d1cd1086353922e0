// The service desk of the demo: incidents in every typical state with their comments and
// worked time, a major incident with two children, a known-error problem, requests from the
// portal, two changes and a release, an announcement, the customers' provider contracts and
// network sites, three more articles, and one heartbeat check at the end. Everything goes
// through the model's own functions, so numbers, template activities, reviewers and the
// first-response dates are what a person working in the console would have produced; only
// the times are moved back afterwards.
#include <exception>
#include <string>
#include <vector>

#include "agent/health.h"
#include "base/log.h"
#include "demo/seeding.h"
#include "model/activities.h"
#include "model/comments.h"
#include "model/create.h"
#include "model/status.h"
#include "server/app.h"

namespace pelkar::demo {
namespace {

using std::chrono::hours;

std::string address(const Customer& c) {
  return fmt::format("{}, {} {}", c.street, c.postcode, c.city);
}

// One line per entry, no line feed after the last.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  // The separator depends on the text so far, not on the position: {"a", "b"} gives "a\nb", while
  // an empty first entry adds no line of its own.
  for (std::string_view p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// The sections below, closing over the seeding's context.
struct Desk {
  // Borrowed, not owned: a Desk must not outlive the Seeding it was made from. workItems keeps it
  // on the stack for that reason.
  Seeding& s;

  Tx& tx() const { return s.tx; }

  // createObject in a savepoint of its own, so a failure leaves nothing half made. The
  // error goes to the log as "Demo: …" when `logged`, else it is dropped.
  std::string create(std::string_view cls, const Props& props, const Rels& rels,
                     std::string_view by, std::string_view tpl, bool logged) {
    // Stays empty when createObject gives no object or throws. The callers take an empty id as
    // "not made" and skip whatever builds on it.
    std::string id;
    try {
      tx().Savepoint([&] {
        CreateOpts opts;
        opts.Template = std::string(tpl);
        if (const Obj* o = createObject(tx(), cls, props, rels, s.actor(by), opts)) id = o->ID;
      });
    } catch (const std::exception& e) {
      if (logged) logf("Demo: {}", e.what());
      // If Savepoint throws after the lambda has already stored the id, that id would name an
      // object that was rolled back, so it is dropped again.
      id.clear();
    }
    return id;
  }

  // Creates an incident reported by `by` and moves it back by ageH hours. The age is applied right
  // after creation, before the callers add comments, whose times are set separately and counted
  // from the seeding time. Returns an empty id when creation failed; the failure is logged.
  std::string incident(std::string_view by, std::string_view title, std::string_view description,
                       const Props& extra, const Rels& rels, double ageH) {
    Props p{{"title", text(title)}, {"description", text(description)}};
    // Entries in extra win over the title and description set above, and may also carry a status,
    // as the escalated scanner incident does.
    for (const auto& [k, v] : extra) p[k] = v;
    const std::string id = create("Incident", p, rels, by, "", true);
    if (!id.empty()) s.shift(id, ageH);
    return id;
  }

  // Portal requests are filed by the person they are for, so `by` is both the actor and the
  // affected user. The template supplies the activities that activityIds lists afterwards. An
  // entry in extra can replace the default source.
  std::string fromTemplate(std::string_view cls, std::string_view tpl, std::string_view by,
                           const Props& extra, double ageH) {
    Props p{{"source", "src.portal"}};
    for (const auto& [k, v] : extra) p[k] = v;
    const std::string id = create(cls, p, {{"affectedUser", {std::string(by)}}}, by, tpl, true);
    if (!id.empty()) s.shift(id, ageH);
    return id;
  }

  // A comment of `by`, back-dated to `hoursAgo` before the seeding; the customers' staff
  // write as end users.
  void comment(std::string_view objectId, std::string_view by, std::string_view text, bool priv,
               int64_t minutes, double hoursAgo) {
    const Obj* o = tx().Get(objectId);
    if (!o) return;
    const Obj* author = tx().Get(by);
    // Customer staff are recognised by their "org" relation. An author who does not exist counts
    // as not being an end user.
    const bool endUser = author && !author->R1("org").empty();
    try {
      tx().Savepoint([&] { addComment(tx(), *o, s.actor(by), text, priv, minutes, endUser); });
    } catch (const std::exception&) {
      // Leaving here matters: without a new entry, the last log line below would be an older one,
      // and that one would be given the wrong time.
      return;
    }
    // Fetched after addComment, because the code below takes the last log entry to be the comment
    // just written.
    Obj* m = tx().Mut(objectId);
    if (m->Log.empty()) return;
    // Fractions of an hour are kept by going through nanoseconds: 3.2 hours become 3.2 * 3600e9 =
    // 11520e9 ns, which is 3 hours 12 minutes. Calls for one object go from the oldest comment to
    // the newest, so the log stays in time order.
    m->Log.back().At = s.now.add(-std::chrono::nanoseconds(int64_t(hoursAgo * 3600e9)));
  }

  // Changes the status through setStatus, with its arguments such as the resolution, whereas set
  // below just writes the property. A refused change is rolled back by the savepoint and
  // swallowed, so callers can't tell from the return whether it took effect.
  void status(std::string_view id, std::string_view to, std::string_view by, const Props& args) {
    const Obj* o = tx().Get(id);
    if (!o) return;
    try {
      tx().Savepoint([&] { setStatus(tx(), *o, to, s.actor(by), args); });
    } catch (const std::exception&) {
      // The demo goes on with the status it has.
    }
  }

  // Writes a property directly, without setStatus even when the key is "status". An empty id is
  // ignored, so callers can pass on the result of a failed creation unchecked.
  void set(std::string_view id, std::string_view key, Json v) {
    if (id.empty()) return;
    if (Obj* o = tx().Mut(id)) o->P[std::string(key)] = std::move(v);
  }
  // Replaces the whole list of the relation; ids that were there before are lost unless the caller
  // passes them again.
  void relate(std::string_view id, std::string_view rel, std::vector<std::string> ids) {
    if (id.empty()) return;
    if (Obj* o = tx().Mut(id)) o->Rel[std::string(rel)] = std::move(ids);
  }

  std::string computer(const Customer& c, std::string_view suffix) const {
    const Obj* pc = s.computer(c, suffix);
    return pc ? pc->ID : std::string();
  }
  // The first live service with exactly this display name, or an empty id. Callers then leave the
  // relation out.
  std::string service(std::string_view name) const {
    for (const Obj* o : tx().Live("BusinessService")) {
      if (o->S("displayName") == name) return o->ID;
    }
    return "";
  }

  // The ids of a work item's activities in sequence order, taken once.
  std::vector<std::string> activityIds(std::string_view wi) const {
    std::vector<std::string> ids;
    const Obj* o = tx().Get(wi);
    if (!o) return ids;
    for (const Obj* a : activities(tx(), *o)) ids.push_back(a->ID);
    return ids;
  }

  void incidents();
  void requests();
  void changes();
  void notices();
  void knowledge();
};

// Builds the incidents one by one, then the major incident with its children, then the problem.
// The problem comes last because it is linked back to i1. Each incident stands alone: if one can't
// be created, its comments and links are skipped and the next one is still made.
void Desk::incidents() {
  if (const Obj* so = tx().Get("so.support"); so && !s.printerArticle.empty()) {
    tx().Mut(so)->Rel["knowledge"] = {s.printerArticle};
  }
  // Common incident properties. An empty group leaves supportGroup out altogether instead of
  // storing an empty text.
  auto props = [](std::string_view cls, std::string_view source, std::string_view impact,
                  std::string_view urgency, std::string_view group) {
    Props p{{"classification", text(cls)},
            {"source", text(source)},
            {"impact", text(impact)},
            {"urgency", text(urgency)}};
    if (!group.empty()) p["supportGroup"] = text(group);
    return p;
  };
  // Common relations. The item and service ids come from lookups that return an empty string when
  // nothing matches; such a relation is left out, so no incident points at an empty id.
  auto rels = [](std::string_view user, std::string item, std::string service,
                 std::string_view assigned) {
    Rels r{{"affectedUser", {std::string(user)}}};
    if (!item.empty()) r["affectedItems"] = {std::move(item)};
    if (!service.empty()) r["affectedServices"] = {std::move(service)};
    if (!assigned.empty()) r["assignedTo"] = {std::string(assigned)};
    return r;
  };

  // The times fit together: the incident is 3.5 hours old, and its comments follow at 3.2, 3 and
  // 2.6 hours before the seeding. When changing the age, keep it above the oldest comment's. The
  // third comment is private, a note for the technicians.
  const std::string i1 = incident(
      "u.kasse", "Kassensystem druckt keine Bons",
      "Seit heute früh kommt beim Bondrucker an Kasse 1 nichts mehr raus. Neustart hat nicht "
      "geholfen.",
      props("cls.print", "src.portal", "1", "1", "tier1"),
      rels("u.kasse", computer(kBakery, "-KASSE1"), service("Kassensystem"), "u.support"), 3.5);
  if (!i1.empty()) {
    comment(i1, "u.support", "Ich schaue mir das per Fernwartung an. Ist die Kasse gerade frei?",
            false, 10, 3.2);
    comment(i1, "u.kasse", "Ja, bis 10 Uhr ist wenig los.", false, 0, 3);
    comment(i1, "u.support",
            "Druckertreiber nach Windows-Update verschwunden. Treiber 3.2 neu installiert, "
            "Testdruck läuft.",
            true, 25, 2.6);
    set(i1, "status", "WaitCustomer");
    // The article may not have been seeded; linking it then would store an empty id.
    if (!s.receiptArticle.empty()) relate(i1, "knowledge", {s.receiptArticle});
  }

  const std::string i2 =
      incident("u.partnerin", "Outlook fragt ständig nach dem Kennwort",
               "Bei mir erscheint alle paar Minuten das Anmeldefenster.",
               props("cls.mail", "src.phone", "3", "2", "tier.m365"),
               rels("u.partnerin", computer(kLawFirm, "-NB-01"), "", "u.technik"), 30);
  if (!i2.empty()) {
    comment(i2, "u.technik",
            "Anmeldeinformationen in der Windows-Anmeldeinformationsverwaltung gelöscht, Profil "
            "neu verbunden. Bitte beobachten.",
            false, 35, 26);
    set(i2, "status", "InProgress");
  }

  // Nobody is assigned here, so the demo also shows an incident still waiting to be taken on. The
  // status is written without a check, since set ignores an empty id.
  const std::string i3 = incident(
      "u.sekretariat", "Notebook extrem langsam",
      deviceName(kLawFirm, "-NB-02") + " hängt beim Öffnen von Akten, der Lüfter läuft dauernd.",
      props("cls.perf", "src.portal", "3", "1", "tier1"),
      rels("u.sekretariat", computer(kLawFirm, "-NB-02"), "", ""), 9);
  set(i3, "status", "WaitAppt");

  const std::string i4 = incident("u.leitung", "WLAN im Verkaufsraum bricht ab",
                                  "Die Tablets verlieren immer wieder die Verbindung.",
                                  props("cls.net", "src.mail", "2", "2", "tier.net"),
                                  rels("u.leitung", "", "", "u.technik"), 72);
  if (!i4.empty()) {
    comment(i4, "u.technik", "Access Point auf Kanal 36 umgestellt und Firmware aktualisiert.",
            false, 45, 50);
    // Closed through status rather than set, because the resolution category and text have to go
    // through setStatus together with the change.
    status(i4, "Closed", "u.technik",
           {{"resolutionCategory", "res.fixed"},
            {"resolutionDescription", "Kanalwechsel und Firmware-Update am Access Point."}});
    // Closing takes place at seeding time, so the resolution date is put back to 48 hours ago.
    // That lies after the comment at 50 hours and within the incident's age of 72 hours.
    tx().Mut(i4)->SetT("resolvedDate", s.ago(hours(48)));
  }

  const std::string i5 = incident("u.empfang", "Etikettendrucker druckt leere Etiketten", "",
                                  props("cls.print", "src.phone", "3", "3", "tier1"),
                                  rels("u.empfang", "", "", "u.support"), 120);
  if (!i5.empty()) {
    comment(i5, "u.support", "Etikettenrolle falsch eingelegt, telefonisch erklärt.", false, 15,
            118);
    status(i5, "Closed", "u.support",
           {{"resolutionCategory", "res.user"},
            {"resolutionDescription", "Rolle richtig eingelegt."}});
    // The same hour as the comment: the case was settled on the phone, two hours after it came in
    // at 120.
    tx().Mut(i5)->SetT("resolvedDate", s.ago(hours(118)));
  }

  const std::string i6 = incident("u.verkauf", "Kein Zugriff auf Ordner „Buchhaltung“",
                                  "Seit gestern bekomme ich „Zugriff verweigert“.",
                                  props("cls.acc", "src.portal", "3", "2", "tier.m365"),
                                  rels("u.verkauf", "", "", ""), 28);
  set(i6, "status", "WaitThird");

  // No support group is given; the empty last argument keeps the property out.
  Props p7 = props("cls.print", "src.mail", "2", "2", "");
  // Passed as a creation property, so the incident starts out escalated instead of being changed
  // afterwards.
  p7["status"] = "Escalated";
  // The reporter and the affected user differ: the first argument is the actor who files the
  // incident, the relation names the person who has the trouble.
  const std::string i7 =
      incident("u.partnerin", "Scan-to-Mail am Multifunktionsgerät funktioniert nicht", "", p7,
               rels("u.sekretariat", "", "", "u.technik"), 50);
  if (!i7.empty()) {
    comment(i7, "u.support", "SMTP-Relay in Microsoft 365 prüfen – an 2nd Level eskaliert.", true,
            20, 49);
    comment(i7, "u.technik",
            "Connector für das MFP neu angelegt, App-Kennwort hinterlegt. Test steht aus.", false,
            40, 20);
  }

  // The major incident and the two calls that came in about it.
  Props major = props("cls.net", "src.console", "1", "1", "tier.net");
  major["isParent"] = true;
  // Slightly older than its children, 1.2 hours against 1, so the calls appear to have been
  // attached to an incident that already existed. Its comment at 0.8 hours comes after both.
  const std::string parent =
      incident("u.admin", "Ausfall Internet am Standort Bäckerei",
               "Mehrere Meldungen: kein Internet in Filiale und Büro.", major,
               {{"affectedUser", {"u.leitung"}}, {"assignedTo", {"u.technik"}}}, 1.2);
  set(parent, "isParent", true);
  for (std::string_view user : {"u.kasse", "u.verkauf"}) {
    const std::string child =
        incident(user, "Kein Internet", "", props("cls.net", "src.phone", "3", "1", "tier1"),
                 {{"affectedUser", {std::string(user)}}}, 1);
    // If the parent could not be made, the children stay as ordinary incidents without a link.
    if (!parent.empty()) relate(child, "parent", {parent});
  }
  if (!parent.empty()) {
    comment(parent, "u.technik",
            "Störung beim Provider bestätigt (Ticket 4711). Router auf LTE-Backup umgeschaltet.",
            false, 30, 0.8);
  }

  // The known error behind i1.
  Rels problemRels{{"assignedTo", {"u.technik"}}};
  // The register is named as an affected item if it was seeded; the problem is created either way.
  if (std::string pc = computer(kBakery, "-KASSE1"); !pc.empty()) {
    problemRels["affectedItems"] = {pc};
  }
  // Created unlogged: a failure here is dropped silently, and the link to i1 is then skipped as
  // well.
  const std::string problem =
      create("Problem",
             {{"title", "Bondrucker verlieren Treiber nach Windows-Funktionsupdate"},
              {"description", "Wiederkehrend an mehreren Kassen."},
              {"classification", "pcl.sw"},
              {"impact", "2"},
              {"urgency", "2"},
              {"knownError", true},
              {"errorDescription", "Der Bondrucker-Treiber ist nicht signiert und wird entfernt."},
              {"workaround", "Treiberpaket 3.2 neu installieren (siehe Wissensartikel)."},
              {"autoResolveIncidents", true}},
             problemRels, "u.technik", "", false);
  if (!problem.empty()) {
    // Two hours old, so the problem follows i1, which is 3.5 hours old, and also its last comment
    // at 2.6 hours, where the missing driver was found.
    s.shift(problem, 2);
    // The link is stored on the incident, not on the problem, and needs both to exist.
    if (!i1.empty()) relate(i1, "problem", {problem});
  }
}

void Desk::requests() {
  // A baker who starts at the beginning of November; not one of the tenant's people yet.
  constexpr std::string_view kNewBaker = "Lukas Brenner";
  // The description and userInput hold the same answers in two forms. userInput repeats each
  // portal question with its answer, one per line, with the date as 2026-11-02, while the
  // description shows it as 02.11.2026. Change both together.
  const std::string sr1 = fromTemplate(
      "ServiceRequest", "tpl.sr.newuser", "u.kasse",
      {{"title", fmt::format("Neuer Mitarbeiter: {}", kNewBaker)},
       {"description",
        lines({"Erster Arbeitstag: 02.11.2026", "Abteilung: Backstube", "Notebook: Nein"})},
       {"userInput", lines({fmt::format("Name des neuen Mitarbeiters: {}", kNewBaker),
                            "Erster Arbeitstag: 2026-11-02", "Abteilung und Position: Backstube",
                            "Wird ein Notebook benötigt?: Nein"})}},
      5);
  // Ties the request to its catalogue offering; nothing happens if the request wasn't made.
  relate(sr1, "offering", {"ro.newuser"});

  const std::string sr2 = fromTemplate(
      "ServiceRequest", "tpl.sr.software", "u.sekretariat",
      {{"title", "Adobe Acrobat Pro"}, {"description", "Für das Schwärzen von Schriftsätzen."}},
      26);
  // Walks the template's activities in sequence: the review gets its approval, the others get a
  // person assigned. The vote may change activities that come later, which is why each one is read
  // inside the loop.
  for (const std::string& id : activityIds(sr2)) {
    const Obj* a = tx().Get(id);
    if (!a) continue;
    if (a->Class == "ReviewActivity") {
      // The partner is the secretary's manager, whom the template's "@manager" names.
      try {
        // A savepoint of its own lets a refused vote roll back by itself. The review then stays
        // open and the loop goes on assigning the remaining activities.
        tx().Savepoint([&] {
          vote(tx(), *a, "u.partnerin", "approved", "Ok, Lizenz ist vorhanden.",
               s.actor("u.partnerin"));
        });
      } catch (const std::exception&) {
      }
    } else {
      relate(id, "assignedTo", {"u.support"});
    }
  }

  // Left just as the template made it, with no vote and no assignment, so the demo has a fresh
  // request to work on.
  fromTemplate("ServiceRequest", "tpl.sr.access", "u.verkauf",
               {{"title", "Postfach „Bestellungen“"}, {"description", "Lesen und Senden als."}}, 4);
}

void Desk::changes() {
  // Rounds down to the full hour: 7325 seconds have a remainder of 125 and become 7200. The second
  // modulo keeps this right before 1970, where C++ gives a negative remainder: for -100 it yields
  // 3500, so the result is -3600 and not 0.
  auto wholeHour = [](const Time& t) {
    return Time::fromUnix(t.sec - ((t.sec % 3600) + 3600) % 3600);
  };
  const std::string server = computer(kLawFirm, "-SRV");
  Rels patchRels{{"assignedTo", {"u.technik"}}};
  if (!server.empty()) patchRels["affectedItems"] = {server};
  if (std::string svc = service("Kanzleisoftware"); !svc.empty()) {
    patchRels["affectedServices"] = {svc};
  }
  // Start and end are 96 and 98 hours ahead and are rounded down by the same remainder, so the
  // window stays exactly two hours long. It is filed by u.planung but assigned to u.technik.
  const std::string patch = create(
      "ChangeRequest",
      {{"title", "Windows Server 2025 – Oktober-Updates auf " + deviceName(kLawFirm, "-SRV")},
       {"description", "Kumulatives Update 2026-10 installieren."},
       {"reason", "Sicherheitsupdates (Patchday)"},
       {"scheduledStart", formatRFC3339(wholeHour(s.now.add(hours(96))))},
       {"scheduledEnd", formatRFC3339(wholeHour(s.now.add(hours(98))))},
       {"implementationPlan",
        "Samstag 8–10 Uhr: Snapshot, Updates, Neustart, Test der Kanzleisoftware."}},
      patchRels, "u.planung", "tpl.cr.patch", false);
  for (const std::string& id : activityIds(patch)) {
    const Obj* a = tx().Get(id);
    if (!a) continue;
    if (a->Class == "ReviewActivity") {
      // The approval waits for the law firm's partner; the technical review is already in.
      Json reviewers = Json::array();
      // The list is written as data rather than through vote, so that one reviewer can be pending
      // and the other already decided. The empty decision is what leaves the mandatory vote open.
      // The finished one carries a time of 20 hours ago, two hours after the change itself, which
      // is moved back by 22.
      reviewers.push_back({{"user", "u.partnerin"},
                           {"mustVote", true},
                           {"veto", false},
                           {"decision", ""},
                           {"comment", ""}});
      reviewers.push_back({{"user", "u.admin"},
                           {"mustVote", false},
                           {"veto", false},
                           {"decision", "approved"},
                           {"comment", "Technisch ok"},
                           {"at", formatRFC3339(s.ago(hours(20)))}});
      set(id, "reviewers", std::move(reviewers));
    } else {
      relate(id, "assignedTo", {"u.technik"});
    }
  }
  if (!patch.empty()) s.shift(patch, 22);

  const std::string standard =
      create("ChangeRequest",
             {{"title", "Firewall-Firmware Zyxel USG FLEX aktualisieren"},
              {"description", "Firmware auf aktuelle Version bringen."},
              {"reason", "Sicherheitslücke laut Hersteller"},
              {"category", "cc.std"}},
             {{"assignedTo", {"u.technik"}}}, "u.technik", "tpl.cr.standard", false);
  // Carries the change through its sequence: the vote settles the review, and each following
  // activity is completed once it has been started. This depends on the order of the ids; an
  // activity that isn't InProgress when its turn comes is left untouched.
  for (const std::string& id : activityIds(standard)) {
    // Has to be read in this round. The vote or completion in an earlier round may have just set
    // this activity to InProgress, and an object read before the loop could still show the old
    // status.
    const Obj* a = tx().Get(id);
    if (!a) continue;
    if (a->Class == "ReviewActivity") {
      Json reviewers = Json::array();
      reviewers.push_back({{"user", "u.admin"},
                           {"mustVote", true},
                           {"veto", false},
                           {"decision", ""},
                           {"comment", ""}});
      set(id, "reviewers", std::move(reviewers));
      try {
        tx().Savepoint([&] {
          // Fetched again because the reviewer list was replaced after `a` was read. vote must see
          // the list that contains u.admin, or it would be voting against the reviewers the
          // template had put there.
          vote(tx(), *tx().Get(id), "u.admin", "approved", "Freigegeben", s.actor("u.admin"));
        });
      } catch (const std::exception&) {
      }
    } else if (a->S("status") == "InProgress") {
      // The sequence has started this one when the one before it finished.
      relate(id, "assignedTo", {"u.technik"});
      // Completing one activity lets the sequence start the next, which the following round then
      // finds InProgress.
      status(id, "Completed", "u.technik", {{"comment", "Firmware eingespielt."}});
    }
  }
  if (!standard.empty()) s.shift(standard, 50);

  // Stays in its initial state, dated at the seeding and planned 240 hours, or ten days, ahead.
  // Its id isn't needed, as nothing links to it.
  create("ReleaseRecord",
         {{"title", "Rollout Kanzleisoftware 11.3"},
          {"description", "Neue Version auf Server und Clients"},
          {"build", "11.3.0.512"},
          {"environment", "Produktion"},
          {"scheduledStart", formatRFC3339(s.now.add(hours(240)))}},
         {{"assignedTo", {"u.technik"}}}, "u.technik", "tpl.rr.default", false);
}

// Unlike the work items, these records are plain objects added straight to the transaction. No
// template, actor or savepoint is involved, so an exception from Add leaves this method and is not
// swallowed as in create.
void Desk::notices() {
  Obj an;
  an.Class = "Announcement";
  an.P["displayName"] = "Wartungsfenster Samstag 8–10 Uhr";
  an.P["body"] =
      "Am Samstag spielen wir Sicherheitsupdates auf den Servern ein. Es kann zu kurzen "
      "Unterbrechungen kommen.";
  an.P["priority"] = "an.normal";
  // Six days after the seeding, so the notice outlasts the patch window, which ends 98 hours ahead
  // at the latest.
  an.SetT("expiration", s.now.add(hours(144)));
  tx().Add(std::move(an));

  // Views are enough for the fields filled from literals. The name, location and invoice text are
  // built at run time by address or fmt::format, so they must be owned strings; a view would
  // dangle as soon as the temporary is gone.
  struct Contract {
    const Customer* c;
    std::string displayName;
    std::string_view kind, provider;
    std::string location;
    std::string_view customerNumber, contractNumber, product, bandwidth, fee, phone, email;
    std::string invoiceInfo;
  };
  const Contract contracts[] = {
      {&kBakery, "Telekom DSL – Bäckerei Hauptfiliale", "internet", "Deutsche Telekom",
       address(kBakery), "DE-4455667788", "VBN-889900", "MagentaZuhause Business L",
       "250/50 Mbit/s VDSL", "64,95", "0800 330 1300", "geschaeftskunden@telekom.example", ""},
      {&kLawFirm, "Vodafone Kabel – Kanzlei", "internet", "Vodafone", address(kLawFirm),
       "VF-1029384756", "", "Business Internet 500", "500/50 Mbit/s Kabel", "79,90",
       "0800 172 1234", "", ""},
      {&kLawFirm, fmt::format("3CX Cloud – Kanzlei {}", kLawFirmPeople[0].last), "phone",
       "3CX / Hosted", address(kLawFirm), "3CX-55521", "", "3CX Dedicated 8SC", "", "29,00",
       "089 4520 3300", "",
       fmt::format("Jährliche Abrechnung, Rechnung per E-Mail an buchhaltung@{}", kLawFirm.domain)},
      {&kPractice, fmt::format("Starface – Praxis {}", kPracticePeople[0].last), "phone",
       "Starface", address(kPractice), "SF-77213", "", "Starface Cloud 6 User", "", "42,00",
       "0721 151 0460", "", ""},
  };
  // Fields that may be empty in the table, such as contract number, bandwidth, e-mail and invoice
  // text, are left out of the object instead of being stored empty. A new row must fill the
  // others, since they are written without a check.
  for (const Contract& r : contracts) {
    Obj o;
    o.Class = "ProviderContract";
    o.Rel["org"] = {std::string(r.c->orgId)};
    o.P["displayName"] = r.displayName;
    o.P["kind"] = text(r.kind);
    o.P["provider"] = text(r.provider);
    o.P["location"] = r.location;
    o.P["customerNumber"] = text(r.customerNumber);
    if (!r.contractNumber.empty()) o.P["contractNumber"] = text(r.contractNumber);
    o.P["product"] = text(r.product);
    if (!r.bandwidth.empty()) o.P["bandwidth"] = text(r.bandwidth);
    o.P["monthlyFee"] = text(r.fee);
    o.P["supportPhone"] = text(r.phone);
    if (!r.email.empty()) o.P["supportEmail"] = text(r.email);
    if (!r.invoiceInfo.empty()) o.P["invoiceInfo"] = r.invoiceInfo;
    tx().Add(std::move(o));
  }

  // Adds one network plan for a customer. The location is taken by value and moved, because
  // callers pass text they have just put together.
  auto site = [&](const Customer& c, std::string_view name, std::string location,
                  std::string_view notes) {
    Obj o;
    o.Class = "NetworkSite";
    o.Rel["org"] = {std::string(c.orgId)};
    o.P["displayName"] = text(name);
    o.P["location"] = std::move(location);
    o.P["notes"] = text(notes);
    tx().Add(std::move(o));
  };
  site(kBakery, "Netzwerkplan Bäckerei Hauptfiliale",
       address(kBakery) + " – Serverraum EG, Patchfeld im Büro OG",
       "VLANs: 10 Kasse, 20 Büro, 99 Gäste. Dokumente (Netzplan, Portbelegung) als Anhang "
       "hochladen.");
  site(kLawFirm, "Netzwerkplan Kanzlei", address(kLawFirm),
       "Zyxel USG FLEX + 3× TP-Link EAP. Netzplan als Anhang.");
}

void Desk::knowledge() {
  // contentKey names the property the content is stored under: analystContent for the technicians'
  // articles, endUserContent for those meant for customers. It has to match the audience, as one
  // row fills just one of the two.
  struct Article {
    std::string_view title, description, category, status, contentKey;
    std::string content;
  };
  const Article rows[] = {
      {"Standard-Onboarding neuer Mitarbeiter (M365)",
       "Schritt-für-Schritt: Benutzer, Lizenz, Gruppen, MFA.", "kc.admin", "published",
       "analystContent",
       lines({"1. Benutzer in Entra anlegen", "2. Lizenz zuweisen", "3. Gruppen/Verteiler",
              "4. MFA-Registrierung anstoßen", "5. Gerät via Autopilot"})},
      {"Entwurf: Härtung Windows-Clients", "Noch in Prüfung.", "kc.admin", "draft",
       "analystContent", "BitLocker, ASR-Regeln, LAPS …"},
      {"So richten Sie Ihre E-Mail auf dem iPhone ein", "Anleitung für Kunden.", "kc.customer",
       "published", "endUserContent",
       "Einstellungen → Mail → Konto hinzufügen → Microsoft Exchange …"},
  };
  for (const Article& a : rows) {
    // The status goes in at creation, which lets one row be a draft. Every article has its own
    // savepoint, so one that fails is dropped without affecting the others.
    create("KnowledgeArticle",
           {{"title", text(a.title)},
            {"description", text(a.description)},
            {"category", text(a.category)},
            {"status", text(a.status)},
            {"language", "de"},
            {std::string(a.contentKey), a.content}},
           {{"owner", {"u.technik"}}}, "u.technik", "", false);
  }
}

}  // namespace

// The sections share the transaction and the seeding's context but pass no ids to one another, so
// each one looks up what it needs and copes when it is missing.
void Seeding::workItems() {
  Desk d{*this};
  d.incidents();
  d.requests();
  d.changes();
  d.notices();
  d.knowledge();
  // Computers whose last report is too old are offline with their alert, as after a job pass.
  heartbeatJob(agentState(app).health, tx, now);
}

}  // namespace pelkar::demo

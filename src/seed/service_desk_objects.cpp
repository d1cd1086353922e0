// The default objects of the service desk: working hours, queues, service levels, work-item
// templates, the self-service catalogue, the standard notifications and the one workflow.
// Plain data; the seeding step creates each object only while its id is missing.
//
// Numbers are written as floating point, since that is what every stored number is once the
// document has been read back; a seeded value then means the same before and after a restart.

#include <initializer_list>
#include <string>
#include <utility>

#include "seed/default_objects.h"

namespace pelkar {

namespace {

using SeedRels = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Takes its parts by value and moves them on, so callers can hand over temporaries without a copy.
// The braces fill DefaultObject by position, so this line has to follow the order of its members.
// Objects without relations leave out the last argument.
DefaultObject obj(std::string id, std::string cls, Json props, SeedRels rels = {}) {
  return DefaultObject{std::move(id), std::move(cls), std::move(props), std::move(rels)};
}

// One criterion record, the form that the work-item logic's criteria reader decodes.
Json crit(const char* field, const char* op, const char* value) {
  // The value is kept as text even where it stands for a number: crit("priority", "le", "3") gives
  // the value "3", not 3.0, and the float conversion during seeding leaves text alone.
  return Json{{"field", field}, {"op", op}, {"value", value}};
}

// The reviewer every approval of a request starts with: the affected user's manager, whose
// vote is needed.
Json managerReviewers() {
  // Builds a new array on each call, so each template gets its own copy to move in.
  return Json::array({Json{{"user", "@manager"}, {"mustVote", true}}});
}

// Approval steps share the stage "st.approve" and the condition "all"; only title and reviewers
// vary. An empty array is accepted and keeps the key reviewers present, as the change templates
// need it.
Json review(const char* title, Json reviewers) {
  return Json{{"class", "ReviewActivity"},
              {"title", title},
              {"stage", "st.approve"},
              {"approvalCondition", "all"},
              {"reviewers", std::move(reviewers)}};
}

// The area is optional: "Zugangsdaten übergeben" passes none, and its record has just class, title
// and stage.
Json manual(const char* title, const char* stage, const char* area = nullptr) {
  Json a{{"class", "ManualActivity"}, {"title", title}, {"stage", stage}};
  // The test is needed because making a JSON string from a null const char* is undefined.
  if (area) a["area"] = area;
  return a;
}

// Lines joined by single line feeds, without one at the end.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  // A flag is used instead of testing out for emptiness, because a part may itself be empty:
  // lines({"", "a"}) has to give a line feed before the "a", and an emptiness test would lose it.
  bool first = true;
  for (const char* p : parts) {
    if (!first) out += '\n';
    first = false;
    out += p;
  }
  return out;
}

// These three texts go into the mp property of several templates each; naming them once keeps the
// spelling identical. The problem and release templates, one of each, write theirs in place.
constexpr const char* kIncidentMP = "Vorfallverwaltung – Konfiguration";
constexpr const char* kRequestMP = "Dienstanforderung – Konfiguration";
constexpr const char* kChangeMP = "Änderungsverwaltung – Konfiguration";

// A null description and null activities mean that the key is left out of the template. The
// default nullptr for activities becomes a JSON null, which is what the check further down looks
// for.
Json tpl(const char* name, const char* description, const char* cls, const char* mp, Json values,
         Json activities = nullptr) {
  Json t{{"displayName", name}, {"targetClass", cls}, {"mp", mp}, {"values", std::move(values)}};
  // Guards against a null pointer, which several templates pass, for instance "Druckerproblem".
  if (description) t["description"] = description;
  // Tests for null and not for emptiness, so an empty array handed in would still be stored as an
  // empty list of activities.
  if (!activities.is_null()) t["activities"] = std::move(activities);
  return t;
}

// mapTo names the field that the answer is meant for, and several prompts of one offering may name
// the same one. The parameter list is the id of a selection list and goes with the type "list".
Json prompt(const char* label, const char* type, bool required, const char* mapTo,
            const char* list = nullptr) {
  Json p{{"label", label}, {"type", type}, {"mapTo", mapTo}};
  if (list) p["list"] = list;
  // Written only when true, so an optional prompt has no such key at all. Whoever reads the record
  // must take absence as false.
  if (required) p["required"] = true;
  return p;
}

// Sets the status to "published" for each request offering built here. The prompts keep the order
// in which the caller lists them.
Json offering(const char* name, const char* description, const char* instructions, Json prompts) {
  Json o{{"displayName", name},
         {"description", description},
         {"status", "published"},
         {"prompts", std::move(prompts)}};
  // Offerings without instructions pass nullptr and get no key; assigning the null pointer would
  // be undefined.
  if (instructions) o["instructions"] = instructions;
  return o;
}

}  // namespace

// Builds calendars and queues before the service levels that name them by id, and the templates
// last. The request offerings, the connector rule and the workflow refer to these ids from other
// functions, so an id can only be renamed together with all its uses.
std::vector<DefaultObject> defaultServiceDesk() {
  std::vector<DefaultObject> out;

  // Days and times are text, not numbers: workdays is a comma-separated list, where 1 to 5 are
  // Monday to Friday according to the name. The holidays are one text with a date per line; each
  // date includes its year, so a further year needs lines of its own.
  out.push_back(obj("cal.business", "Calendar",
                    {{"displayName", "Geschäftszeiten (Mo–Fr 8–17 Uhr)"},
                     {"workdays", "1,2,3,4,5"},
                     {"start", "08:00"},
                     {"end", "17:00"},
                     {"holidays", lines({"2026-12-24", "2026-12-25", "2026-12-26", "2026-12-31",
                                         "2027-01-01", "2027-01-06"})},
                     {"allDay", false}}));
  // With allDay true it carries no workdays, start, end or holidays. The service levels below all
  // use cal.business instead.
  out.push_back(
      obj("cal.247", "Calendar", {{"displayName", "Rund um die Uhr (24×7)"}, {"allDay", true}}));

  // This queue and the next split the priorities between them without gap or overlap: "le" 3 takes
  // 1 to 3, "ge" 4 takes 4 to 9. Moving one limit means moving the other, and the service level
  // names that quote the ranges.
  out.push_back(obj("q.inc.high", "Queue",
                    {{"displayName", "Vorfälle mit Priorität 1–3"},
                     {"targetClass", "Incident"},
                     {"criteria", Json::array({crit("priority", "le", "3")})}}));
  out.push_back(obj("q.inc.std", "Queue",
                    {{"displayName", "Vorfälle mit Priorität 4–9"},
                     {"targetClass", "Incident"},
                     {"criteria", Json::array({crit("priority", "ge", "4")})}}));
  // The two catch-all queues hold every object of their class and carry no criteria at all.
  out.push_back(
      obj("q.inc.all", "Queue", {{"displayName", "Alle Vorfälle"}, {"targetClass", "Incident"}}));
  out.push_back(
      obj("q.sr.all", "Queue",
          {{"displayName", "Alle Dienstanforderungen"}, {"targetClass", "ServiceRequest"}}));

  // One row per service level. Times are in minutes and held as double, the form in which numbers
  // are stored.
  struct SLODef {
    const char* id;
    const char* name;
    const char* metric;
    double target;
    double warning;
    // Id of a queue built above; it becomes the target of the "queue" relation, and a misspelling
    // would not be noticed by the compiler.
    const char* queue;
  };
  // With nine working hours a day, 1080 and 1620 minutes are two and three working days.
  static constexpr SLODef kSLOs[] = {
      {"slo.inc.high", "Lösungszeit Priorität 1–3 (4 Std.)", "resolution", 240, 60, "q.inc.high"},
      {"slo.inc.std", "Lösungszeit Priorität 4–9 (2 Arbeitstage)", "resolution", 1080, 180,
       "q.inc.std"},
      {"slo.inc.resp", "Erste Reaktion (1 Std.)", "response", 60, 15, "q.inc.all"},
      {"slo.sr", "Dienstanforderung erledigt (3 Arbeitstage)", "resolution", 1620, 240, "q.sr.all"},
  };
  // Each service level gets one queue and the business calendar, including those whose target is
  // given in hours. For slo.inc.std the 1080 minutes are 18 hours, or two days of the nine hours
  // from 08:00 to 17:00.
  for (const SLODef& s : kSLOs) {
    out.push_back(obj(s.id, "SLO",
                      {{"displayName", s.name},
                       {"metric", s.metric},
                       {"targetMinutes", s.target},
                       {"warningMinutes", s.warning},
                       {"enabled", true}},
                      {{"queue", {s.queue}}, {"calendar", {"cal.business"}}}));
  }

  // Sets no source, unlike the monitoring, portal and password templates. The workflow wf.mail
  // names it for incidents whose source is "src.mail".
  out.push_back(obj("tpl.inc.default", "Template",
                    tpl("Standard-Vorfall", "Allgemeine Störung", "Incident", kIncidentMP,
                        {{"classification", "cls.other"},
                         {"impact", "2"},
                         {"urgency", "2"},
                         {"supportGroup", "tier1"}})));
  // Named by the rule of the connector con.om, which holds this id as plain text.
  out.push_back(obj("tpl.inc.monitoring", "Template",
                    tpl("Vorfall aus der Überwachung", "Wird vom Warnungs-Connector verwendet",
                        "Incident", kIncidentMP,
                        {{"classification", "cls.perf"},
                         {"impact", "2"},
                         {"urgency", "2"},
                         {"supportGroup", "tier.mon"},
                         {"source", "src.om"}})));
  // Used by the offering ro.incident, whose prompts also map to classification and urgency, two
  // fields that have a value here as well.
  out.push_back(obj("tpl.inc.portal", "Template",
                    tpl("Portal – allgemeine Störung",
                        "Für das Anforderungsangebot „Störung melden“", "Incident", kIncidentMP,
                        {{"classification", "cls.other"},
                         {"impact", "3"},
                         {"urgency", "2"},
                         {"supportGroup", "tier1"},
                         {"source", "src.portal"}})));
  // Brings its own title because ro.password asks only for the account and a telephone number;
  // neither prompt maps to title.
  out.push_back(
      obj("tpl.inc.password", "Template",
          tpl("Kennwort zurücksetzen", "Benutzer kann sich nicht anmelden", "Incident", kIncidentMP,
              {{"classification", "cls.acc"},
               {"impact", "3"},
               {"urgency", "1"},
               {"supportGroup", "tier1"},
               {"source", "src.portal"},
               {"title", "Kennwort zurücksetzen"}})));
  // None of the request offerings below refers to this template.
  out.push_back(obj("tpl.inc.printer", "Template",
                    tpl("Druckerproblem", nullptr, "Incident", kIncidentMP,
                        {{"classification", "cls.print"},
                         {"impact", "3"},
                         {"urgency", "2"},
                         {"supportGroup", "tier1"}})));
  // The activities are listed in working order: approval by the manager, two steps in
  // "st.develop", then the handover in "st.release". The array order is kept in the stored
  // template.
  out.push_back(
      obj("tpl.sr.newuser", "Template",
          tpl("Neuer Mitarbeiter", "Konto, Lizenz und Gerät für einen neuen Kollegen",
              "ServiceRequest", kRequestMP,
              {{"area", "area.acc"},
               {"urgency", "sru.med"},
               {"priority", "srp.med"},
               {"supportGroup", "tier.m365"}},
              Json::array(
                  {review("Freigabe durch Vorgesetzten", managerReviewers()),
                   manual("Benutzerkonto und Microsoft-365-Lizenz anlegen", "st.develop", "aa.acc"),
                   manual("Gerät vorbereiten und in Intune registrieren", "st.develop", "aa.hw"),
                   manual("Zugangsdaten übergeben", "st.release")}))));
  // The approval here is about cost, yet it uses the same manager entry as the other requests.
  out.push_back(obj("tpl.sr.software", "Template",
                    tpl("Software installieren", nullptr, "ServiceRequest", kRequestMP,
                        {{"area", "area.sw"},
                         {"urgency", "sru.low"},
                         {"priority", "srp.low"},
                         {"supportGroup", "tier1"}},
                        Json::array({review("Kostenfreigabe", managerReviewers()),
                                     manual("Software paketieren und über Intune zuweisen",
                                            "st.develop", "aa.sw")}))));
  // The one service request template without an approval step. Its single activity still has to be
  // wrapped in an array, since activities is a list in each template that has it.
  out.push_back(obj("tpl.sr.access", "Template",
                    tpl("Zugriff auf Ordner oder Postfach", nullptr, "ServiceRequest", kRequestMP,
                        {{"area", "area.acc"},
                         {"urgency", "sru.med"},
                         {"priority", "srp.med"},
                         {"supportGroup", "tier.m365"}},
                        Json::array({manual("Berechtigung setzen", "st.develop", "aa.acc")}))));
  // Neither manual step names an area, so their records lack that key, although the request itself
  // has "area.hw".
  out.push_back(obj("tpl.sr.hardware", "Template",
                    tpl("Hardware bestellen", nullptr, "ServiceRequest", kRequestMP,
                        {{"area", "area.hw"},
                         {"urgency", "sru.low"},
                         {"priority", "srp.low"},
                         {"supportGroup", "tier.purchase"}},
                        Json::array({review("Freigabe durch Vorgesetzten", managerReviewers()),
                                     manual("Angebot einholen und bestellen", "st.develop"),
                                     manual("Gerät ausliefern und einrichten", "st.release")}))));
  // A change's approval starts without reviewers: who approves is decided per change.
  out.push_back(obj("tpl.cr.standard", "Template",
                    tpl("Standardänderung", nullptr, "ChangeRequest", kChangeMP,
                        {{"category", "cc.std"},
                         {"risk", "cr.low"},
                         {"priority", "cp.med"},
                         {"impact", "ci.std"},
                         {"area", "ca.infra"}},
                        Json::array({review("Change genehmigen", Json::array()),
                                     manual("Änderung implementieren", "st.develop"),
                                     manual("Ergebnis prüfen", "st.validate")}))));
  // The snapshot step has to stay ahead of the installation, because backoutPlan relies on going
  // back to it. As with the standard change, the approval starts with an empty reviewer list.
  out.push_back(
      obj("tpl.cr.patch", "Template",
          tpl("Windows-Updates einspielen (Server)", nullptr, "ChangeRequest", kChangeMP,
              {{"category", "cc.std"},
               {"risk", "cr.med"},
               {"priority", "cp.med"},
               {"impact", "ci.std"},
               {"area", "ca.server"},
               {"backoutPlan",
                "Snapshot der VM vor der Installation; bei Problemen Snapshot zurückspielen."}},
              Json::array({review("Wartungsfenster mit Kunde abstimmen", Json::array()),
                           manual("Snapshot erstellen", "st.develop"),
                           manual("Updates installieren und neu starten", "st.develop"),
                           manual("Fachanwendung testen", "st.test")}))));
  // Passes no activities, so the template has no such key.
  out.push_back(obj("tpl.pr.default", "Template",
                    tpl("Standard-Problem", nullptr, "Problem", "Problemverwaltung – Konfiguration",
                        {{"classification", "pcl.other"}, {"impact", "2"}, {"urgency", "2"}})));
  // Has two manual steps and no approval; the second, despite its title "Freigabe in Produktion",
  // is a ManualActivity without reviewers.
  out.push_back(
      obj("tpl.rr.default", "Template",
          tpl("Standard-Release", nullptr, "ReleaseRecord", "Releaseverwaltung – Konfiguration",
              {{"type", "rt.package"}, {"category", "rc.minor"}},
              Json::array({manual("Build bereitstellen", "st.develop"),
                           manual("Freigabe in Produktion", "st.release")}))));
  return out;
}

// The two service offerings come first, since each request offering points at one of them. The
// templates they name are made by defaultServiceDesk(), which is seeded before this group.
std::vector<DefaultObject> defaultOfferings() {
  std::vector<DefaultObject> out;
  out.push_back(
      obj("so.support", "ServiceOffering",
          {{"displayName", "IT-Support"},
           {"description", "Hilfe bei Störungen an Arbeitsplatz, Druckern und Programmen."},
           {"category", "oc.it"},
           {"status", "published"}}));
  out.push_back(
      obj("so.workplace", "ServiceOffering",
          {{"displayName", "Arbeitsplatz und Zugänge"},
           {"description", "Neue Kollegen, Software, Berechtigungen und Hardware anfordern."},
           {"category", "oc.it"},
           {"status", "published"}}));

  // Ties a request offering to one template and one service offering. Swapping the arguments
  // compiles, as both are text, and would put each id under the wrong relation.
  auto rels = [](const char* tplID, const char* so) {
    return SeedRels{{"template", {tplID}}, {"serviceOffering", {so}}};
  };
  // The last prompt maps to description like the second one, so two answers are meant for one
  // field. The two "list" prompts name the selection list they offer.
  out.push_back(obj(
      "ro.incident", "RequestOffering",
      offering("Störung melden", "Etwas funktioniert nicht wie erwartet.",
               "Bitte beschreiben Sie das Problem möglichst genau. Wir melden uns "
               "schnellstmöglich.",
               Json::array({
                   prompt("Bitte geben Sie einen Titel für das Problem ein", "text", true, "title"),
                   prompt("Bitte beschreiben Sie die Symptome im Detail", "textarea", true,
                          "description"),
                   prompt("Welche Kategorie trifft am besten zu?", "list", true, "classification",
                          "IncidentClassification"),
                   prompt("Wie dringend ist es?", "list", true, "urgency", "Urgency"),
                   prompt("Betroffenes Gerät (falls bekannt)", "text", false, "description"),
               })),
      rels("tpl.inc.portal", "so.support")));
  // The second answer goes to contactMethod and not into the description, which keeps the
  // telephone number apart from the account.
  out.push_back(
      obj("ro.password", "RequestOffering",
          offering("Kennwort zurücksetzen", "Sie können sich nicht mehr anmelden.",
                   "Ein Techniker meldet sich telefonisch, um Ihre Identität zu bestätigen.",
                   Json::array({
                       prompt("Für welches Konto (z. B. Windows, Microsoft 365, Fachanwendung)?",
                              "text", true, "description"),
                       prompt("Unter welcher Telefonnummer sind Sie erreichbar?", "text", true,
                              "contactMethod"),
                   })),
          rels("tpl.inc.password", "so.support")));
  // The name of the new colleague becomes the title; the other three answers, a date, a text and a
  // yes or no, all map to description. The last two are optional and therefore have no required
  // key.
  out.push_back(obj(
      "ro.newuser", "RequestOffering",
      offering("Neuer Mitarbeiter", "Konto, Lizenz und Gerät für einen neuen Kollegen vorbereiten.",
               "Die Anfrage wird von Ihrem Vorgesetzten freigegeben.",
               Json::array({
                   prompt("Name des neuen Mitarbeiters", "text", true, "title"),
                   prompt("Erster Arbeitstag", "date", true, "description"),
                   prompt("Abteilung und Position", "text", false, "description"),
                   prompt("Wird ein Notebook benötigt?", "bool", false, "description"),
               })),
      rels("tpl.sr.newuser", "so.workplace")));
  // The nullptr stands for the instructions, so this offering is stored without that key, as are
  // the two after it.
  out.push_back(
      obj("ro.software", "RequestOffering",
          offering("Software installieren", "Ein Programm auf Ihrem Gerät bereitstellen lassen.",
                   nullptr,
                   Json::array({
                       prompt("Welche Software wird benötigt?", "text", true, "title"),
                       prompt("Wofür wird sie benötigt?", "textarea", false, "description"),
                   })),
          rels("tpl.sr.software", "so.workplace")));
  // Its template has no approval step, and accordingly the texts here promise none.
  out.push_back(obj(
      "ro.access", "RequestOffering",
      offering("Zugriff auf Ordner oder Postfach", "Berechtigung auf freigegebene Daten anfordern.",
               nullptr,
               Json::array({
                   prompt("Welcher Ordner bzw. welches Postfach?", "text", true, "title"),
                   prompt("Welche Berechtigung (lesen / ändern)?", "text", false, "description"),
               })),
      rels("tpl.sr.access", "so.workplace")));
  // Belongs to so.workplace like the other requests for new things; so.support has the two
  // offerings that lead to incidents.
  out.push_back(
      obj("ro.hardware", "RequestOffering",
          offering("Hardware bestellen", "Notebook, Monitor, Headset und Zubehör.", nullptr,
                   Json::array({
                       prompt("Was wird benötigt?", "text", true, "title"),
                       prompt("Begründung", "textarea", false, "description"),
                   })),
          rels("tpl.sr.hardware", "so.workplace")));
  return out;
}

// Creates the e-mail templates before the subscriptions that point at them. Each subscription and
// its template name the same targetClass, and this has to stay so when one of them is changed.
std::vector<DefaultObject> defaultNotifications() {
  std::vector<DefaultObject> out;
  // Appends straight to out through the captured reference, so the order of the calls is the order
  // of the templates.
  auto mail = [&](const char* id, const char* name, const char* cls, const char* subject,
                  std::string body) {
    out.push_back(obj(id, "EmailTemplate",
                      {{"displayName", name},
                       {"targetClass", cls},
                       {"subject", subject},
                       {"body", std::move(body)}}));
  };
  // The words between dollar signs are stored as written; nothing here replaces them. Each "" in
  // the body gives an empty line.
  mail("mail.assigned", "Arbeitsaufgabe zugewiesen", "Incident", "[$ID$] Ihnen zugewiesen: $Title$",
       lines({"Hallo $AssignedTo$,", "", "der Vorfall $ID$ wurde Ihnen zugewiesen.", "",
              "Kunde: $Customer$", "Betroffener Benutzer: $AffectedUser$", "Priorität: $Priority$",
              "", "$Description$"}));
  mail("mail.resolved", "Vorfall gelöst (an Benutzer)", "Incident",
       "[$ID$] Ihr Anliegen wurde gelöst: $Title$",
       lines({"Hallo $AffectedUser$,", "", "Ihr Anliegen wurde gelöst.", "", "$Resolution$", "",
              "Falls es noch nicht passt, antworten Sie einfach im Self-Service-Portal: $Link$"}));
  // Written for a ReviewActivity, and it uses $Name$ in the text but $Title$ in the subject.
  mail("mail.review", "Genehmigung angefordert", "ReviewActivity",
       "[$ID$] Bitte genehmigen: $Title$",
       lines({"Hallo,", "", "Ihre Freigabe wird benötigt: $Name$.", "",
              "Bitte im Self-Service-Portal unter „Meine Aktivitäten“ entscheiden: $Link$"}));
  mail("mail.alert", "Kritische Warnung", "Alert", "KRITISCH: $Name$",
       lines({"Kunde: $Customer$", "Quelle: $Source$", "Zeit: $Created$"}));

  // Adds the relation to the mail template, while the caller supplies all properties, because the
  // key that names the recipients differs: toAssigned, toAffected, toReviewers or toAddresses.
  auto sub = [&](const char* id, Json props, const char* mailID) {
    out.push_back(obj(id, "Subscription", std::move(props), {{"emailTemplate", {mailID}}}));
  };
  // Has no criteria, so the class, the update and the changed field assignedTo are all it states
  // as conditions.
  sub("sub.assigned",
      {{"displayName", "Vorfall zugewiesen → Analyst"},
       {"targetClass", "Incident"},
       {"when", "updated"},
       {"changedField", "assignedTo"},
       {"toAssigned", true},
       {"enabled", true}},
      "mail.assigned");
  // An incident never takes the status "Resolved" (its status list has none; resolving one
  // closes it), so the mail to the user follows the move to "Closed". A request the user
  // withdrew closes as "Abgebrochen" and was not solved: it gets no such mail (nor a survey).
  sub("sub.resolved",
      {{"displayName", "Vorfall gelöst → Benutzer"},
       {"targetClass", "Incident"},
       {"when", "updated"},
       {"changedField", "status"},
       {"criteria", Json::array({crit("status", "eq", "Closed"),
                                 crit("resolutionCategory", "ne", "res.cancel")})},
       {"toAffected", true},
       {"enabled", true}},
      "mail.resolved");
  // Both parts are needed to describe the moment a review starts: changedField names the status,
  // and the criterion asks for the new value "InProgress". Without the criterion the subscription
  // would describe every change of status.
  sub("sub.review",
      {{"displayName", "Prüfaktivität aktiv → Prüfer"},
       {"targetClass", "ReviewActivity"},
       {"when", "updated"},
       {"changedField", "status"},
       {"criteria", Json::array({crit("status", "eq", "InProgress")})},
       {"toReviewers", true},
       {"enabled", true}},
      "mail.review");
  // Off until an administrator enters the on-call addresses.
  sub("sub.alert",
      {{"displayName", "Kritische Warnung → Bereitschaft"},
       {"targetClass", "Alert"},
       {"when", "created"},
       {"criteria", Json::array({crit("severity", "eq", "critical")})},
       {"toAddresses", ""},
       {"enabled", false}},
      "mail.alert");
  return out;
}

// The template it applies is a relation to tpl.inc.default from defaultServiceDesk(). This group
// stands last in defaultObjects(), so that template is already in place when the workflow is
// seeded.
std::vector<DefaultObject> defaultWorkflows() {
  // It looks at incidents when they are created and therefore names no changedField. The single
  // criterion limits it to the source "src.mail"; incidents from the portal or the monitoring have
  // templates that set another source.
  return {obj("wf.mail", "Workflow",
              {{"displayName", "E-Mail-Vorfälle an 1st Level"},
               {"description", "Vorfälle aus E-Mail erhalten die Standard-Vorlage"},
               {"targetClass", "Incident"},
               {"when", "created"},
               {"criteria", Json::array({crit("source", "eq", "src.mail")})},
               {"enabled", true}},
              {{"applyTemplate", {"tpl.inc.default"}}})};
}

}  // namespace pelkar

// Fields of the work items and activities: the 12 common fields, then each class's own fields,
// which withCommon puts behind a copy of the common ones.

#include "model/classes/fields.h"

namespace pelkar::registry {

// Builds the field tables of tickets, changes, releases and their activities; each function
// returns a new vector, so extending one result leaves the others alone. The entries here are what
// the classes share, and the functions below add only what belongs to one class, so a key should
// appear in just one of the two places. The keys id, createdDate, lastModified and createdBy are
// answered by fieldValue from the object itself, not from a stored property. At creation, template
// and caller values come first, then defaults and the derived customer, and last the check of
// required fields such as the title.
std::vector<Field> wiCommonFields() {
  return {
      f("id", "ID", "string", "ro"),
      f("title", "Titel", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("createdDate", "Erstellt am", "date", "ro"),
      f("lastModified", "Zuletzt geändert", "date", "ro"),
      f("createdBy", "Erstellt von", "user", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("notBillable", "Nicht abrechnen (Kulanz/intern)", "bool"),
      f("csatScore", "Kundenzufriedenheit (1–5)", "int", "ro"),
      f("csatComment", "Rückmeldung des Kunden", "text", "ro"),
      f("csatSent", "Zufriedenheitsumfrage gesendet", "date", "hidden"),
      f("maintenancePlan", "Wartungsplan", "ref", "ref:MaintenancePlan", "ro"),
  };
}

// source, impact and urgency are required but may be left out at creation: applyDefaults fills in
// "src.console", "2" and "2" before validateRequired runs. affectedUser and classification get no
// default, so they must come from the caller or the template. priority is an int that creation
// computes with the incident matrix, not a choice from a list as in a service request. addComment
// adds to timeWorked and sets firstResponseDate at the first public analyst comment, so both keys
// must keep their names.
std::vector<Field> incidentFields() {
  return {
      f("affectedUser", "Betroffener Benutzer", "user", "req"),
      f("contactMethod", "Alternative Kontaktmethode", "string"),
      f("classification", "Klassifizierungskategorie", "enum", "list:IncidentClassification",
        "req"),
      f("source", "Quelle", "enum", "list:IncidentSource", "req"),
      f("impact", "Auswirkung", "enum", "list:Impact", "req"),
      f("urgency", "Dringlichkeit", "enum", "list:Urgency", "req"),
      f("priority", "Priorität", "int", "ro"),
      f("supportGroup", "Supportgruppe", "enum", "list:IncidentTierQueue"),
      f("assignedTo", "Zugewiesen an", "user"),
      f("primaryOwner", "Primärer Besitzer", "user"),
      f("escalated", "Eskaliert", "bool"),
      f("status", "Status", "enum", "list:TicketStatus", "ro"),
      f("resolutionCategory", "Lösungskategorie", "enum", "list:IncidentResolutionCategory"),
      f("resolutionDescription", "Lösungsbeschreibung", "text"),
      f("resolvedBy", "Gelöst von", "user", "ro"),
      f("resolvedDate", "Gelöst am", "date", "ro"),
      f("closedDate", "Geschlossen am", "date", "ro"),
      f("firstResponseDate", "Erste Reaktion", "date", "ro"),
      f("targetResolutionTime", "Ziel-Lösungszeit", "date", "ro"),
      f("isParent", "Übergeordneter Vorfall", "bool", "ro"),
      f("parent", "Übergeordnet", "ref", "ref:Incident", "ro"),
      f("problem", "Problem", "ref", "ref:Problem"),
      f("affectedServices", "Betroffene Dienste", "refs", "ref:BusinessService"),
      f("affectedItems", "Betroffene Elemente", "refs", "ref:CI"),
      f("relatedItems", "Zugehörige Arbeitsaufgaben", "refs", "ref:WorkItem"),
      f("knowledge", "Wissensartikel", "refs", "ref:KnowledgeArticle"),
      f("alert", "Warnung", "ref", "ref:Alert", "ro"),
      f("timeWorked", "Arbeitszeit (Min.)", "int", "ro"),
  };
}

// affectedUser is the only required field of its own, and that user's customer is the first choice
// of derivedOrg. priority is picked from a list and gets no default at creation, and createObject
// sets targetResolutionTime for incidents alone, so code must expect both to be empty. The default
// status is "New", where an incident starts as "Open"; a query for new work across both classes
// has to name both values.
std::vector<Field> serviceRequestFields() {
  return {
      f("affectedUser", "Betroffener Benutzer", "user", "req"),
      f("contactMethod", "Alternative Kontaktmethode", "string"),
      f("urgency", "Dringlichkeit", "enum", "list:SRUrgency"),
      f("priority", "Priorität", "enum", "list:SRPriority"),
      f("source", "Quelle", "enum", "list:SRSource"),
      f("area", "Bereich", "enum", "list:SRArea"),
      f("supportGroup", "Supportgruppe", "enum", "list:SRSupportGroup"),
      f("assignedTo", "Zugewiesen an", "user"),
      f("status", "Status", "enum", "list:WorkItemStatus", "ro"),
      f("implementationResults", "Implementierungsergebnisse", "enum",
        "list:SRImplementationResults"),
      f("notes", "Hinweise zur Implementierung", "text"),
      f("userInput", "Benutzereingabe", "text", "ro"),
      f("offering", "Anforderungsangebot", "ref", "ref:RequestOffering", "ro"),
      f("completedDate", "Abgeschlossen am", "date", "ro"),
      f("closedDate", "Geschlossen am", "date", "ro"),
      f("targetResolutionTime", "Fälligkeit", "date", "ro"),
      f("affectedItems", "Betroffene Elemente", "refs", "ref:CI"),
      f("relatedItems", "Zugehörige Arbeitsaufgaben", "refs", "ref:WorkItem"),
      f("activities", "Aktivitäten", "refs", "ref:Activity", "hidden"),
      f("timeWorked", "Arbeitszeit (Min.)", "int", "ro"),
  };
}

// Nothing here is required, so a change needs only the common required fields. With no
// affectedUser or parentWorkItem in the table, the customer normally comes from the first affected
// item that has one, else from the change's own "org". impact and priority use lists of their own,
// so their values must not be fed to the matrices for incidents and problems.
// implementationResults is free text here but a list value in a service request.
std::vector<Field> changeRequestFields() {
  return {
      f("reason", "Grund", "text"),
      f("area", "Bereich", "enum", "list:ChangeArea"),
      f("priority", "Priorität", "enum", "list:ChangePriority"),
      f("risk", "Risiko", "enum", "list:ChangeRisk"),
      f("impact", "Auswirkung", "enum", "list:ChangeImpact"),
      f("category", "Kategorie", "enum", "list:ChangeCategory"),
      f("status", "Status", "enum", "list:TicketStatus", "ro"),
      f("assignedTo", "Zugewiesen an", "user"),
      f("implementationPlan", "Implementierungsplan", "text"),
      f("riskAssessment", "Risikobewertungsplan", "text"),
      f("backoutPlan", "Rückfallplan", "text"),
      f("testPlan", "Testplan", "text"),
      f("scheduledStart", "Geplanter Beginn", "date"),
      f("scheduledEnd", "Geplantes Ende", "date"),
      f("actualStart", "Tatsächlicher Beginn", "date", "ro"),
      f("actualEnd", "Tatsächliches Ende", "date", "ro"),
      f("implementationResults", "Implementierungsergebnisse", "text"),
      f("postReview", "Bewertung nach der Implementierung", "text"),
      f("affectedItems", "Betroffene Elemente", "refs", "ref:CI"),
      f("affectedServices", "Betroffene Dienste", "refs", "ref:BusinessService"),
      f("relatedItems", "Zugehörige Arbeitsaufgaben", "refs", "ref:WorkItem"),
      f("activities", "Aktivitäten", "refs", "ref:Activity", "hidden"),
      f("timeWorked", "Arbeitszeit (Min.)", "int", "ro"),
  };
}

// classification, impact and urgency are required and, unlike an incident's, get no default, so
// creation fails if the caller and the template leave one out. priority is computed with the
// problem matrix before that check and overwrites any given value. source is optional and stays
// empty when not given.
std::vector<Field> problemFields() {
  return {
      f("classification", "Klassifizierungskategorie", "enum", "list:ProblemClassification", "req"),
      f("source", "Quelle", "enum", "list:ProblemSource"),
      f("impact", "Auswirkung", "enum", "list:Impact", "req"),
      f("urgency", "Dringlichkeit", "enum", "list:Urgency", "req"),
      f("priority", "Priorität", "int", "ro"),
      f("assignedTo", "Zugewiesen an", "user"),
      f("status", "Status", "enum", "list:TicketStatus", "ro"),
      f("knownError", "Bekannter Fehler", "bool"),
      f("errorDescription", "Fehlerbeschreibung", "text"),
      f("workaround", "Problemumgehung", "text"),
      f("resolutionCategory", "Lösungskategorie", "enum", "list:ProblemResolution"),
      f("resolutionDescription", "Lösungsbeschreibung", "text"),
      f("autoResolveIncidents", "Alle zugeordneten Vorfälle automatisch lösen", "bool"),
      f("resolvedBy", "Gelöst von", "user", "ro"),
      f("resolvedDate", "Gelöst am", "date", "ro"),
      f("closedDate", "Geschlossen am", "date", "ro"),
      f("affectedItems", "Betroffene Elemente", "refs", "ref:CI"),
      f("relatedItems", "Zugehörige Arbeitsaufgaben", "refs", "ref:WorkItem"),
      f("timeWorked", "Arbeitszeit (Min.)", "int", "ro"),
  };
}

// priority, impact and risk share their lists with change requests, so an edit to one of those
// lists affects both classes. The status does not: it uses WorkItemStatus and starts as "New",
// while a change uses TicketStatus and starts as "Open".
std::vector<Field> releaseRecordFields() {
  return {
      f("type", "Typ", "enum", "list:ReleaseType"),
      f("category", "Kategorie", "enum", "list:ReleaseCategory"),
      f("priority", "Priorität", "enum", "list:ChangePriority"),
      f("impact", "Auswirkung", "enum", "list:ChangeImpact"),
      f("risk", "Risiko", "enum", "list:ChangeRisk"),
      f("status", "Status", "enum", "list:WorkItemStatus", "ro"),
      f("assignedTo", "Zugewiesen an", "user"),
      f("build", "Build", "string"),
      f("environment", "Umgebung", "string"),
      f("scheduledStart", "Geplanter Beginn", "date"),
      f("scheduledEnd", "Geplantes Ende", "date"),
      f("implementationPlan", "Implementierungsplan", "text"),
      f("testPlan", "Testplan", "text"),
      f("affectedItems", "Betroffene Elemente", "refs", "ref:CI"),
      f("relatedItems", "Zugehörige Arbeitsaufgaben", "refs", "ref:WorkItem"),
      f("activities", "Aktivitäten", "refs", "ref:Activity", "hidden"),
      f("timeWorked", "Arbeitszeit (Min.)", "int", "ro"),
  };
}

// An activity starts as "Pending". Its customer comes from the parent work item when that is
// found, even if the parent has none, and then the activity keeps whatever "org" it was given.
// parentWorkItem and sequence are marked "ro", as they tie the activity to its place under the
// parent.
std::vector<Field> manualActivityFields() {
  return {
      f("status", "Status", "enum", "list:ActivityStatus", "ro"),
      f("stage", "Phase", "enum", "list:ActivityStage"),
      f("area", "Bereich", "enum", "list:ActivityArea"),
      f("priority", "Priorität", "enum", "list:ActivityPriority"),
      f("assignedTo", "Zugewiesen an", "user"),
      f("notes", "Notizen", "text"),
      f("parentWorkItem", "Übergeordnete Arbeitsaufgabe", "ref", "ref:WorkItem", "ro"),
      f("sequence", "Reihenfolge", "int", "ro"),
      f("actualStart", "Tatsächlicher Beginn", "date", "ro"),
      f("actualEnd", "Tatsächliches Ende", "date", "ro"),
  };
}

// approvalCondition defaults to "all" at creation, but approvalPercentage gets no default, so code
// that reads it must handle a missing number. reviewers is hidden JSON, not a relation, so
// derivedOrg and the relation checks do not see the people in it. The status, stage, parent and
// date keys match those of manual activities, so code can treat both kinds alike.
std::vector<Field> reviewActivityFields() {
  return {
      f("status", "Status", "enum", "list:ActivityStatus", "ro"),
      f("stage", "Phase", "enum", "list:ActivityStage"),
      f("approvalCondition", "Genehmigungsbedingung", "enum", "list:ApprovalCondition"),
      f("approvalPercentage", "Prozentsatz", "int"),
      f("reviewers", "Prüfer", "json", "hidden"),
      f("notes", "Notizen", "text"),
      f("parentWorkItem", "Übergeordnete Arbeitsaufgabe", "ref", "ref:WorkItem", "ro"),
      f("sequence", "Reihenfolge", "int", "ro"),
      f("actualStart", "Tatsächlicher Beginn", "date", "ro"),
      f("actualEnd", "Tatsächliches Ende", "date", "ro"),
  };
}

}  // namespace pelkar::registry

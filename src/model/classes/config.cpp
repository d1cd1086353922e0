// Fields of the definitions that administrators maintain: knowledge articles, audit documents,
// templates, queues, groups, offerings, announcements, service levels, calendars, subscriptions,
// mail templates, workflows, roles and connectors.

#include "model/classes/fields.h"

namespace pelkar::registry {

// The heading is kept under "title"; there is no "displayName" as in the other lists of this file,
// so Class::field("displayName") gives null for this class. "owner" names no target, and f fills
// in "User".
std::vector<Field> knowledgeArticleFields() {
  return {
      f("id", "Artikel-ID", "string", "ro"),
      f("title", "Titel", "string", "req"),
      f("description", "Kurzbeschreibung", "string"),
      f("status", "Status", "enum", "list:KnowledgeStatus"),
      f("category", "Kategorie", "enum", "list:KnowledgeCategory"),
      f("language", "Sprache", "enum", "list:Language"),
      f("keywords", "Schlüsselwörter", "string"),
      f("externalUrl", "Externe URL", "string"),
      f("endUserContent", "Endbenutzerinhalt", "text"),
      f("analystContent", "Analysteninhalt", "text"),
      f("owner", "Besitzer", "user"),
      f("lastModified", "Zuletzt geändert", "date", "ro"),
  };
}

// Only the name is required. An empty "org" means the document applies to all customers, as the
// label tells the user, so empty must be kept apart from a missing choice.
std::vector<Field> auditDocumentFields() {
  return {
      f("displayName", "Dokument", "string", "req"),
      f("docKey", "Dokumentart", "string", "ro"),
      f("org", "Kunde (leer = gilt für alle)", "ref", "ref:Organisation"),
      f("responsible", "Zuständigkeit", "string", "ro"),
      f("validUntil", "Gültig bis (Wiedervorlage)", "date"),
      f("version", "Fassung", "int", "ro"),
      f("note", "Notiz", "text"),
  };
}

// The entries stand two to a line and count from left to right, so "description" is second in
// display order. "values" and "activities" are hidden but not read-only: generic forms leave them
// out, yet a client may still send them.
std::vector<Field> templateFields() {
  return {
      f("displayName", "Name", "string", "req"),        f("description", "Beschreibung", "text"),
      f("targetClass", "Klasse", "string", "req"),      f("values", "Werte", "json", "hidden"),
      f("activities", "Aktivitäten", "json", "hidden"), f("mp", "Management Pack", "string"),
  };
}

std::vector<Field> queueFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("targetClass", "Klasse", "string", "req"),
      f("criteria", "Kriterien", "json", "hidden"),
  };
}

// "CI" is a pseudo class: classByName gives null for it, and classMatches resolves it by kind. A
// "Printer" therefore fits as a member, an "Incident" does not.
std::vector<Field> groupFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("targetClass", "Klasse", "string", "req"),
      f("criteria", "Dynamische Mitglieder", "json", "hidden"),
      f("members", "Explizite Mitglieder", "refs", "ref:CI"),
  };
}

// "OfferingStatus" also serves the request offerings below, so a change to that selection list
// reaches both classes.
std::vector<Field> serviceOfferingFields() {
  return {
      f("displayName", "Titel", "string", "req"),
      f("description", "Übersicht", "text"),
      f("category", "Kategorie", "enum", "list:OfferingCategory"),
      f("status", "Angebotsstatus", "enum", "list:OfferingStatus"),
      f("knowledge", "Wissensartikel", "refs", "ref:KnowledgeArticle"),
  };
}

// The order of the options after the type has no effect, since f tests each one by itself. The
// template is required, while the service offering may stay empty.
std::vector<Field> requestOfferingFields() {
  return {
      f("displayName", "Titel", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("instructions", "Anweisungen", "text"),
      f("template", "Vorlage", "ref", "ref:Template", "req"),
      f("serviceOffering", "Dienstangebot", "ref", "ref:ServiceOffering"),
      f("prompts", "Benutzereingabeaufforderungen", "json", "hidden"),
      f("status", "Angebotsstatus", "enum", "list:OfferingStatus"),
  };
}

std::vector<Field> announcementFields() {
  return {
      f("displayName", "Titel", "string", "req"),
      f("body", "Text", "text"),
      f("priority", "Priorität", "enum", "list:AnnouncementPriority"),
      f("expiration", "Ablaufdatum", "date", "req"),
      f("org", "Nur für Kunde", "ref", "ref:Organisation"),
  };
}

// The warning is counted back from the target, as its label says: a target of 240 and a warning of
// 60 mean minute 180. "calendar" is required here, although addBusinessMinutes also accepts none
// and then adds plain minutes.
std::vector<Field> sloFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("queue", "Warteschlange", "ref", "ref:Queue", "req"),
      f("metric", "Metrik", "enum", "list:SLOMetric", "req"),
      f("targetMinutes", "Ziel (Minuten)", "int", "req"),
      f("warningMinutes", "Warnung (Minuten vor Ziel)", "int"),
      f("calendar", "Kalender", "ref", "ref:Calendar", "req"),
      f("enabled", "Aktiviert", "bool"),
  };
}

// The forms check each value by itself and skip empty ones. A start of 17:00 with an end of 08:00
// passes both field checks, and only checkCalendarHours rejects the pair. Empty times count as
// 08:00 and 17:00, and with "allDay" the walk uses neither times nor days. Day 7 entered here is
// Sunday, which BusinessHours keeps at index 0.
std::vector<Field> calendarFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("workdays", "Arbeitstage (1=Mo … 7=So)", "string", "form:weekdays"),
      f("start", "Arbeitsbeginn (HH:MM)", "string", "form:hhmm"),
      f("end", "Arbeitsende (HH:MM)", "string", "form:hhmm"),
      f("holidays", "Feiertage (JJJJ-MM-TT, eine Zeile je Tag)", "text", "form:dates"),
      f("allDay", "24×7", "bool"),
  };
}

// The recipients are spread over three flags and one address field that can be combined freely.
// Only "toAddresses" has a written form to check; "changedField" is free text as far as this list
// goes.
std::vector<Field> subscriptionFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("targetClass", "Klasse", "string", "req"),
      f("when", "Wann", "enum", "list:SubscriptionWhen", "req"),
      f("criteria", "Kriterien", "json", "hidden"),
      f("changedField", "Nur wenn sich diese Eigenschaft ändert", "string"),
      f("emailTemplate", "E-Mail-Vorlage", "ref", "ref:EmailTemplate", "req"),
      f("toAssigned", "An Zugewiesenen", "bool"),
      f("toAffected", "An betroffenen Benutzer", "bool"),
      f("toReviewers", "An Prüfer (Prüfaktivität)", "bool"),
      f("toAddresses", "An Adressen", "string", "form:emails"),
      f("enabled", "Aktiviert", "bool"),
  };
}

std::vector<Field> emailTemplateFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("targetClass", "Klasse", "string", "req"),
      f("subject", "Betreff", "string", "req"),
      f("body", "Nachricht", "text"),
  };
}

// The trigger part, from "targetClass" to "changedField", has the same keys, types and options as
// in subscriptionFields, and "when" uses the same selection list. The action differs:
// "applyTemplate" may stay empty, while a subscription must name its mail template.
std::vector<Field> workflowFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("targetClass", "Klasse", "string", "req"),
      f("when", "Wann", "enum", "list:SubscriptionWhen", "req"),
      f("criteria", "Kriterien", "json", "hidden"),
      f("changedField", "Nur wenn sich diese Eigenschaft ändert", "string"),
      f("applyTemplate", "Vorlage anwenden", "ref", "ref:Template"),
      f("enabled", "Aktiviert", "bool"),
  };
}

// "allOrgs" and "orgs" are independent fields; the list sets no rule between them, so both can be
// filled at once.
std::vector<Field> userRoleFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("profile", "Profil", "enum", "list:RoleProfile", "req"),
      f("allOrgs", "Alle Kunden", "bool"),
      f("orgs", "Kunden", "refs", "ref:Organisation"),
  };
}

// "type" is an enum and read-only, so its list gives the values to show and not a choice for the
// client. Each of the two last keys names the object that is acted on: "resolveAlert" closes the
// alert after the incident is resolved, "resolveIncident" works the other way round.
std::vector<Field> connectorFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("type", "Typ", "enum", "list:ConnectorType", "ro"),
      f("enabled", "Aktiviert", "bool"),
      f("rules", "Regeln", "json", "hidden"),
      f("lastRun", "Letzte Ausführung", "date", "ro"),
      f("resolveAlert", "Warnung schließen, wenn Vorfall gelöst wird", "bool"),
      f("resolveIncident", "Vorfall lösen, wenn Warnung geschlossen wird", "bool"),
  };
}

}  // namespace pelkar::registry

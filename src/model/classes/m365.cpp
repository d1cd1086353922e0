// Fields of the classes that mirror a customer's Microsoft 365 tenant, and of the service
// provider's own planning (maintenance plans, appointments).

#include "model/classes/fields.h"

namespace pelkar::registry {

// Only "displayName" and "org" are open to the generic forms; the other fields are read-only or
// hidden. In the other tenant classes of this file "org" is read-only too. "template" is a plain
// text about the site and, having no "ref:", does not point to a "Template" object.
std::vector<Field> sharePointSiteFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("siteId", "Site-ID", "string", "hidden"),
      f("siteUrl", "URL", "string", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation"),
      f("template", "Typ", "string", "ro"),
      f("groupName", "Microsoft-365-Gruppe", "string", "ro"),
      f("privacy", "Sichtbarkeit", "string", "ro"),
      f("storageUsedGB", "Belegt (GB)", "int", "ro"),
      f("storageQuotaGB", "Kontingent (GB)", "int", "ro"),
      f("fileCount", "Dateien", "int", "ro"),
      f("folderCount", "Ordner", "int", "ro"),
      f("externalSharing", "Externe Freigabe", "string", "ro"),
      f("owners", "Besitzer", "string", "ro"),
      f("access", "Zugriff (Gruppen/Benutzer)", "json", "hidden"),
      f("folders", "Ordnerstruktur", "json", "hidden"),
      f("rootPerms", "Berechtigungen der Bibliothek", "json", "hidden"),
      f("lastSync", "Letzter Abgleich", "date", "ro"),
      f("m365Removed", "Nicht mehr vorhanden", "bool", "ro"),
  };
}

// Only the name and the description can come from a client. "members" takes users alone, so
// devices in the group appear just as a number in "deviceCount".
std::vector<Field> entraGroupFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("groupKind", "Gruppentyp", "enum", "list:GroupKind", "ro"),
      f("mail", "E-Mail-Adresse", "string", "ro"),
      f("membershipRule", "Regel für dynamische Mitgliedschaft", "string", "ro"),
      f("members", "Mitglieder", "refs", "ref:User", "ro"),
      f("deviceCount", "Geräte als Mitglieder", "int", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("entraId", "Entra-Objekt-ID", "string", "ro"),
      f("m365Removed", "In Microsoft 365 gelöscht", "bool", "ro"),
  };
}

// "owner" has the type "user" and gets its target from f. "fullAccess" and "sendAs" have the type
// "refs", for which f has no default, so they must name "ref:User" themselves.
std::vector<Field> mailboxFields() {
  return {
      f("displayName", "Anzeigename", "string", "req"),
      f("address", "Primäre E-Mail-Adresse", "string", "ro"),
      f("mbxType", "Postfachtyp", "enum", "list:MailboxType", "ro"),
      f("owner", "Benutzer", "user", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("sizeMB", "Größe (MB)", "int", "ro"),
      f("items", "Elemente", "int", "ro"),
      f("forwarding", "Weiterleitung an", "string", "ro"),
      f("fullAccess", "Vollzugriff", "refs", "ref:User", "ro"),
      f("sendAs", "Senden als", "refs", "ref:User", "ro"),
      f("permExtra", "Weitere Berechtigte", "string", "ro"),
      f("exoId", "Exchange-Objekt-ID", "string", "ro"),
      f("m365Removed", "In Microsoft 365 gelöscht", "bool", "ro"),
  };
}

// "billedQty" and "salePrice" are open to clients, while the counts beside them are read-only, so
// the billed number can differ from "total" or "assigned". The price is a string without a form
// and stays text such as "12,50"; code that calculates with it has to parse it first.
std::vector<Field> licenseFields() {
  return {
      f("displayName", "Produkt", "string", "req"),
      f("skuPart", "Artikelname (SKU)", "string", "ro"),
      f("total", "Gekauft", "int", "ro"),
      f("assigned", "Zugewiesen", "int", "ro"),
      f("available", "Verfügbar", "int", "ro"),
      f("warning", "In Warnung (läuft ab)", "int", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("billedQty", "Abgerechnete Anzahl", "int"),
      f("salePrice", "Verkaufspreis je Lizenz/Monat (€ netto)", "string"),
      f("renewal", "Nächste Verlängerung", "date", "ro"),
      f("skuId", "SKU-ID", "string", "hidden"),
      f("m365Removed", "Nicht mehr vorhanden", "bool", "ro"),
  };
}

// Two fields carry the label "Zuweisungen": the read-only text "assignText" for display and the
// hidden JSON "assignments". Lookups go by key, so the equal labels do not collide, and generic
// forms leave out the hidden one.
std::vector<Field> intuneAppFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("publisher", "Herausgeber", "string", "ro"),
      f("appType", "App-Typ", "string", "ro"),
      f("version", "Version", "string", "ro"),
      f("packageId", "Paket-ID", "string", "ro"),
      f("assignText", "Zuweisungen", "string", "ro"),
      f("installed", "Installiert", "int", "ro"),
      f("failed", "Fehler", "int", "ro"),
      f("pending", "Ausstehend", "int", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("intuneId", "Intune-App-ID", "string", "ro"),
      f("assignments", "Zuweisungen", "json", "hidden"),
      f("m365Removed", "In Intune gelöscht", "bool", "ro"),
  };
}

// The "kind" listed here is a property of the single policy and has nothing to do with
// Class::kind, which is "ci" for the whole class. It is hidden, so "policyType" is the type that
// generic forms can show.
std::vector<Field> intunePolicyFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("policyType", "Richtlinientyp", "string", "ro"),
      f("platform", "Plattform", "string", "ro"),
      f("assignText", "Zuweisungen", "string", "ro"),
      f("success", "Erfolgreich", "int", "ro"),
      f("errors", "Fehler", "int", "ro"),
      f("pending", "Ausstehend", "int", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("intuneId", "Intune-Richtlinien-ID", "string", "ro"),
      f("kind", "Art", "string", "hidden"),
      f("settings", "Einstellungen", "json", "hidden"),
      f("assignments", "Zuweisungen", "json", "hidden"),
      f("modifiedAt", "Zuletzt geändert", "date", "ro"),
      f("m365Removed", "In Intune gelöscht", "bool", "ro"),
  };
}

// The table gives this class the kind "ci", so classMatches selects plans for "CI", and they fit
// as explicit members of a group. "lastTicket" and "templateKey" are plain strings, not
// references, so neither has a target class to follow.
std::vector<Field> maintenancePlanFields() {
  return {
      f("displayName", "Aufgabe", "string", "req"),
      f("org", "Kunde", "ref", "ref:Organisation", "req"),
      f("interval", "Intervall", "enum", "list:MaintenanceInterval", "req"),
      f("nextDue", "Nächste Fälligkeit", "date", "req"),
      f("active", "Aktiv", "bool"),
      f("assignedTo", "Zuständig", "user"),
      f("minutes", "Geplanter Aufwand (Min.)", "int"),
      f("checklist", "Checkliste (ein Punkt je Zeile)", "text"),
      f("why", "Warum (Nachweis/Norm)", "string"),
      f("lastCreated", "Zuletzt erzeugt", "date", "ro"),
      f("lastTicket", "Letztes Ticket", "string", "ro"),
      f("templateKey", "Vorlage", "string", "hidden"),
  };
}

// "WorkItem" is a pseudo class that classMatches resolves by kind, so an activity such as
// "ReviewActivity" fits as well as an "Incident". "org" and "status" are read-only and have to be
// set by the server. "notified" and "reminded" are dates instead of flags, so they can hold when
// the message went out.
std::vector<Field> appointmentFields() {
  return {
      f("displayName", "Betreff", "string", "req"),
      f("workItem", "Ticket", "ref", "ref:WorkItem", "req"),
      f("technician", "Techniker", "user", "req"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("start", "Beginn", "date", "req"),
      f("end", "Ende", "date", "req"),
      f("kind", "Art", "enum", "list:AppointmentKind"),
      f("status", "Status", "enum", "list:AppointmentStatus", "ro"),
      f("location", "Ort", "string"),
      f("notes", "Notizen für den Techniker", "text"),
      f("notified", "Kunde benachrichtigt", "date", "ro"),
      f("reminded", "Erinnerung gesendet", "date", "ro"),
  };
}

}  // namespace pelkar::registry

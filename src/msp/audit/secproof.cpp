/*
 * Builds the security proof in two steps: makeFacts copies what one proof shows out of a read
 * transaction, and secProofPDF turns those facts into pages. Both steps pick the form alike: a
 * requirement id wins over a node, and with neither the customer's overall proof is made. Errors
 * travel as text through SecProofFacts and SecProof until answerProof turns them into a 404. The
 * two HTTP handlers differ in where the customer id comes from and in the visibility test they
 * pass down. buildSecProofTables has to run before the first proof, because the area, concept and
 * explanation tables are empty until then.
 */
#include "msp/audit/secproof.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "compliance/documents.h"
#include "compliance/frameworks.h"
#include "hilfe/guides.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "msp/audit/notes.h"
#include "render/download.h"
#include "render/pdf.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/read_slices.h"
#include "store/store.h"

namespace pelkar {
namespace {

// These texts reach the client as the 404 message. makeFacts reports the missing customer; the
// other three are set in secProofPDF once the facts show that the requested form cannot be made.
constexpr std::string_view kSpNoCustomer = "Kunde nicht gefunden";
constexpr std::string_view kNoRequirement = "Anforderung nicht gefunden";
constexpr std::string_view kChooseCustomer = "Bitte einen Kunden wählen";
constexpr std::string_view kNoProof = "Für diesen Bereich gibt es keinen Nachweis";

// The maps use std::less<> so that they can be searched with a string_view without building a
// std::string first.
struct SpTables {
  std::vector<std::string> nodes;
  // A node may be missing here, as "sec.incidents" and "sec.backup" are; its proof then consists
  // of guides alone.
  std::map<std::string, std::vector<std::string>, std::less<>> nodeAreas;
  std::map<std::string, std::vector<std::string>, std::less<>> areaDocs;
  std::map<std::string, std::string, std::less<>> why;
};

// One function-local static shared by the builder and the four accessors, so references into it
// stay valid while the program runs.
SpTables& spTables() {
  static SpTables t;
  return t;
}

// An unknown severity gives an empty string, which leaves the value after "Schweregrad:" blank and
// does not stop the proof.
std::string severityDE(std::string_view s) {
  if (s == "high") return "hoch";
  if (s == "medium") return "mittel";
  if (s == "low") return "niedrig";
  return {};
}

std::string joined(const std::vector<std::string>& v) {
  return join(v, ", ");
}

// Returns the coloured status and fills `detail` in the same call. The order of the tests decides
// which status wins: not applicable comes before a missing licence, that before not checked, and
// only then do OK and Partial count. A state with OK, Known and a non-empty Lic therefore shows
// "Lizenz fehlt", not "aktiv".
pdfCell variantStatus(const blState& s, std::string& detail) {
  detail = s.Detail;
  // A manual confirmation is appended to the detail, so the reader can tell it from a checked
  // value: Detail "an" and Manual "ja" give "an · manuell ja". A missing licence on the next line
  // replaces the whole text, including the manual part.
  if (!s.Manual.empty()) detail = std::string(trimSpace(s.Detail + " · manuell " + s.Manual));
  if (!s.Lic.empty()) detail = "benötigt " + s.Lic;
  if (s.NA) return {"nicht zutreffend", pdfGray, true};
  if (!s.Lic.empty()) return {"Lizenz fehlt", pdfGray, true};
  if (!s.Known) return {"nicht geprüft", pdfGray, true};
  // Partial beats OK: a state with both set falls through to "teilweise aktiv", since only a full
  // match may be shown green and pdfConfirm vouches for the points marked "aktiv".
  if (s.OK && !s.Partial) return {"aktiv", pdfGreen, true};
  if (s.Partial) return {"teilweise aktiv", pdfAmber, true};
  return {"nicht aktiv", pdfRed, true};
}

// The status of one guide at one customer from the posture the tenant sync wrote.
void postureCells(const Json& posture, std::string_view key, pdfCell& status, pdfCell& detail) {
  // Both cells are set before the first return, so a customer without a posture, or without this
  // key in it, reads "nicht geprüft" with an empty detail.
  detail = pdfCell{{}, pdfGray};
  status = pdfCell{"nicht geprüft", pdfGray, true};
  if (!posture.is_object()) return;
  auto e = posture.find(key);
  if (e == posture.end()) return;
  if (e->is_object()) {
    if (auto d = e->find("detail"); d != e->end() && d->is_string()) {
      detail.Text = d->get<std::string>();
    }
  }
  // Stays null for an entry that is no object or has no "ok". Such an entry exists but says
  // nothing definite, so it becomes "unbekannt" in amber, unlike a missing entry, which stays
  // grey.
  const Json* ok = nullptr;
  if (e->is_object()) {
    if (auto o = e->find("ok"); o != e->end()) ok = &*o;
  }
  if (ok && ok->is_boolean()) {
    status =
        ok->get<bool>() ? pdfCell{"aktiv", pdfGreen, true} : pdfCell{"nicht aktiv", pdfRed, true};
  } else {
    status = pdfCell{"unbekannt", pdfAmber, true};
  }
}

// The areas in the order of their first appearance in the catalogue.
std::vector<std::string> catalogAreas() {
  // The linear search keeps catalogue order, which a set would lose; areas that come A, B, A in
  // the catalogue give A, B.
  std::vector<std::string> out;
  for (const BaselineReq& r : baselineCatalog()) {
    if (std::find(out.begin(), out.end(), r.Area) == out.end()) out.push_back(r.Area);
  }
  return out;
}

// Prints the short form of each requirement in one area. The area is compared as exact text, so a
// name that differs from the catalogue's in a single character prints nothing.
void areaRequirements(const VariantStates* states, pdfDoc& d, std::string_view area) {
  for (const BaselineReq& r : baselineCatalog()) {
    if (r.Area != area) continue;
    // Asked for before the title is drawn, so that a page change made here falls ahead of the
    // title and not between it and its table.
    d.ensure(60);
    d.para(r.Title, 9.5, true, pdfBlue);
    d.y -= 5;
    blReqSection(states, d, r, false);
  }
}

// Both fields are empty when the stored record lacks them or holds something other than a string;
// an empty parent ends the walk in nodeGuides.
struct NavEntry {
  std::string name;
  std::string parent;
};

// The stored tree by id; the first record of an id counts.
std::map<std::string, NavEntry, std::less<>> navTree(const Json& nav) {
  std::map<std::string, NavEntry, std::less<>> out;
  if (!nav.is_array()) return out;
  auto text = [](const Json& rec, std::string_view k) {
    const Json* v = findKeyFold(rec, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  for (const Json& rec : nav) {
    if (!rec.is_object()) continue;
    const Json* id = findKeyFold(rec, "id");
    if (!id || !id->is_string()) continue;
    // emplace leaves an existing entry alone, which is what makes the first record of a repeated
    // id count.
    out.emplace(id->get<std::string>(), NavEntry{text(rec, "name"), text(rec, "parent")});
  }
  return out;
}

// The guides of the node or of its nearest ancestor that has some; an id seen before ends
// the walk like one outside the tree, so a loop in damaged "parent" links cannot hang it.
const std::vector<Guide>* nodeGuides(const std::map<std::string, NavEntry, std::less<>>& tree,
                                     std::string_view node) {
  // insert().second is false for an id already visited. With parents a → b → a the walk looks at
  // a, then b, and stops at the second a.
  std::set<std::string, std::less<>> seen;
  std::string id(node);
  while (!id.empty() && seen.insert(id).second) {
    // The catalogue is asked before the tree, so a node that has guides of its own is served even
    // if the stored tree does not contain it. The result points into the catalogue and is not
    // owned by the caller.
    if (auto it = guideCatalog().find(id); it != guideCatalog().end()) return &it->second;
    auto n = tree.find(id);
    if (n == tree.end()) break;
    id = n->second.parent;
  }
  return nullptr;
}

// Gives the part of a document title that names the customer, or nothing for a proof without one,
// so callers can append it without a test.
std::string nameSuffix(std::string_view orgName) {
  return orgName.empty() ? std::string() : " – " + std::string(orgName);
}

}  // namespace

// Assigns whole tables, so a second run would replace them with equal content. It must not overlap
// with a reader, because the accessors hand out references and nothing here is locked.
void buildSecProofTables() {
  SpTables& t = spTables();
  // The ids must match those used as keys in nodeAreas below and in the guide catalogue; a node
  // found in neither place ends in the kNoProof error.
  t.nodes = {"sec.identity",  "sec.protection", "sec.email",   "sec.media",
             "sec.incidents", "sec.retention",  "sec.archive", "sec.backup"};
  // The area names have to equal BaselineReq::Area exactly. secProofPDF prints a heading for each
  // area listed here, and with a misspelt name no requirements would follow it. Two nodes may
  // share an area, as "sec.protection" and "sec.media" do.
  t.nodeAreas = {{"sec.identity", {"Identität & Zugriff"}},
                 {"sec.protection", {"Endgeräte"}},
                 {"sec.email", {"E-Mail"}},
                 {"sec.media", {"Endgeräte"}},
                 {"sec.retention", {"Protokollierung"}},
                 {"sec.archive", {"Protokollierung"}}};
  // The values are keys for auditDocByKey; a key it does not find is left out of the concept line.
  // "SharePoint/OneDrive" belongs to no node above, so its concepts show up only in the overall
  // and requirement forms.
  t.areaDocs = {{"Endgeräte", {"endgeraete", "malware", "haertung"}},
                {"Identität & Zugriff", {"authentisierung", "berechtigung"}},
                {"E-Mail", {"uebertragung", "malware", "loeschung"}},
                {"Protokollierung", {"protokollkonzept"}},
                {"SharePoint/OneDrive", {"dlp", "uebertragung"}}};
  // Looked up by Guide::Key. A guide without an entry here is still printed, just without its
  // "Worum geht es?" paragraph.
  t.why = {
      {"users",
       "Grundlage aller Prüfungen: Benutzerkonten, letzte Anmeldung und Lizenzen werden aus "
       "Microsoft Entra ID gelesen, um verwaiste Konten und falsch vergebene Rechte zu finden."},
      {"mfaRegistered",
       "Ein gestohlenes Kennwort allein genügt Angreifern nicht mehr; nach Angaben von Microsoft "
       "verhindert die Anmeldung mit zweitem Faktor über 99 % der Kontoübernahmen."},
      {"caMfa",
       "Die Registrierung allein schützt noch nicht: erst die Richtlinie für bedingten Zugriff "
       "verlangt den zweiten Faktor bei jeder Anmeldung, auch von unbekannten Geräten und Orten."},
      {"caLegacy",
       "Veraltete Anmeldeverfahren (POP, IMAP, SMTP-Authentifizierung, alte Office-Versionen) "
       "kennen keinen zweiten Faktor und sind das häufigste Einfallstor für Kennwortangriffe."},
      {"mailboxes",
       "Postfachberechtigungen und Weiterleitungen werden regelmäßig geprüft, damit niemand "
       "unbemerkt fremde E-Mails liest oder Daten nach außen schickt."},
      {"intuneDevices",
       "Nur zentral verwaltete Geräte lassen sich absichern, aktualisieren und bei Verlust sperren "
       "oder löschen."},
      {"compliancePolicy",
       "Die Konformitätsrichtlinie legt fest, was ein sicheres Gerät ist (Verschlüsselung, "
       "Virenschutz, Firewall, aktuelles System); unsichere Geräte erhalten keinen Zugriff auf "
       "Firmendaten."},
      {"deviceCompliance",
       "Zeigt, ob alle Geräte die Vorgaben wirklich erfüllen; Abweichungen werden behoben, bevor "
       "sie zum Risiko werden."},
      {"printerScript",
       "Drucker und Druckerzuordnungen werden automatisch erfasst, als Grundlage für "
       "Dokumentation und Fehlersuche."},
      {"entraDevices",
       "Private Geräte, die auf Firmendaten zugreifen, werden erkannt; das ist die Voraussetzung "
       "für Regeln zur privaten Nutzung (BYOD)."},
      {"signInLogs",
       "Die Anmeldeprotokolle zeigen, mit welchen Geräten und Apps auf Firmendaten zugegriffen "
       "wird."},
      {"appProtection",
       "Auf privaten Smartphones werden nur die Firmen-Apps geschützt (PIN, Verschlüsselung, kein "
       "Kopieren in private Apps); private Daten bleiben unberührt."},
      {"updateRing",
       "Sicherheitsupdates werden gesteuert und mit Fristen installiert; die meisten erfolgreichen "
       "Angriffe nutzen lange bekannte Lücken, die nie geschlossen wurden."},
      {"sharepoint",
       "SharePoint-Websites und ihre Besitzer werden erfasst, um Datenablagen und "
       "Verantwortlichkeiten nachzuweisen."},
      {"spPermissions",
       "Ordnerberechtigungen und Freigaben werden ausgewertet, damit vertrauliche Daten nicht "
       "versehentlich zu weit oder nach außen geteilt sind."},
      {"licenses",
       "Die Lizenzen entscheiden, welche Sicherheitsfunktionen verfügbar sind (etwa bedingter "
       "Zugriff, Defender), und werden mit Bedarf und Kosten abgeglichen."},
      {"defenderXdr",
       "Warnungen und Vorfälle aus Microsoft Defender werden zentral gesammelt und bearbeitet, "
       "damit Angriffe früh erkannt und gestoppt werden."},
      {"removablePolicy",
       "USB-Sticks und externe Festplatten sind ein häufiger Weg für Schadsoftware und "
       "Datenabfluss; nur freigegebene Geräte sind erlaubt."},
      {"avPolicy",
       "Virenschutz mit Echtzeit- und Cloudschutz, der auch unerwünschte Programme erkennt und "
       "gegen Abschalten geschützt ist."},
      {"defenderActive",
       "Prüft, dass der Virenschutz auf jedem Gerät wirklich läuft und aktuelle Signaturen hat."},
      {"firewallPolicy",
       "Die Firewall blockiert unerwünschte eingehende Verbindungen; das ist vor allem in fremden "
       "Netzen wichtig (Hotel, Kunde, Homeoffice)."},
      {"bitlockerPolicy",
       "Nach Verlust oder Diebstahl lassen sich die Daten des Geräts ohne Anmeldung nicht lesen; "
       "die Wiederherstellungsschlüssel liegen sicher in Entra ID."},
      {"lapsPolicy",
       "Jedes Gerät erhält ein eigenes, automatisch wechselndes Kennwort für das lokale "
       "Administratorkonto, sodass ein erbeutetes Kennwort nicht alle Geräte öffnet."},
      {"dkim",
       "SPF, DKIM und DMARC belegen, dass E-Mails wirklich von der Domain des Kunden stammen, und "
       "erschweren das Fälschen der Absenderadresse."},
      {"safeLinks",
       "Links in E-Mails und Teams werden beim Anklicken geprüft, auch wenn eine Webseite erst "
       "nach dem Versand der E-Mail gefährlich wird."},
      {"safeAttach",
       "Anhänge werden vor der Zustellung in einer geschützten Umgebung geöffnet und auf "
       "Schadsoftware geprüft."},
      {"antiPhish",
       "Erkennt E-Mails, die sich als Geschäftsleitung, Kollegen oder bekannte Partner ausgeben "
       "(CEO-Betrug)."},
      {"retention",
       "Aufbewahrungsrichtlinien sorgen dafür, dass E-Mails und Dateien die gesetzlichen Fristen "
       "einhalten, und verhindern vorzeitiges Löschen."},
      {"archive", "Das Archiv entlastet die Postfächer und hält ältere E-Mails durchsuchbar."},
      {"autoExpand",
       "Das Archiv wächst bei Bedarf automatisch (bis 1,5 TB), damit nichts verloren geht."},
      {"litigationHold",
       "Die Aufbewahrung für Rechtsstreitigkeiten verhindert, dass E-Mails endgültig gelöscht "
       "werden; das zählt bei Rechtsstreitigkeiten und Prüfungen."},
      {"backupConnector",
       "Die tägliche Sicherung bei einem unabhängigen Anbieter schützt vor Löschen, "
       "Verschlüsselung "
       "durch Erpressungssoftware und Bedienfehlern."},
  };
}

// This and the next three accessors return references to the shared tables. Before the start-up
// step they are empty, so lookups simply find nothing and report no error.
const std::vector<std::string>& secProofNodes() {
  return spTables().nodes;
}
const std::map<std::string, std::vector<std::string>, std::less<>>& nodeBaselineArea() {
  return spTables().nodeAreas;
}
const std::map<std::string, std::vector<std::string>, std::less<>>& baselineAreaDocs() {
  return spTables().areaDocs;
}
const std::map<std::string, std::string, std::less<>>& guideWhy() {
  return spTables().why;
}

// A zero time means that no sync has been recorded. The resulting text goes into both the header
// and the confirmation.
std::string lastSync(const Obj& org) {
  const Time t = org.T("m365LastSync");
  return t.isZero() ? std::string("noch kein Abgleich") : localMinuteDE(t);
}

// The customer line is added only when there is a name, so a proof over several customers starts
// with the provider's line. `syncText` is printed as given; proofs without a customer pass "–".
void secHeader(pdfDoc& d, std::string_view title, std::string_view company,
               std::string_view orgName, std::string_view syncText, std::string_view author,
               const Time& now) {
  std::string meta;
  if (!orgName.empty()) meta = "Kunde: " + std::string(orgName) + "\n";
  meta += fmt::format(
      "IT-Dienstleister: {}\nStand: {} · letzter Abgleich mit Microsoft 365: {} · erstellt von {}",
      company, localDateDE(now), syncText, author);
  pdfHeader(d, title, meta);
}

// Shared by all forms that print requirements. The detailed version adds the description, the
// references, the click paths and licences inside the table, and the effects on users after it;
// the short one prints just the table.
void blReqSection(const VariantStates* states, pdfDoc& d, const BaselineReq& req, bool detailed) {
  if (detailed) {
    d.para(req.Desc, 9.5, false, pdfBlack);
    // Collects one entry for each framework the requirement maps to: a framework named F with
    // controls 1.1 and 1.2 gives "F 1.1, 1.2". Empty mappings are skipped so that no bare
    // framework name appears.
    std::vector<std::string> refs;
    for (const Framework& f : frameworks()) {
      auto m = req.Maps.find(f.ID);
      if (m != req.Maps.end() && !m->second.empty())
        refs.push_back(f.Name + " " + joined(m->second));
    }
    // The "tom" mapping is read by its own key after the loop, which puts it last and under the
    // fixed label "TOM".
    if (auto tom = req.Maps.find("tom"); tom != req.Maps.end() && !tom->second.empty()) {
      refs.push_back("TOM " + joined(tom->second));
    }
    d.para(fmt::format("Schweregrad: {} · Stufe {} · Bezug: {}", severityDE(req.Sev),
                       blLevel(req.ID), join(refs, " · ")),
           8, false, pdfGray);
    d.y -= 7;
  }
  std::vector<std::vector<pdfCell>> rows;
  for (const BaselineVariant& v : req.Variants) {
    std::string setting = v.Title;
    if (detailed) {
      if (!v.Path.empty()) setting += "\nKlickpfad: " + v.Path;
      if (!v.License.empty()) setting += "\nLizenz: " + v.License;
    }
    pdfCell status{"–", pdfGray, true};
    std::string detail;
    // A null `states` and a missing variant are different cases: without a customer the dash
    // stays, while a variant absent from a customer's map is judged as a default blState.
    if (states) {
      auto st = states->find(v.ID);
      // variantStatus also writes `detail`, so this call has to come before the row is put
      // together.
      status = variantStatus(st == states->end() ? blState{} : st->second, detail);
    }
    rows.push_back(
        {pdfCell{v.Platform, {}, true}, pdfCell{setting}, status, pdfCell{detail, pdfGray}});
  }
  d.table({{"Plattform", 1.3}, {"Einstellung", 4.6}, {"Status", 1.3}, {"Details", 2.8}}, rows, 8);
  if (detailed) {
    std::vector<std::string> impacts;
    for (const BaselineVariant& v : req.Variants) {
      if (!v.Impact.empty()) impacts.push_back(v.Platform + ": " + v.Impact);
    }
    // The heading is printed only if at least one variant has an impact text; otherwise it would
    // stand above an empty list.
    if (!impacts.empty()) {
      d.para("Was die Benutzer davon merken:", 9, true, pdfBlack);
      pdfBullets(d, impacts, 9);
    }
  }
}

// Prints one line naming the audit documents that belong to the area, and nothing if the area has
// no entry or none of its keys leads to a document.
void areaConcept(pdfDoc& d, std::string_view area) {
  auto docs = baselineAreaDocs().find(area);
  if (docs == baselineAreaDocs().end()) return;
  std::vector<std::string> titles;
  for (const std::string& key : docs->second) {
    if (const AuditDoc* doc = auditDocByKey(key)) titles.push_back("„" + doc->Title + "“");
  }
  if (titles.empty()) return;
  d.para("Zugehörige Konzepte im Audit-Paket (Ordner dokumente): " + joined(titles), 8, false,
         pdfGray);
  d.y -= 3;
}

// The statement is limited to the points marked "aktiv" and to the sync time passed in, so the
// statuses printed above it must come from the same facts. Without a customer name the wording
// falls back to "des Kunden".
void pdfConfirm(pdfDoc& d, std::string_view company, std::string_view orgName,
                std::string_view syncText) {
  // Room is requested before the heading, so that a page change made here does not part the
  // heading from the statement below it.
  d.ensure(150);
  d.heading("Bestätigung", 12);
  const std::string whose =
      orgName.empty() ? std::string("des Kunden") : "von " + std::string(orgName);
  d.box(
      {},
      fmt::format(
          "{} bestätigt, dass die oben als „aktiv“ gekennzeichneten Einstellungen zum Stand des "
          "letzten Abgleichs ({}) im Microsoft-365-Mandanten {} eingerichtet sind. Der Stand "
          "wird automatisch über die Microsoft-Graph-Schnittstelle bzw. Exchange Online "
          "ermittelt; Punkte, die sich über die Schnittstelle nicht prüfen lassen, werden von "
          "Hand bestätigt und sind als solche gekennzeichnet. Als „nicht aktiv“ oder „teilweise "
          "aktiv“ gekennzeichnete Punkte sind offen und werden im Rahmen der Sicherheits-Baseline "
          "mit dem Kunden abgestimmt.",
          company, syncText, whose),
      9, pdfBlueLight, pdfBlue, pdfBlack);
  d.signature({"Ort, Datum, Unterschrift IT-Dienstleister (" + std::string(company) + ")",
               "Ort, Datum, Kenntnisnahme Kunde"});
}

// Owns copies of what it shows, apart from `guides`, which points into the static catalogue. That
// lets the transaction end before the layout begins. Which fields are filled depends on the form,
// so secProofPDF checks `error`, `reqID` and `node` before it reads the rest.
struct SecProofFacts {
  std::string error;  // set alone when the proof cannot be made
  std::string node;
  std::string reqID;
  std::string company;
  Time now;
  bool hasOrg = false;
  std::string orgName;
  // The dash stays for a proof without a customer, where no single sync time applies.
  std::string sync = "–";
  VariantStates states;  // of the customer, by variant id
  // The overall form's score.
  int64_t pct = 0;
  std::map<std::string, int64_t, std::less<>> counts;
  // The node form: its name, its guides (of the static catalogue) and the customers shown,
  // each with no more of its object than the posture the guides' cells read.
  std::string nodeName;
  // Null when neither the node nor an ancestor has guides; `customers` then stays empty too.
  const std::vector<Guide>* guides = nullptr;
  struct Customer {
    std::string name;
    Json posture;  // the entries the guides read; null without any
  };
  std::vector<Customer> customers;
  // Tells secProof that the customers still have to be read. It is set only when guides were
  // found, which addCustomers relies on when it dereferences `guides`.
  bool everyCustomer = false;  // a node form over every customer the caller sees
};

namespace {

// Leaves all other fields at their defaults. secProofPDF must therefore look at `error` first, or
// the empty ids would lead it into the overall form.
std::shared_ptr<SecProofFacts> failed(std::string_view error) {
  auto f = std::make_shared<SecProofFacts>();
  f->error = error;
  return f;
}

// The entries of the customer's posture that the guides read, as postureCells finds them
// (null when the customer has none).
Json postureOf(const Obj& org, const std::vector<Guide>& guides) {
  // Null and an object without the wanted keys lead to the same "nicht geprüft" cells. Copying
  // only the guides' entries keeps the facts small when there are many customers.
  auto p = org.P.find("posture");
  if (p == org.P.end() || !p->second.is_object()) return nullptr;
  Json part = Json::object();
  for (const Guide& g : guides) {
    if (auto e = p->second.find(g.Key); e != p->second.end()) part[g.Key] = *e;
  }
  return part;
}

}  // namespace

namespace {

// The node form's customers: each connected customer the caller sees, with its posture, in
// Live order (sorted by name once the lock is released).
void addCustomers(const SlicedReads& reads, SecProofFacts& f, const OrgVisible& visible) {
  std::vector<SecProofFacts::Customer> found;
  // The returned indices are used as positions in `found`, so the callback has to push exactly one
  // entry when it returns true and none when it returns false. If `found` holds C, A, B and the
  // order is 1, 2, 0, the customers become A, B, C.
  const std::vector<size_t> order = reads.live("Organisation", [&](const Tx&, const Obj& o) {
    // A customer without a tenant id is not connected and is left out before its posture is
    // copied.
    if (o.S("tenantId").empty() || !visible(o.ID)) return false;
    found.push_back({o.S("displayName"), postureOf(o, *f.guides)});
    return true;
  });
  f.customers.reserve(order.size());
  for (size_t i : order) f.customers.push_back(std::move(found[i]));
}

// The facts; a node form over every customer stops before the customers unless
// `customersToo`, and says so in `everyCustomer`.
std::shared_ptr<SecProofFacts> makeFacts(const Tx& tx, std::string_view orgID,
                                         std::string_view node, std::string_view reqID,
                                         const OrgVisible& visible, bool customersToo) {
  // Runs inside the caller's transaction and picks the form by early returns: requirement,
  // overall, then node. Each return leaves the fields of the other forms at their defaults.
  auto f = std::make_shared<SecProofFacts>();
  f->node = node;
  f->reqID = reqID;
  f->company = companyName(tx);
  f->now = tx.now();
  const Obj* org = nullptr;
  if (!orgID.empty()) {
    org = tx.Get(orgID);
    // An unknown id, an object of another class and a customer the caller may not see give the
    // same message, so the answer does not tell which of them it was.
    if (!org || org->Class != "Organisation" || !visible(orgID)) return failed(kSpNoCustomer);
    f->hasOrg = true;
    f->orgName = org->S("displayName");
    f->sync = lastSync(*org);
    // blGet needs the transaction, so the states are fetched now even though they are printed much
    // later. With a requirement id only that requirement's variants are read; the other forms read
    // the whole catalogue.
    for (const BaselineReq& r : baselineCatalog()) {
      if (!reqID.empty() && r.ID != reqID) continue;
      for (const BaselineVariant& v : r.Variants) {
        f->states.insert_or_assign(v.ID, blGet(tx, *org, v.ID));
      }
    }
  }
  // An id that is not in the catalogue is not reported here; secProofPDF searches again and sets
  // the error.
  if (!reqID.empty()) return f;
  if (node.empty()) {
    // Without a customer there is nothing to score. The facts go back without an error, and
    // secProofPDF answers with kChooseCustomer.
    if (!org) return f;
    const Json score = baselineScore(tx, *org);
    if (auto c = score.find("counts"); c != score.end() && c->is_object()) {
      for (const auto& [k, v] : c->items()) {
        // Counts that are not numbers are dropped and later read as 0.
        if (v.is_number()) f->counts[k] = v.get<int64_t>();
      }
    }
    // contains() has to come first: `score` is const, and operator[] on a const JSON object must
    // not be used with a missing key.
    f->pct = score.contains("pct") && score["pct"].is_number() ? score["pct"].get<int64_t>() : 0;
    return f;
  }
  const auto tree = navTree(tx.D().Nav);
  f->guides = nodeGuides(tree, node);
  // The id serves as the name until the tree supplies a better one, so a node outside the tree
  // still gets a title and a file name.
  f->nodeName = node;
  if (auto n = tree.find(node); n != tree.end()) f->nodeName = n->second.name;
  if (!f->guides) return f;
  // A customer named in the request is listed even without a tenant id; the connected-only filter
  // applies just to the form over all customers.
  if (org) {
    f->customers.push_back({f->orgName, postureOf(*org, *f->guides)});
    return f;
  }
  f->everyCustomer = true;
  if (customersToo) addCustomers(SlicedReads(tx), *f, visible);
  return f;
}

}  // namespace

// Passes true for `customersToo`, because the caller already holds the transaction and expects
// complete facts from this one call.
std::shared_ptr<const SecProofFacts> secProofFacts(const Tx& tx, std::string_view orgID,
                                                   std::string_view node, std::string_view reqID,
                                                   const OrgVisible& visible) {
  return makeFacts(tx, orgID, node, reqID, visible, true);
}

// Depends on the facts and the static tables, not on the store. On failure only `error` is set,
// and `bytes` and `name` stay empty.
SecProof secProofPDF(const SecProofFacts& f, std::string_view author) {
  SecProof out;
  if (!f.error.empty()) {
    out.error = f.error;
    return out;
  }
  const std::string& company = f.company;
  const std::string& orgName = f.orgName;
  const std::string& sync = f.sync;
  // Null without a customer, which makes blReqSection print dashes in place of statuses.
  const VariantStates* states = f.hasOrg ? &f.states : nullptr;
  const std::string suffix = nameSuffix(orgName);

  // Comes first, so a request that carries both a requirement and a node gets the requirement
  // form. It works without a customer as well.
  if (!f.reqID.empty()) {
    const BaselineReq* req = nullptr;
    for (const BaselineReq& r : baselineCatalog()) {
      if (r.ID == f.reqID) {
        req = &r;
        break;
      }
    }
    if (!req) {
      out.error = kNoRequirement;
      return out;
    }
    pdfDoc d(company + " – Sicherheitsnachweis: " + req->Title + suffix);
    d.newPage();
    secHeader(d, "Sicherheitsnachweis: " + req->Title, company, orgName, sync, author, f.now);
    d.heading(req->Area, 12);
    areaConcept(d, req->Area);
    blReqSection(states, d, *req, true);
    pdfConfirm(d, company, orgName, sync);
    out.name = "Sicherheitsnachweis-" + safeFile(req->Title);
    if (!orgName.empty()) out.name += "-" + safeFile(orgName);
    out.bytes = d.bytes("Sicherheitsnachweis " + req->Title);
    return out;
  }

  if (f.node.empty()) {
    if (!f.hasOrg) {
      out.error = kChooseCustomer;
      return out;
    }
    pdfDoc d(company + " – Sicherheitsnachweis" + suffix);
    d.newPage();
    secHeader(d, "Sicherheitsnachweis (Sicherheits-Baseline)", company, orgName, sync, author,
              f.now);
    // A count missing from the score reads as 0, so the summary line keeps its full set of
    // figures.
    auto count = [&](const char* k) -> int64_t {
      auto c = f.counts.find(k);
      return c == f.counts.end() ? 0 : c->second;
    };
    d.para(fmt::format("Sicherheitswert: {} % · Einstellungen aktiv: {} · teilweise: {} · nicht "
                       "aktiv: {} · noch nicht geprüft: {} · Lizenz fehlt: {} · nicht zutreffend: "
                       "{}",
                       f.pct, count("ok"), count("partial"), count("missing"), count("open"),
                       count("lic"), count("na")),
           10, true, pdfBlack);
    d.para(
        "Die Sicherheits-Baseline vereint die Empfehlungen von CIS Microsoft 365, den "
        "Sicherheitsbaselines von Microsoft und dem BSI IT-Grundschutz. Für jede Anforderung zeigt "
        "sie, welche Einstellung je Plattform gilt und ob sie beim Kunden aktiv ist. "
        "Einzelnachweise je Anforderung mit Erläuterung und Klickpfad gibt es als eigene PDFs.",
        8.5, false, pdfGray);
    for (const std::string& area : catalogAreas()) {
      d.heading(area, 12);
      areaConcept(d, area);
      areaRequirements(states, d, area);
    }
    pdfConfirm(d, company, orgName, sync);
    out.name = "Sicherheitsnachweis-" + safeFile(orgName);
    out.bytes = d.bytes("Sicherheitsnachweis " + orgName);
    return out;
  }

  const std::string& name = f.nodeName;
  auto areas = nodeBaselineArea().find(f.node);
  // Either source is enough for a proof; the error is for a node with neither guides nor baseline
  // areas.
  if (!f.guides && areas == nodeBaselineArea().end()) {
    out.error = kNoProof;
    return out;
  }
  pdfDoc d(company + " – Sicherheitsnachweis: " + name + suffix);
  d.newPage();
  secHeader(d, "Sicherheitsnachweis: " + name, company, orgName, sync, author, f.now);

  // The facts are const, so pointers are sorted and not the customers themselves. The order is by
  // bytes, which puts "Zeta" before "alpha"; the stable sort keeps customers with equal names in
  // the order they were read.
  std::vector<const SecProofFacts::Customer*> customers;
  customers.reserve(f.customers.size());
  for (const SecProofFacts::Customer& c : f.customers) customers.push_back(&c);
  std::stable_sort(customers.begin(), customers.end(),
                   [](const SecProofFacts::Customer* a, const SecProofFacts::Customer* b) {
                     return a->name < b->name;
                   });
  if (f.guides) {
    std::set<std::string, std::less<>> printed;
    for (const Guide& g : *f.guides) {
      // Guides are told apart by title: for titles X, Y, X the third is skipped, and the first X
      // supplies the text and the posture key.
      if (!printed.insert(g.Title).second) continue;
      d.heading(g.Title, 12);
      if (auto why = guideWhy().find(g.Key); why != guideWhy().end()) {
        d.para("Worum geht es? " + why->second, 9.5, false, pdfBlack);
        d.y -= 2;
      }
      d.para("Einstellung: " + g.What, 9, false, pdfBlack);
      d.para("Klickpfad: " + g.Path, 8.5, false, pdfGray);
      if (!g.License.empty()) d.para("Lizenz: " + g.License, 8.5, false, pdfGray);
      // With no customers to list, the guide's explanation stands alone, without an empty table
      // under it.
      if (customers.empty()) continue;
      d.y -= 2;
      std::vector<std::vector<pdfCell>> rows;
      for (const SecProofFacts::Customer* c : customers) {
        pdfCell status, detail;
        postureCells(c->posture, g.Key, status, detail);
        rows.push_back({pdfCell{c->name, {}, true}, status, detail});
      }
      d.table({{"Kunde", 2.4}, {"Status", 1.4}, {"Details", 6}}, rows, 8.5);
    }
  }
  // The baseline part shows the states of one customer, so the form over several customers ends
  // after the guides.
  if (f.hasOrg && areas != nodeBaselineArea().end()) {
    for (const std::string& area : areas->second) {
      d.heading("Sicherheits-Baseline: " + area, 12);
      areaConcept(d, area);
      areaRequirements(states, d, area);
    }
  }
  pdfConfirm(d, company, orgName, sync);
  out.name = "Sicherheitsnachweis-" + safeFile(name);
  if (!orgName.empty()) out.name += "-" + safeFile(orgName);
  out.bytes = d.bytes("Sicherheitsnachweis " + name);
  return out;
}

SecProof secProofPDF(const Tx& tx, std::string_view orgID, std::string_view node,
                     std::string_view reqID, const OrgVisible& visible, std::string_view author) {
  // The temporary shared pointer lives until the full expression ends, so the reference to the
  // facts stays valid during the layout.
  return secProofPDF(*secProofFacts(tx, orgID, node, reqID, visible), author);
}

SecProof secProof(App& app, std::string_view orgID, std::string_view node, std::string_view reqID,
                  const OrgVisible& visible, std::string_view author) {
  // The facts are taken under the lock, the document laid out once it is released; the
  // customers of a node form over all of them in short reads, as there may be thousands.
  const auto facts = app.store().Read(
      [&](const Tx& tx) { return makeFacts(tx, orgID, node, reqID, visible, false); });
  // Runs after the first read has ended, so the customers may be slightly newer than the time and
  // company name already in the facts. The facts are still private to this call, which is why they
  // may be changed here.
  if (facts->everyCustomer) addCustomers(SlicedReads(app.store()), *facts, visible);
  return secProofPDF(*facts, author);
}

namespace {

// Common end of both handlers. The customer id and the visibility test come from the handler,
// while only the node and the requirement are taken from the query here.
void answerProof(App& app, ResponseWriter& w, std::string_view orgID, Request& r,
                 const OrgVisible& visible, std::string_view author) {
  SecProof proof = secProof(app, orgID, r.query("node"), r.query("req"), visible, author);
  if (!proof.error.empty()) {
    jsonErr(w, 404, proof.error);
    return;
  }
  sendPDF(w, proof.name, std::move(proof.bytes));
}

}  // namespace

// The console caller names the customer in the query, and SeesOrg decides whether it may be shown.
// Without "org" the same test filters the customers listed in a node form.
void hSecProofPDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  answerProof(
      app, w, r.query("org"), r, [&p](std::string_view id) { return p.SeesOrg(id); }, p.Name);
}

// The customer comes from the account and an "org" in the query is not read. If OwnOrg is empty,
// the test refuses every id, so a node form lists no customers and the overall form answers with
// kChooseCustomer.
void hOrgSecProofPDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  answerProof(
      app, w, p.OwnOrg, r, [&p](std::string_view id) { return !id.empty() && id == p.OwnOrg; },
      p.Name);
}

void secProofRoutes(Routes& r) {
  // The route handlers keep this reference, so the App has to outlive the registered routes.
  App& app = r.app();
  r.console("GET /api/secproof/pdf",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hSecProofPDF(app, w, q, p); });
  r.orgPortal(
      "GET /api/portal/org/secproof.pdf",
      [&app](ResponseWriter& w, Request& q, const Perm& p) { hOrgSecProofPDF(app, w, q, p); });
}

}  // namespace pelkar

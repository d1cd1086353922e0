/*
 * Grades facts the caller has gathered about the installation and turns them into a list of check
 * results with German texts. evaluateSecurityChecks walks the topics in a fixed order, from
 * encryption through accounts, log, backup and network to remote sessions and deletion, and the
 * Builder appends one row per topic. Rows are mostly independent, but the transport row near the
 * end reuses the state found by the TLS row, so that one must be evaluated first.
 * SecCheck::writeJson then writes a single row for the client.
 */
#include "auth/security_checks.h"

#include <fmt/format.h>

#include <chrono>

#include "auth/password.h"
#include "base/fs.h"
#include "base/local_time.h"
#include "base/text.h"

namespace pelkar {
namespace {

// A stored value as the backup record holds it: numbers in their shortest general form.
std::string printed(const Json& v) {
  if (v.is_number()) return goFormatFloat(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// Collects rows in call order, which is the order of the result. Many checks pass their action
// text whatever the state, so a row with an action is not necessarily a failing one; the state
// alone tells that.
struct Builder {
  std::vector<SecCheck> out;
  void add(const char* key, const char* area, const char* title, const char* iso,
           std::string_view state, std::string detail, std::string action = {}) {
    out.push_back(
        SecCheck{key, area, title, iso, std::string(state), std::move(detail), std::move(action)});
  }
};

// These words go into the JSON as they stand, so whoever reads the rows depends on their spelling.
constexpr std::string_view kOK = "ok", kWarn = "warn", kBad = "bad";

}  // namespace

void SecCheck::writeJson(JsonWriter& w) const {
  w.beginObject();
  // Only the first pair spells out its type; the braced list takes its element type from it, and
  // the shorter entries convert to that.
  for (const auto& [k, v] : {std::pair<const char*, const std::string*>{"key", &Key},
                             {"area", &Area},
                             {"title", &Title},
                             {"iso", &ISO},
                             {"state", &State},
                             {"detail", &Detail}}) {
    w.key(k);
    w.string(*v);
  }
  // A row without an action has no "action" member at all, rather than an empty one.
  if (!Action.empty()) {
    w.key("action");
    w.string(Action);
  }
  w.endObject();
}

bool listensLocally(std::string_view addr) {
  return hasPrefix(addr, "127.") || hasPrefix(addr, "[::1]") || hasPrefix(addr, "localhost");
}

bool pathWithin(std::string_view path, std::string_view folder) {
  const std::string p = cleanPath(path), f = cleanPath(folder);
  // The root needs its own case, since appending a slash to it would give "//", which a cleaned
  // path does not start with.
  if (f == "/") return hasPrefix(p, "/");
  // The added slash keeps siblings apart: "/srv/data2" is not within "/srv/data", but
  // "/srv/data/x" is, and so is the folder itself.
  return p == f || hasPrefix(p, f + "/");
}

std::vector<SecCheck> evaluateSecurityChecks(const SecFacts& f) {
  Builder b;
  // Both conditions must hold: an encrypted store with the plain file still beside it is graded
  // bad.
  const bool dbOK = f.dataEnc && !f.dataJson;
  b.add("db", "Verschlüsselung", "Datenbank verschlüsselt (AES-256-GCM)", "A.8.24",
        dbOK ? kOK : kBad,
        dbOK ? "data.enc – alle Kunden-, Ticket- und Konfigurationsdaten verschlüsselt gespeichert"
             : "Klartextdatei data.json vorhanden",
        "Server neu starten – die Migration verschlüsselt automatisch");
  // Plain attachments only warn, because the background run named in the action is still expected
  // to reach them. With 3 files and 1 plain the text reads "3 Dateien, davon 1 unverschlüsselt".
  b.add("att", "Verschlüsselung", "Anhänge verschlüsselt", "A.8.24",
        f.attachmentsPlain == 0 ? kOK : kWarn,
        fmt::format("{} {}, davon {} unverschlüsselt", f.attachments,
                    f.attachments == 1 ? "Datei" : "Dateien", f.attachmentsPlain),
        "Verschlüsselung läuft nach dem Start im Hintergrund");
  // 32 bytes is the key length AES-256 requires; any other size, including 0 for no key, is bad.
  b.add("vault", "Verschlüsselung", "Kennwort-Tresor doppelt verschlüsselt", "A.5.17 / A.8.24",
        f.vaultKeySize == 32 ? kOK : kBad,
        "Kennwörter mit eigenem Tresorschlüssel (AES-256-GCM) innerhalb der verschlüsselten "
        "Datenbank; Anzeige nur nach erneuter Bestätigung, jede Anzeige protokolliert");
  // The action is left empty when the key file is fine, so writeJson omits it.
  b.add("keyprot", "Schlüsselverwaltung", "Schlüssel geschützt gespeichert", "A.8.24",
        f.keyFileSafe ? kOK : kBad,
        "Datenschlüssel mit dem Rechnerschlüssel geschützt (AES-256-GCM, Schlüsseldatei " +
            f.keyFile +
            " nur für das Dienstkonto lesbar) – auf einem anderen Rechner nicht "
            "entschlüsselbar",
        f.keyFileSafe ? "" : "Rechte der Schlüsseldatei auf 0600 setzen");
  b.add("acl", "Schlüsselverwaltung", "Ordnerrechte des Datenordners eingeschränkt", "A.8.3",
        f.rightsMarker && f.dirOwnerOnly ? kOK : kBad,
        "Nur das Dienstkonto (und root) hat Zugriff auf " + f.dataDir,
        "Rechte einschränken: chmod -R go-rwx " + f.dataDir);
  // The creation time is optional and may be dereferenced only inside this branch.
  if (f.recoveryCreated) {
    b.add("recovery", "Schlüsselverwaltung", "Wiederherstellungsschlüssel erzeugt",
          "A.8.24 / A.8.13", kOK,
          fmt::format("erzeugt am {} (endet auf …{}) – offline aufbewahren (Tresor, versiegelter "
                      "Umschlag)",
                      localDateDE(*f.recoveryCreated), f.recoveryHint));
  } else {
    b.add("recovery", "Schlüsselverwaltung", "Wiederherstellungsschlüssel erzeugt",
          "A.8.24 / A.8.13", kBad,
          "Ohne Wiederherstellungsschlüssel sind Daten und Sicherungen nach einem Rechnerwechsel "
          "oder Defekt nicht mehr lesbar",
          "„Wiederherstellungsschlüssel erzeugen“ und ausgedruckt sicher verwahren");
  }

  // One pass over the accounts feeds the rows on second factor, password hashes, administrators
  // and stale accounts below.
  int64_t withFactor = 0, oldHash = 0, admins = 0;
  std::vector<std::string> stale;
  for (const SecAccount& a : f.accounts) {
    withFactor += a.secondFactor;
    oldHash += a.oldHash;
    admins += a.admin;
    if (a.stale) stale.push_back(a.name);
  }
  const int64_t accounts = static_cast<int64_t>(f.accounts.size());
  // Full marks need both the obligation and every account enrolled. With 5 accounts, 3 enrolled
  // under the obligation is a warning, 5 enrolled without it is also a warning, and 0 enrolled
  // without it is bad.
  const std::string_view mfaState = f.mfaRequired && withFactor == accounts ? kOK
                                    : f.mfaRequired || withFactor > 0       ? kWarn
                                                                            : kBad;
  b.add("mfa", "Anmeldung", "Zwei-Faktor-Anmeldung für Konsolenkonten", "A.8.5", mfaState,
        fmt::format("{} von {} Konsolenkonten mit zweitem Faktor; Pflicht: {}", withFactor,
                    accounts, f.mfaRequired ? "ja" : "nein"),
        "Unter „Einstellungen“ die Pflicht einschalten; jeder richtet die App unter „Mein "
        "Konto“ ein");
  // Accounts with an older hash only warn, and the text says they are raised at their next
  // sign-in.
  b.add("hash", "Anmeldung", "Kennwörter nach Stand der Technik gespeichert", "A.5.17 / A.8.5",
        oldHash == 0 ? kOK : kWarn,
        fmt::format("PBKDF2-HMAC-SHA256, {} Iterationen, individueller Salt; {} {} noch mit "
                    "älterem Hash (wird bei der nächsten Anmeldung angehoben)",
                    kPasswordIterations, oldHash, oldHash == 1 ? "Konto" : "Konten"));
  // Accepts 1 minute to 4 hours. A value of 0 or less warns just as 241 does. The 12 hours and 7
  // days in the text are literals, not taken from the facts.
  const bool idleOK = f.sessionIdleMinutes >= 1 && f.sessionIdleMinutes <= 240;
  b.add("session", "Anmeldung", "Sitzungen laufen bei Inaktivität ab", "A.8.5",
        idleOK ? kOK : kWarn,
        fmt::format("nach {} Minuten Inaktivität, spätestens nach 12 Stunden (angemeldet bleiben: "
                    "7 Tage); Sitzungscookie HttpOnly/SameSite",
                    f.sessionIdleMinutes));
  // No fact feeds this row: its state and the limits it quotes are fixed here, so a change to the
  // real limits has to be repeated in this text.
  b.add("lockout", "Anmeldung", "Schutz gegen Kennwort-Raten", "A.8.5", kOK,
        "10 Fehlversuche je Konto bzw. 50 je IP-Adresse in 10 Minuten → Sperre; alle "
        "Fehlversuche im Sicherheitsprotokoll");
  // No administrator at all warns as well as more than three.
  b.add("admins", "Berechtigungen", "Administratorkonten begrenzt", "A.8.2",
        admins >= 1 && admins <= 3 ? kOK : kWarn,
        fmt::format("{} {} (empfohlen: 1–3, personalisiert)", admins,
                    admins == 1 ? "Administratorkonto" : "Administratorkonten"));
  // The caller decides which accounts are stale; the 90 days appear here only as text and must
  // agree with that decision.
  b.add("stale", "Berechtigungen", "Keine verwaisten Konsolenkonten", "A.5.18",
        stale.empty() ? kOK : kWarn,
        stale.empty() ? std::string("alle Konsolenkonten in den letzten 90 Tagen angemeldet")
                      : fmt::format("{} {} seit über 90 Tagen ohne Anmeldung: {}", stale.size(),
                                    stale.size() == 1 ? "Konto" : "Konten", join(stale, ", ")),
        "Nicht mehr benötigte Konten deaktivieren");
  // An empty problem text means the chain was found intact, the same convention as
  // SecLog::Verified; otherwise the problem replaces the entry count in the detail.
  b.add("log", "Protokollierung", "Sicherheitsprotokoll manipulationsgeschützt", "A.8.15",
        f.logProblem.empty() ? kOK : kBad,
        f.logProblem.empty()
            ? fmt::format("{} {}, Hash-Kette lückenlos, verschlüsselt; Aufbewahrung {} Monate",
                          f.logEntries, f.logEntries == 1 ? "Eintrag" : "Einträge", f.secLogMonths)
            : "Kette unterbrochen: " + f.logProblem);

  if (!f.backupLast) {
    b.add("backup", "Datensicherung", "Tägliche verschlüsselte Sicherung", "A.8.13", kBad,
          "Noch keine Sicherung erstellt – Ziel: " + f.backupDir,
          "„Jetzt sichern“ – Sicherungsordner möglichst auf NAS/zweitem Datenträger");
  } else {
    const Json& r = *f.backupLast;
    Time at;  // zero: very old
    if (auto it = r.find("at"); it != r.end() && it->is_string()) {
      if (auto t = parseRFC3339(it->get<std::string>())) at = *t;
    }
    // Only a boolean true counts as verified; a missing member or the string "true" is treated as
    // a failed verification.
    const auto verifiedIt = r.find("verified");
    const bool verified =
        verifiedIt != r.end() && verifiedIt->is_boolean() && verifiedIt->get<bool>();
    // 26 hours leave a daily backup two hours of slack before it counts as overdue.
    constexpr int64_t kMaxAge = 26 * 3600;
    const int64_t ageSec = f.now.sec - at.sec;
    // Reaching the limit exactly already counts as old. At 93600 whole seconds the nanoseconds
    // decide: if those of now are smaller than those of the backup, the true age is still just
    // under 26 hours.
    const bool old = ageSec > kMaxAge || (ageSec == kMaxAge && f.now.nsec >= at.nsec);
    std::string_view state = old || !verified ? kBad : kOK;
    // Only a good state is lowered, so an old or unverified backup stays bad. The test uses the
    // parent of the data directory: for "/srv/pelkar/data", a target of "/srv/pelkar/backup" warns
    // and "/mnt/nas" does not.
    if (state == kOK && pathWithin(f.backupDir, dirName(cleanPath(f.dataDir)))) state = kWarn;
    // A member the record lacks becomes null, which `printed` shows as "<nil>" in the text.
    auto member = [&r](const char* k) { return r.contains(k) ? r[k] : Json(); };
    b.add("backup", "Datensicherung", "Tägliche verschlüsselte Sicherung", "A.8.13", state,
          fmt::format("letzte Sicherung {}, {} Objekte, {} Anhänge, {}; Aufbewahrung {} Stände; "
                      "Ziel: {}",
                      localMinuteDE(at), printed(member("objects")), printed(member("attachments")),
                      verified ? std::string("geprüft (entschlüsselt und vollständig)")
                               : "Prüfung fehlgeschlagen: " + printed(member("problem")),
                      f.backupKeep, f.backupDir),
          state == kWarn ? "Sicherungsordner auf ein anderes Laufwerk/NAS legen (Einstellung "
                           "„Sicherungsordner“)"
                         : "");
  }

  // Each of the three branches below must set this, since the rc.transport row reads it later.
  std::string_view tlsState;
  // TLS is tested first, so the listen address matters only for a server without it.
  if (f.tls) {
    tlsState = kOK;
    b.add("tls", "Netzwerk", "Transportverschlüsselung", "A.8.24 / A.8.20", kOK,
          "HTTPS (TLS 1.2/1.3)" + (f.tlsFingerprint.empty()
                                       ? std::string()
                                       : ", Zertifikat-Fingerabdruck SHA-256 " + f.tlsFingerprint),
          "Server mit „--tls auto“ (eigenes Zertifikat) oder eigenem Zertifikat starten");
  } else if (listensLocally(f.listenAddr)) {
    // Loopback traffic does not leave the machine, so plain HTTP is graded ok here.
    tlsState = kOK;
    b.add("tls", "Netzwerk", "Transportverschlüsselung", "A.8.24 / A.8.20", kOK,
          "nur lokal erreichbar (" + f.listenAddr + ") – keine Übertragung über das Netzwerk",
          "Server mit „--tls auto“ (eigenes Zertifikat) oder eigenem Zertifikat starten");
  } else {
    tlsState = kBad;
    b.add("tls", "Netzwerk", "Transportverschlüsselung", "A.8.24 / A.8.20", kBad,
          "Server ist im Netzwerk ohne HTTPS erreichbar – Anmeldedaten und Kundendaten werden "
          "unverschlüsselt übertragen",
          "Server mit „--tls auto“ (eigenes Zertifikat) oder eigenem Zertifikat starten");
  }
  // "alle" anywhere, and any value the guard reads as "everyone" ("all", "0.0.0.0/0").
  const bool everyone =
      f.netAdmitsEveryone || toLower(f.allowedNetworks).find("alle") != std::string::npos;
  // Only the exact value "privat" is spelled out for the reader; any other setting is shown as
  // configured.
  b.add("net", "Netzwerk", "Zugriff nur aus internen Netzen", "A.8.20 / A.8.22",
        everyone ? kBad : kOK,
        "zugelassen: " + (f.allowedNetworks == "privat"
                              ? std::string("private Netze (RFC 1918, VPN, Loopback)")
                              : f.allowedNetworks));
  b.add("headers", "Netzwerk", "Sicherheits-Header und CSRF-Schutz", "A.8.26 / A.8.28", kOK,
        "Content-Security-Policy, X-Frame-Options DENY, nosniff, Referrer-Policy, HSTS bei "
        "HTTPS, Pflicht-Header gegen CSRF, kein Caching von API-Antworten");

  // A single name in the list is enough to make the row bad, and all names are shown.
  const bool consentOK = f.unattendedWithoutApproval.empty();
  b.add("rc.consent", "Fernwartung", "Zustimmung des Benutzers vor jeder Sitzung",
        "OPS.1.2.5.A2 / A.8.16", consentOK ? kOK : kBad,
        consentOK
            ? std::string("Annahme-Fenster mit Techniker, Grund, Zugriffsumfang und "
                          "Aufzeichnung; jederzeit beendbar; unbeaufsichtigt nur mit gültiger "
                          "Freigabe des Kunden")
            : "unbeaufsichtigter Zugriff ohne gültige Freigabe bei: " +
                  join(f.unattendedWithoutApproval, ", "),
        "Freigabe in der Fernwartungsrichtlinie hinterlegen oder „Benutzer muss annehmen“ wieder "
        "einschalten");
  // Every customer must require it: 4 of 5 warns. With no customers the counts are equal at 0 and
  // the row is ok.
  b.add("rc.mfa", "Fernwartung", "Techniker mit zweitem Faktor und erneuter Bestätigung",
        "OPS.1.2.5.A17 / A.8.5", f.orgsMFA == f.orgs ? kOK : kWarn,
        fmt::format("{} von {} Kunden verlangen Zwei-Faktor + Bestätigung vor jeder Sitzung",
                    f.orgsMFA, f.orgs),
        "In der Fernwartungsrichtlinie einschalten");
  // Only the idle limit is graded; the maximum duration is stated in the text without a fact
  // behind it.
  b.add("rc.limit", "Fernwartung", "Sitzungen werden automatisch getrennt", "OPS.1.2.5.A3",
        f.orgsIdleLimit == f.orgs ? kOK : kWarn,
        fmt::format("Höchstdauer je Kunde erzwungen; Trennung bei Inaktivität bei {} von {} Kunden",
                    f.orgsIdleLimit, f.orgs));
  std::string transport =
      "Hilfe-Programm und Agent: über den Server (" +
      std::string(f.tls ? "HTTPS" : "nur lokal bzw. HTTP – mit --tls auto betreiben") +
      "); Direktverbindung (RFB) nur aus dem VPN-Freigabenetz";
  // The count of customers without the approved network is appended to the text and, in the row
  // below, also decides the state.
  if (f.orgsDirectWithoutNet > 0)
    transport += fmt::format(" – bei {} Kunden fehlt das Freigabenetz", f.orgsDirectWithoutNet);
  // When no customer lacks the network, the row repeats the state of the tls row.
  b.add("rc.transport", "Fernwartung", "Verschlüsselte Übertragung", "OPS.1.2.5.A3/A8 / A.8.24",
        f.orgsDirectWithoutNet == 0 ? tlsState : kWarn, std::move(transport));
  // The state is fixed; the number of recording customers is information and does not change the
  // grade.
  b.add(
      "rc.log", "Fernwartung", "Dokumentation und Kundenbericht", "OPS.1.2.5.A7/A20 / A.8.15", kOK,
      fmt::format("jede Sitzung mit Grund, Ticket, Zustimmung, Modus, Dauer, Eingaben im Ticket, "
                  "Sicherheitsprotokoll und Kundenportal; Aufzeichnung bei {} Kunden (AES-256-GCM, "
                  "automatische Löschung)",
                  f.orgsRecord));
  // Retention of 1 to 180 days passes; 0 warns just as 181 does.
  b.add("purge", "Datenschutz", "Gelöschte Elemente werden endgültig entfernt",
        "A.8.10 / DSGVO Art. 17",
        f.purgeDeletedDays >= 1 && f.purgeDeletedDays <= 180 ? kOK : kWarn,
        fmt::format("nach {} Tagen samt Anhängen (Anhänge werden vor dem Löschen überschrieben)",
                    f.purgeDeletedDays));
  // The list is a member of a local object, so returning it without the move would copy every row.
  return std::move(b.out);
}

}  // namespace pelkar

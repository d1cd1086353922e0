/*
 * Builds the operator's security report as a PDF and answers the request that downloads it. The
 * handler collects what the report states into one SecReportFacts, and the builder works from
 * those facts and constants alone, so it needs neither the store nor a transaction. The check
 * results feed both the summary box and the evidence table, while the chapters after the table
 * read the same whatever the checks found. The handler builds the PDF first, then writes the audit
 * entry, then sends.
 */
#include "admin/security_report.h"

#include <fmt/format.h>

#include "admin/security.h"
#include "auth/seclog.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/version.h"
#include "platform/executable.h"
#include "platform/key_file.h"
#include "render/download.h"
#include "render/pdf.h"
#include "server/access.h"
#include "server/app.h"
#include "server/local_instance.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr pdfColor kResultFill{0.95, 0.97, 1.0};

// Whatever is neither "warn" nor "bad" comes out as met, so a further state needs its own line
// here. The count in securityReportPdf goes the other way and takes only "ok".
pdfCell statusCell(const std::string& state) {
  if (state == "warn") return {"eingeschränkt", pdfAmber, true};
  if (state == "bad") return {"offen", pdfRed, true};
  return {"erfüllt", pdfGreen, true};
}

void bullets(pdfDoc& d, const std::vector<std::string>& items) {
  for (const std::string& s : items) d.para("• " + s, 9, false, pdfBlack);
}

}  // namespace

std::string securityReportPdf(const SecReportFacts& f) {
  pdfDoc d(f.company + " – Sicherheitsbericht " + kProductName);
  d.newPage();
  d.heading("Technische Sicherheitsmaßnahmen der Anwendung Pelkar", 16);
  d.infoBox({{"Betreiber", f.company},
             {"Version", fmt::format("{} {} ({})", kProductName, kVersion, f.build)},
             {"Stand", localMinuteDE(f.now)},
             {"Erstellt von", f.author},
             {"Datenordner", f.dataDir},
             {"Bezug",
              "ISO/IEC 27001:2022 Anhang A, DSGVO Art. 32, BSI IT-Grundschutz (CON.1, CON.3, "
              "ORP.4, OPS.1.1.5)"}},
            9);
  size_t ok = 0;
  // The comparison adds 1 for a met check and 0 otherwise: 23 checks with two "warn" and one "bad"
  // give "20 von 23".
  for (const SecCheck& c : f.checks) ok += c.State == "ok";
  d.box("Ergebnis", fmt::format("{} von {} Prüfpunkten erfüllt.", ok, f.checks.size()), 10,
        kResultFill, pdfBlue, pdfBlack);

  std::vector<std::vector<pdfCell>> rows;
  rows.reserve(f.checks.size());
  for (const SecCheck& c : f.checks) {
    // A copy, because the facts are const and the action may be appended. A "warn" check with
    // detail A and action B shows A and, on a new line, "Maßnahme: B"; the same check as "ok"
    // shows A alone.
    std::string proof = c.Detail;
    // An action under a met check would read as an open task to an auditor.
    if (!c.Action.empty() && c.State != "ok") proof += "\nMaßnahme: " + c.Action;
    // The five cells stand in the order of the column heads given to d.table below, so a column
    // added or moved in one place must follow in the other.
    rows.push_back({{c.Area, {}, false},
                    {c.Title, {}, true},
                    {c.ISO, {}, false},
                    statusCell(c.State),
                    {std::move(proof), {}, false}});
  }
  // "eingeschränkt" in 7.5-point bold needs 51 points; a Status weight of 1.1 leaves 45
  // and cuts the word in two, so the Status column takes its room from the proof.
  d.table({{"Bereich", 1.5},
           {"Maßnahme", 2.6},
           {"ISO 27001", 1.2},
           {"Status", 1.25},
           {"Nachweis", 4.05}},
          rows, 7.5);

  // This platform's key protection and rights, so the report does not promise what the
  // installation does not do.
  d.heading("Kryptokonzept (A.8.24)", 12);
  // Only the key file and the executable's name come from the facts. Algorithms, iteration counts
  // and backup rules are written out by hand, so a change to any of them in the program must be
  // carried over here.
  bullets(d,
          {"Verfahren: AES-256-GCM (authentifizierte Verschlüsselung, 96-Bit-Zufalls-Nonce je "
           "Vorgang) für Datenbank, Anhänge, Sicherheitsprotokoll, TLS-Schlüssel und "
           "Kennwort-Tresor; Schlüsselableitung HKDF-SHA256; Kennwörter PBKDF2-HMAC-SHA256 "
           "(600000 Iterationen, 128-Bit-Salt); Zwei-Faktor-Codes nach RFC 6238. Entspricht den "
           "Empfehlungen BSI TR-02102-1 und OWASP.",
           "Schlüssel: zufällig erzeugt (Betriebssystem-Zufallsgenerator, 256 Bit). "
           "Datenschlüssel und Tresorschlüssel getrennt, mit dem Rechnerschlüssel (AES-256-GCM, "
           "Schlüsseldatei " +
               f.keyFile +
               " nur für das Dienstkonto lesbar) an den Server gebunden. Der Datenordner ist per "
               "Dateirechten (0700) auf das Dienstkonto (und root) beschränkt.",
           "Notfall/Rechnerwechsel: Wiederherstellungsschlüssel (25 Zeichen, ~125 Bit) schützt "
           "eine Kopie beider Schlüssel (PBKDF2 + AES-256-GCM). Er wird nur einmal angezeigt und "
           "ist offline (Tresor) aufzubewahren. Wiederherstellung: „" +
               f.executable + " schluessel-wiederherstellen --code …“.",
           "Schlüsselwechsel: neuer Wiederherstellungsschlüssel jederzeit möglich (alter wird "
           "ungültig). Bei Verdacht auf Kompromittierung: neue Installation, Daten per Export "
           "übernehmen.",
           "Transport: HTTPS mit TLS 1.2/1.3 (eigenes Zertifikat per „--tls auto“ oder "
           "Zertifikat der eigenen PKI). Zugriff standardmäßig nur aus internen Netzen.",
           "Datensicherung: täglich, nur verschlüsselte Dateien, Prüfung nach jeder Sicherung "
           "(Entschlüsselung + Vollständigkeit), Aufbewahrung nach Einstellung. Rücksicherung: „" +
               f.executable + " sicherung-wiederherstellen --von …“."});

  // Nothing here depends on the checks: these duties are listed even when every check is met, and
  // they do not enter the result count.
  d.heading("Organisatorische Ergänzungen (vom Betreiber umzusetzen)", 12);
  bullets(d, {"Wiederherstellungsschlüssel ausdrucken, versiegelt im Tresor aufbewahren, "
              "Aufbewahrungsort dokumentieren (A.5.33).",
              "Sicherungsordner auf getrenntem System (NAS, Wechselmedien im Wechsel, "
              "Offline-Kopie) – Rücksicherung mindestens halbjährlich testen und dokumentieren "
              "(A.8.13).",
              "Server: aktuelles Betriebssystem mit Sicherheitsupdates, Datenträgerverschlüsselung "
              "(z. B. LUKS) auf allen Laufwerken, Virenschutz, nur Administratoren mit "
              "Anmelderecht, Firewall nur Port der Anwendung aus internen Netzen (A.8.9, A.8.20).",
              "Benutzerkonten personalisiert, Rechte nach Erforderlichkeit, Austritte sofort "
              "deaktivieren, halbjährliche Rechteprüfung (A.5.15, A.5.18).",
              "Sicherheitsprotokoll regelmäßig sichten (z. B. monatlich, "
              "Fehlversuche/Tresorzugriffe), Prüfung „Kette prüfen“ dokumentieren (A.8.15, "
              "A.8.16)."});

  d.signature({"Ort, Datum", "IT-Sicherheitsbeauftragte/r", "Geschäftsführung"});
  return d.bytes("Sicherheitsbericht");
}

void hSecReport(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  SecReportFacts f;
  // Runs before the store read below, not inside it, so the time the checks take is not spent
  // within that read.
  f.checks = securityChecks(app);
  // Company name and time come from one read. The same f.now serves the "Stand" line and the
  // download's file name, so the two cannot name different moments.
  app.store().Read([&](const Tx& tx) {
    f.company = tx.SettingStr("companyName", kProductName);
    f.now = tx.now();
  });
  f.build = buildStamp();
  f.author = p.Name;
  f.dataDir = app.store().dir();
  // Only the file's path goes into the report, not the key it holds.
  f.keyFile = machineKeyFile(app.store().dataDir().keys()).path;
  f.executable = executableName();
  std::string pdf = securityReportPdf(f);

  const AuditCaller who{p.Name, p.UserID};
  // Reached only once the PDF exists, so an exception while gathering or building leaves no export
  // entry. The entry states that the report was created, not that the client received it.
  audit(secLog(app), &q, &who, "export", "Sicherheitsbericht (PDF) erstellt", true);
  // The PDF's bytes are moved into this call; from here on the content is reply.body and pdf must
  // not be read again.
  const pdfDownloadReply reply =
      pdfDownload("Sicherheitsbericht-" + safeFile(kProductName), std::move(pdf), f.now);
  w.header().set("Content-Type", reply.contentType);
  w.header().set("Content-Disposition", reply.contentDisposition);
  w.writeHeader(200);
  w.write(reply.body);
}

}  // namespace pelkar

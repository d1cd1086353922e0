// The auditor's package of an opened archive, written as one stream through the ZIP writer.

#include "m365backup/archive/export.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "base/zip.h"
#include "m365backup/archive/core.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// The read-me, one paragraph per part of the package. Its lines end in CR LF, since the
// package is read on Windows as often as anywhere.
constexpr std::string_view kArcReadme =
    "E-Mail-Archiv – Datenträgerüberlassung (§ 147 Abs. 6 AO, Z3)\r\n"
    "Erstellt: {} · Archiv {} · Kunde {}\r\n"
    "\r\n"
    "Inhalt\r\n"
    "\r\n"
    "index.csv – Verzeichnis aller Nachrichten der Auswahl (UTF-8 mit Byte-Order-Mark, "
    "Trennzeichen Semikolon). Spalten: laufende Nummer, Datum, Richtung, Absender, "
    "Empfänger, Betreff, Postfächer, Größe in Byte, SHA-256, Datei im Paket, Aufbewahrung "
    "bis, Löschsperre, Privat, Quelle und Nachträglich archiviert (vor Beginn der "
    "Archivierung datiert), Anhänge. Quelle „graph“: nachträglich aus dem Postfach "
    "archiviert; „journal“: per Journaling empfangen.\r\n"
    "\r\n"
    "eml/ – die Nachrichten in der empfangenen Form (RFC 5322 und MIME, unverändert, mit "
    "allen Kopfzeilen und Anhängen), lesbar mit jedem E-Mail-Programm oder einem "
    "Texteditor.\r\n"
    "\r\n"
    "hashes.sha256 – die SHA-256-Prüfsumme jeder Datei. Prüfen unter Linux und macOS im "
    "entpackten Ordner mit: sha256sum -c hashes.sha256 – in Windows PowerShell mit: "
    "Get-FileHash -Algorithm SHA256 <Datei>\r\n"
    "\r\n"
    "siegel/ – die täglichen Siegel des Archivs (Hash-Kette, mit Ed25519 signiert) und der "
    "Prüfschlüssel schluessel.pub. Jede Nachricht ist mit ihrer laufenden Nummer und "
    "ihrer SHA-256 in einem Siegel enthalten; jedes Siegel enthält die SHA-256 seines "
    "Vorgängers („prev“).\r\n"
    "\r\n"
    "Private Nachrichten (vom Steuerpflichtigen als privat gekennzeichnet) erscheinen nur "
    "mit Betreff und Datum, ohne Inhalt.\r\n";

// Starts with the UTF-8 byte order mark, by which spreadsheets recognise the encoding. The 16
// titles must stay in the order of the cells built in exportPackage; the read-me lists the columns
// too.
constexpr std::string_view kArcIndexHead =
    "\xEF\xBB\xBF"
    "Lfd. Nr.;Datum;Richtung;Absender;Empfänger;Betreff;Postfächer;Größe (Byte);SHA-256;"
    "Datei;Aufbewahrung bis;Löschsperre;Privat;Quelle;Nachträglich archiviert;Anhänge\r\n";

// The format has no "no time"; 1 second after the epoch is before its earliest time and so
// is written as that (0 would mean now).
constexpr std::time_t kZipEarliest = 1;

// The fill level at which exportPackage hands its buffer to the sink. Chunks can be larger, since
// a write is appended whole before the check; only the last may be smaller.
constexpr size_t kArcBufSize = 256 * 1024;

// "DD.MM.YYYY HH:MM" of the process's local time.
std::string arcLocalMinute(const Time& t) {
  // 2024/03/05 07:08:09 becomes 05.03.2024 07:08.
  const std::string s = localStamp(t);  // YYYY/MM/DD HH:MM:SS
  return s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4) + " " + s.substr(11, 5);
}

std::string arcDirText(const std::string& dir) {
  if (dir == "in") return "eingehend";
  if (dir == "out") return "ausgehend";
  if (dir == "intern") return "intern";
  return "";
}

}  // namespace

// Messages go into the ZIP in the order of `entries`, while the index and hash list grow in
// memory, because one member must be finished before the next begins. An early return skips the
// closing of the ZIP and drops what is still buffered, but chunks already given to the sink stay
// there.
mbArcExported mbArc::exportPackage(const CancelCtx& ctx, const std::vector<mbArcEntry>& entries,
                                   bool auditor, int64_t maxBytes,
                                   const std::function<void(std::string_view)>& sink) {
  mbArcExported out;
  std::string buf;
  ZipWriter zip([&](std::string_view data) {
    buf.append(data);
    if (buf.size() >= kArcBufSize) {
      sink(buf);
      buf.clear();
    }
  });
  try {
    std::string index(kArcIndexHead);
    std::string hashes;
    for (const mbArcEntry& e : entries) {
      ctx.check();
      if (e.Deleted) continue;
      // A masked entry keeps its index row but gets no message file, no hash line and no share in
      // the counts.
      const bool masked = e.Private && auditor;
      std::string file;
      if (!masked) {
        // Counted before the message is fetched, so an export over the limit stops without loading
        // it. With a limit of 10 MB and messages of 6 and 5 MB, the second one stops the export
        // with `bytes` at 11 MB and `files` at 1. A limit of 0 means none.
        out.bytes += e.Size;
        if (maxBytes > 0 && out.bytes > maxBytes) {
          out.error = fmt::format("Export größer als {} MB – bitte Zeitraum eingrenzen",
                                  maxBytes / (1024 * 1024));
          return out;
        }
        std::string msg;
        try {
          msg = raw(ctx, e);
        } catch (const std::exception& err) {
          // One unreadable message ends the whole export, unlike an unreadable seal further down,
          // which is left out.
          out.error = fmt::format("Nr. {}: {}", e.No, err.what());
          return out;
        }
        // The folder is the UTC month, but the index shows local time: a message of 31 March,
        // 23:30 UTC, lies in the March folder even where its row says 1 April. The number is
        // padded to eight digits so that names sort by it.
        file = fmt::format("eml/{}/{:08d}_{}.eml", mbArcMonth(e.Date), e.No, e.SHA.substr(0, 12));
        zip.begin(file, std::time_t(e.Date.sec));
        zip.write(msg);
        // Two blanks and a bare LF are what sha256sum expects; a CR would count as part of the
        // file name. The hash is the one stored in the entry, not one computed from `msg`.
        hashes += e.SHA + "  " + file + "\n";
        ++out.files;
      }
      // Masked cells are left empty rather than omitted, so each row keeps its 16 columns in line
      // with kArcIndexHead.
      const std::vector<std::string> cols = {
          std::to_string(e.No),
          arcLocalMinute(e.Date),
          masked ? "" : arcDirText(e.Dir),
          masked ? "" : mbCSVCell(e.From),
          masked ? "" : mbCSVCell(join(e.To, ", ")),
          mbCSVCell(e.Subject),
          masked ? "" : mbCSVCell(join(e.Mailboxes, ", ")),
          masked ? "" : std::to_string(e.Size),
          e.SHA,
          file,
          mbArcDayDE(e.RetainUntil),
          e.Hold ? "ja" : "nein",
          masked ? "ja (Inhalt gesperrt)" : (e.Private ? "ja" : "nein"),
          masked ? "" : e.Source,
          masked ? "" : (e.Late ? "ja" : "nein"),
          masked ? "" : mbCSVCell(join(e.Atts, ", ")),
      };
      index += join(cols, ";");
      index += "\r\n";
    }
    zip.begin("index.csv", kZipEarliest);
    zip.write(index);
    zip.begin("hashes.sha256", kZipEarliest);
    zip.write(hashes);

    const std::string sealDir = prefix + "siegel/";
    std::vector<std::string> keys;
    try {
      keys = st->List(ctx, sealDir);
    } catch (const std::exception&) {
      // Without a listing the package still holds every message and its hash; the seals
      // can be fetched from the storage later.
    }
    for (const std::string& key : keys) {
      // A key no longer than the folder prefix would leave an empty member name.
      if (key.ends_with(".sperre") || key.size() <= sealDir.size()) continue;
      std::string data;
      try {
        // Fetched before the member is begun, so a failed read leaves no empty file in the
        // package.
        data = st->Get(ctx, key);
      } catch (const std::exception&) {
        continue;
      }
      zip.begin("siegel/" + key.substr(sealDir.size()), kZipEarliest);
      zip.write(data);
    }

    // The emergency export opens the archive without a service, hence the fallback to the system
    // clock.
    const Time now = svc ? svc->clock() : Time::now();
    zip.begin("LIESMICH.txt", kZipEarliest);
    // The three placeholders are filled in order: time, archive, customer. A literal brace added
    // to the read-me must be doubled, or formatting fails here, after the messages were written.
    zip.write(fmt::format(fmt::runtime(kArcReadme), arcLocalMinute(now), state.ID, cid));
    // Closing still writes the ZIP's directory through the buffer, so the last flush has to come
    // after it.
    zip.close();
    if (!buf.empty()) sink(buf);
    buf.clear();
  } catch (const std::exception& err) {
    // Exceptions from the sink, the storage or the ZIP writer end up here as text; the counts keep
    // the values reached so far.
    out.error = err.what();
  }
  return out;
}

}  // namespace pelkar

// The audit export package: the entries in their fixed order, each with its line in the
// table of contents, from four read transactions and the producers that open their own
// between them (the store's lock is not re-entrant, so they never run inside one).
#include "portal/org_export.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "base/version.h"
#include "base/zip.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/frameworks.h"
#include "compliance/pdf.h"
#include "m365/baseline/baseline.h"
#include "portal/tables/org_tables.h"
#include "server/app.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "store/attachments.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";
constexpr std::string_view kHandbookEntry = "00-Gesamtdokumentation.pdf";

// The compliance evidence per framework, the empty id (all frameworks) first.
constexpr std::string_view kExportFrameworks[] = {"",    "iso27001", "nis2", "grundschutz",
                                                  "tom", "dsgvo",    "cis",  "nist"};

// A stored document to copy once the first transaction has ended.
struct fileRef {
  std::string zipName;
  std::string objectID;
  std::string attachmentID;
};

// The archive with the names it holds and the table of contents.
class Package {
 public:
  Package(std::string orgName, std::time_t mtime) : org_(std::move(orgName)), mtime_(mtime) {}

  // The name an entry gets: `name`, or when that is taken already, "-2", "-3" … before the
  // extension, so that no entry hides another when the archive is unpacked.
  std::string claim(const std::string& name) {
    std::string got = name;
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExt ? name.substr(0, dot) : name;
    const std::string ext = hasExt ? name.substr(dot) : std::string();
    for (int n = 2; claimed_.count(got); ++n) got = fmt::format("{}-{}{}", stem, n, ext);
    claimed_.insert(got);
    return got;
  }

  // Adds an entry under a name claim() gave; one the archive refuses is left out silently.
  void put(const std::string& name, std::string bytes) {
    try {
      zip_.add(name, std::move(bytes), 0644, true, mtime_);
      written_.push_back(name);
    } catch (const std::exception&) {
    }
  }
  // claim() and put(); the name it got.
  std::string add(const std::string& name, std::string bytes) {
    std::string got = claim(name);
    put(got, std::move(bytes));
    return got;
  }

  // Runs a producer; its entry is added and its line listed only when it succeeds. A failure
  // leaves both out and is logged with its reason.
  template <typename Make>
  bool produce(const std::string& name, const std::string& desc, Make&& make) {
    std::string bytes;
    try {
      bytes = make();
    } catch (const std::exception& e) {
      skipped(name, e.what());
      return false;
    }
    const std::string got = add(name, std::move(bytes));
    if (!desc.empty()) line(got, desc);
    return true;
  }
  template <typename Fn>
  static auto call(const Fn& fn, auto&&... args) {
    if (!fn) throw Error("nicht eingebunden");
    return fn(std::forward<decltype(args)>(args)...);
  }

  void skipped(std::string_view name, std::string_view why) const {
    logf("Audit-Paket für {}: {} ausgelassen: {}", org_, name, why);
  }
  void line(std::string_view name, std::string_view desc) {
    index_.push_back(padName(name) + " " + std::string(desc));
  }
  void raw(std::string text) { index_.push_back(std::move(text)); }
  void prepend(std::vector<std::string> lines) {
    index_.insert(index_.begin(), std::make_move_iterator(lines.begin()),
                  std::make_move_iterator(lines.end()));
  }

  const std::vector<std::string>& written() const { return written_; }
  const std::vector<std::string>& index() const { return index_; }
  std::string finish() { return zip_.finish(); }

 private:
  std::string org_;
  std::time_t mtime_;
  memZip zip_{"Archiv konnte nicht erstellt werden: "};
  std::set<std::string> claimed_;
  std::vector<std::string> written_;
  std::vector<std::string> index_;
};

// An entry whose facts were taken under the lock, made once it is released: its layout, or
// the reason its facts could not be taken.
struct Later {
  std::string name;
  std::string desc;
  OrgExportLater make;
  std::string error;
};

template <typename Take>
Later later(std::string name, std::string desc, Take&& take) {
  Later l{std::move(name), std::move(desc), {}, {}};
  try {
    l.make = take();
  } catch (const std::exception& e) {
    l.error = e.what();
  }
  return l;
}

void produceAll(Package& pkg, const std::vector<Later>& entries) {
  for (const Later& l : entries) {
    pkg.produce(l.name, l.desc, [&] {
      if (!l.error.empty()) throw Error(l.error);
      if (!l.make) throw Error("nicht eingebunden");
      return l.make();
    });
  }
}

}  // namespace

OrgExportProducers& orgExportProducers(App& app) {
  if (OrgExportProducers* s = app.attached().find<OrgExportProducers>()) return *s;
  return app.attached().emplace<OrgExportProducers>();
}

std::string padName(std::string_view name, size_t width) {
  std::string out(name);
  const size_t n = runeCount(name);
  if (n < width) out.append(width - n, ' ');
  return out;
}

OrgExportResult orgExport(App& app, std::string_view orgIDView, std::string_view author,
                          OrgExportSteps* steps) {
  const std::string orgID(orgIDView);
  auto mark = std::chrono::steady_clock::now();
  auto step = [&](const char* what) {
    if (!steps) return;
    const auto t = std::chrono::steady_clock::now();
    steps->emplace_back(what, t - mark);
    mark = t;
  };
  static const OrgExportProducers kNone;
  const OrgExportProducers* found = app.attached().find<OrgExportProducers>();
  const OrgExportProducers& pr = found ? *found : kNone;
  const Time now = app.store().now();

  // 1. The tables and the stored documents.
  std::string orgName;
  std::vector<fileRef> files;
  // A document's line: the name of files[file] (or "–" for none) and the text after it.
  struct DocLine {
    int file = -1;
    std::string text;
  };
  std::vector<DocLine> lines;
  struct Table {
    std::string name;
    orgtab::orgTbl rows;  // made into CSV once the lock is released
    std::string line;
  };
  std::vector<Table> tables;
  app.store().Read([&](const Tx& tx) {
    const Obj* org = tx.Get(orgID);
    if (!org) return;
    orgName = org->S("displayName");
    if (orgName.empty()) return;
    for (const orgtab::OrgTableKind& k : orgtab::orgTableKinds()) {
      orgtab::orgTbl t = orgtab::orgTable(app, tx, orgID, k.Key);
      std::string line = fmt::format("listen/{} {} ({} Einträge)", padName(k.Key + ".csv", 32),
                                     k.Title, t.Rows.size());
      tables.push_back({"listen/" + k.Key + ".csv", std::move(t), std::move(line)});
    }
    for (const AuditDoc& row : auditDocs()) {
      const Json st = auditDocStatus(tx, orgID, row);
      const std::string status = st.value("status", "");
      if (status == "ok" || status == "expired") {
        std::string name;
        try {
          name = Package::call(pr.docFile, st, row);
        } catch (const std::exception& e) {
          logf("Audit-Paket für {}: {} ausgelassen: {}", orgName, row.Title, e.what());
          continue;
        }
        files.push_back({name, st.value("object", ""), st.value("attachment", "")});
        lines.push_back(
            {int(files.size()) - 1,
             row.Title + " (" + (status == "ok" ? "aktuell" : "abgelaufen – erneuern") + ")"});
      } else if (status != "auto" && row.Auto.empty()) {
        lines.push_back({-1, row.Title + " – FEHLT (Vorlage: " +
                                 (row.Template.empty() ? std::string("keine") : row.Template) +
                                 ")"});
      }
    }
  });
  // 2. Nothing is sent for a customer the package cannot even be named after.
  if (orgName.empty()) throw Error(std::string(kNoCustomer));
  step("Tabellen und Dokumentstatus");

  Package pkg(orgName, std::time_t(now.sec));
  for (Table& t : tables) {
    pkg.add(t.name, orgtab::csvBytes(t.rows));
    pkg.raw(std::move(t.line));
  }
  tables.clear();
  // The names of the stored documents are taken now, so that their lines name what the
  // archive holds even when a later entry would have wanted the same name.
  for (fileRef& f : files) f.zipName = pkg.claim(f.zipName);
  for (const DocLine& l : lines) {
    pkg.line(l.file < 0 ? std::string("–") : files[size_t(l.file)].zipName, l.text);
  }

  // 3. The stored files, read while no lock is held; one that does not open stays listed.
  for (const fileRef& f : files) {
    try {
      pkg.put(f.zipName,
              readAttachment(app.store().dataDir(), app.store().key(), f.objectID, f.attachmentID));
    } catch (const std::exception& e) {
      pkg.skipped(f.zipName, e.what());
    }
  }

  step("gespeicherte Dokumente");

  // 4. The compliance evidence per framework.
  for (std::string_view fw : kExportFrameworks) {
    const std::string id = fw.empty() ? std::string("alle-frameworks") : std::string(fw);
    auto name = frameworkName().find(fw);
    const std::string title =
        name == frameworkName().end() ? std::string("alle Frameworks") : name->second;
    pkg.produce("compliance/compliance-" + id + ".pdf", "Compliance-Nachweis " + title,
                [&] { return compliancePDF(app, orgID, fw, author).bytes; });
  }

  step("Compliance-Nachweise");

  // 5. The security proofs: the whole baseline, each area, each requirement. Their facts are
  // taken in one read, the documents made and compressed after it.
  std::vector<Later> proofs;
  const std::vector<BaselineReq>& reqs = baselineCatalog();
  app.store().Read([&](const Tx& tx) {
    proofs.push_back(later("sicherheit/00-Sicherheitsnachweis-gesamt.pdf",
                           "Sicherheitsnachweis: alle Einstellungen der Sicherheits-Baseline mit "
                           "Status und Bestätigung",
                           [&] { return Package::call(pr.secProof, tx, orgID, "", "", author); }));
    for (const std::string& area : pr.secProofAreas) {
      std::string name;
      try {
        name = Package::call(pr.secProofFile, area);
      } catch (const std::exception& e) {
        pkg.skipped(area, e.what());
        continue;
      }
      proofs.push_back(
          later(name, "Sicherheitsnachweis je Bereich (Erklärung, Status, Bestätigung)",
                [&] { return Package::call(pr.secProof, tx, orgID, area, "", author); }));
    }
    for (size_t i = 0; i < reqs.size(); ++i) {
      proofs.push_back(
          later(fmt::format("sicherheit/einzeln/{:02d}-{}.pdf", i + 1, safeFile(reqs[i].Title)), "",
                [&] { return Package::call(pr.secProof, tx, orgID, "", reqs[i].ID, author); }));
    }
  });
  produceAll(pkg, proofs);
  proofs.clear();
  pkg.line("sicherheit/einzeln/",
           fmt::format("Sicherheitsnachweis je einzelner Einstellung ({} Dateien)", reqs.size()));

  step("Sicherheitsnachweise");

  // 6. The policy notes, all of them and each topic.
  pkg.produce("richtlinien/00-Richtlinien-Hinweise-gesamt.pdf",
              "Richtlinien-Hinweise des IT-Dienstleisters (alle Themen, mit Nachweis)",
              [&] { return Package::call(pr.policyNotes, orgID, "", author); });
  for (const auto& [key, title] : pr.noteTopics) {
    std::string name;
    try {
      name = Package::call(pr.noteFile, key);
    } catch (const std::exception& e) {
      pkg.skipped(key, e.what());
      continue;
    }
    pkg.produce(name, "Hinweis: " + title,
                [&] { return Package::call(pr.policyNotes, orgID, key, author); });
  }

  step("Richtlinien-Hinweise");

  // 7. The guide to the audit documents and a draft of each one missing or expired.
  std::vector<Later> guides;
  app.store().Read([&](const Tx& tx) {
    guides.push_back(later("dokumente/00-Leitfaden-Audit-Dokumente.pdf",
                           "Leitfaden: Zweck, Inhalt, Freigabe und Status aller Audit-Dokumente",
                           [&] { return Package::call(pr.docHints, tx, orgID); }));
    for (const AuditDoc& row : auditDocs()) {
      if (row.Template.empty()) continue;
      const std::string status = auditDocStatus(tx, orgID, row).value("status", "");
      if (status != "missing" && status != "expired") continue;
      guides.push_back(later("dokumente/Entwuerfe/" + safeFile(row.Title) + "-ENTWURF.pdf",
                             "ENTWURF " + row.Title + " (noch nicht freigegeben)",
                             [&] { return Package::call(pr.docDraft, tx, orgID, row); }));
    }
  });
  produceAll(pkg, guides);
  guides.clear();

  step("Leitfaden und Entwürfe");

  // 8. The quarterly reports of the last four quarters.
  std::vector<std::string> reports;
  std::vector<std::string> quarters;
  try {
    if (!pr.lastQuarters) throw Error("nicht eingebunden");
    quarters = pr.lastQuarters(4, now);
  } catch (const std::exception& e) {
    pkg.skipped("berichte/", e.what());
  }
  for (const std::string& q : quarters) {
    const std::string name = "berichte/Kundenbericht-" + q + ".pdf";
    const size_t before = pkg.written().size();
    if (pkg.produce(name, "Kundenbericht " + q + " (Tickets, Sicherheitswert, Geräte, Lizenzen)",
                    [&] { return Package::call(pr.report, orgID, q); }) &&
        pkg.written().size() > before) {
      reports.push_back(pkg.written().back());
    }
  }

  step("Kundenberichte");

  // 9. The access reviews and the ISO part, their facts in one read, compressed after it.
  struct Review {
    std::string name;
    std::string csv;
    std::string error;
  };
  std::vector<Review> reviewFiles;
  std::optional<OrgExportIso> iso;
  std::string company;
  app.store().Read([&](const Tx& tx) {
    const Obj* org = tx.Get(orgID);
    if (!org) {
      pkg.skipped("ISO27001/", std::string(kNoCustomer));
      return;
    }
    auto reviews = org->P.find("accessReviews");
    if (reviews != org->P.end() && reviews->second.is_array()) {
      const Json& list = reviews->second;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!it->is_object()) continue;
        Review r;
        try {
          r.name = Package::call(pr.reviewFile, *it);
        } catch (const std::exception& e) {
          pkg.skipped("Zugriffsrechte-Prüfung", e.what());
          continue;
        }
        try {
          r.csv = Package::call(pr.reviewCSV, *it);
        } catch (const std::exception& e) {
          r.error = e.what();
        }
        reviewFiles.push_back(std::move(r));
      }
    }
    company = tx.SettingStr("companyName", kProductName);
    try {
      if (!pr.iso) throw Error("nicht eingebunden");
      iso = pr.iso(tx, *org, reports, author);
    } catch (const std::exception& e) {
      pkg.skipped("ISO27001/Nachweismatrix.csv", e.what());
    }
  });
  for (Review& r : reviewFiles) {
    pkg.produce(r.name, "Zugriffsrechte-Prüfung durch den Kunden (A.5.18)", [&] {
      if (!r.error.empty()) throw Error(r.error);
      return std::move(r.csv);
    });
  }
  reviewFiles.clear();
  std::string cover;
  if (iso) {
    try {
      if (!iso->coverPDF) throw Error("nicht eingebunden");
      cover = iso->coverPDF();
    } catch (const std::exception& e) {
      pkg.skipped("ISO27001/Nachweismatrix.csv", e.what());
      iso.reset();
    }
  }
  if (iso) {
    pkg.add("ISO27001/Nachweismatrix.csv", std::move(iso->matrixCSV));
    pkg.add("00-Audit-Uebersicht.pdf", std::move(cover));
    pkg.prepend({padName("00-Start.html") + " Startseite zum Durchklicken (im Browser öffnen)",
                 padName("00-Audit-Uebersicht.pdf") +
                     " Deckblatt, Pflichtdokumente, Nachweismatrix ISO 27001",
                 padName("ISO27001/Nachweismatrix.csv") +
                     " Alle Controls mit Status, Zuständigkeit, Nachweisen, Beitrag des "
                     "IT-Dienstleisters"});
    std::vector<std::string> listed = pkg.written();
    listed.push_back("00-Start.html");
    listed.push_back("LIESMICH.txt");
    pkg.produce("00-Start.html", "", [&] {
      if (!iso->startHTML) throw Error("nicht eingebunden");
      return iso->startHTML(company, orgName, listed, now);
    });
  }

  step("Zugriffsprüfungen und ISO-Teil");

  // 10. The IT handbook, everything in one PDF; its line leads the contents.
  try {
    std::string pdf = Package::call(pr.handbook, orgID, author);
    pkg.add(std::string(kHandbookEntry), std::move(pdf));
    pkg.prepend({padName(kHandbookEntry) +
                 " ALLES IN EINER PDF: Audit-Status, Sicherheitsbewertung, IT-Dokumentation, "
                 "Richtlinien, Dokumente"});
  } catch (const std::exception& e) {
    pkg.skipped(kHandbookEntry, e.what());
  }

  step("IT-Handbuch");

  // 11. The table of contents, last.
  pkg.add("LIESMICH.txt",
          fmt::format("Komplett-Export für {}\nErstellt am {} von {} mit {} {}\n\nInhalt:\n{}\n\n"
                      "CSV-Dateien: Trennzeichen Semikolon, UTF-8 (für Excel geeignet).\n",
                      orgName, localMinuteDE(now), author, kProductName, kVersion,
                      join(pkg.index(), "\n")));

  // 12. The central directory; a failure here is the package's.
  OrgExportResult out;
  out.bytes = pkg.finish();
  out.fileName = "Audit-Paket-" + safeFile(orgName) + "-" + localDateISO(now) + ".zip";
  step("Archiv (Komprimierung)");
  return out;
}

namespace {

void sendPackage(App& app, ResponseWriter& w, std::string_view orgID, std::string_view author) {
  OrgExportResult pkg;
  try {
    pkg = orgExport(app, orgID, author);
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    // A customer that is not there is the caller's mistake; an archive that cannot be
    // finished is the server's.
    if (std::string_view(e.what()) == kNoCustomer) throw ApiError(400, e.what());
    throw ApiError(500, e.what());
  }
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", contentDisposition(pkg.fileName));
  w.writeHeader(200);
  w.write(pkg.bytes);
}

}  // namespace

void hOrgExport(App& app, ResponseWriter& w, Request&, const Perm& p) {
  sendPackage(app, w, p.OwnOrg, p.Name);
}

void hOrgExportConsole(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  if (!p.SeesOrg(id)) throw ApiError(403, std::string(kForbidden));
  sendPackage(app, w, id, p.Name);
}

}  // namespace pelkar

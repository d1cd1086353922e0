#pragma once
// The documents made of the ISO/IEC 27001 evidence matrix: the matrix as CSV, the overview
// PDF "00-Audit-Uebersicht.pdf" (counts, layout of the package, mandatory documents, the
// matrix) and the start page "00-Start.html" from which an auditor clicks through the
// unpacked package; the overview's downloads in the console and the organisation portal, and
// the portal's quarterly report.
//
// isoMatrixCSV, isoMatrixPDF, isoCoverPDF and isoStartHTML are pure; isoCoverHeadOf reads inside
// its caller's transaction; isoMatrixDoc opens a read transaction of its own (for the matrix
// only, the document is laid out after it), so it is called outside any.

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "msp/audit/iso_matrix.h"

namespace pelkar {

class App;
class Routes;
class Tx;
class pdfDoc;
struct Obj;
struct Perm;

// Byte-order mark, ";" between fields, a line feed alone after every record; the header
// "Control" … "Beitrag des IT-Dienstleisters" and one record per row.
std::string isoMatrixCSV(const std::vector<isoRow>& rows);

// Appends the matrix to an open document: a heading per theme and a table of its rows.
void isoMatrixPDF(pdfDoc& d, const std::vector<isoRow>& rows);

// What the overview's first lines say besides the matrix.
struct isoCoverHead {
  std::string company;
  std::string orgName;
  std::string sync;  // the last sync as lastSync gives it
  Time now;
};
isoCoverHead isoCoverHeadOf(const Tx& tx, const Obj& org);

// The overview document of one customer, made by `author`.
std::string isoCoverPDF(const isoCoverHead& head, const isoContext& ctx,
                        const std::vector<isoRow>& rows, std::string_view author);

// The start page, dated `now` (local day): links to the overview, the CSV, the mandatory
// documents and the evidence, and the list of `files`. All data text is HTML-escaped.
std::string isoStartHTML(std::string_view company, std::string_view orgName,
                         const std::vector<isoRow>& rows, const isoContext& ctx,
                         const std::vector<std::string>& files, const Time& now);

// One resolved evidence text as the start page shows it: a link to the file it names (each
// of several ", "-joined file names its own link) or plain escaped text.
std::string isoLink(std::string_view s);

struct IsoMatrixDoc {
  std::string bytes;
  std::string name;  // "Audit-Uebersicht-ISO27001-<name>", without date and extension
};
// The overview of the customer `orgID` with the quarterly reports counted as present.
// Throws ApiError 404 "Objekt nicht gefunden" when the id names no Organisation (a deleted one
// still gets its document).
IsoMatrixDoc isoMatrixDoc(App& app, std::string_view orgID, std::string_view author);

// GET /api/isomatrix/{org}/pdf (console), GET /api/portal/org/isomatrix.pdf and
// GET /api/portal/org/report.pdf?quarter= (organisation portal).
void hIsoMatrixPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgIsoMatrixPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgReport(App& app, ResponseWriter& w, Request& r, const Perm& p);
void isoDocRoutes(Routes& r);

}  // namespace pelkar

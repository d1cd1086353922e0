#pragma once
// The two compliance documents: the evidence of one customer ("Compliance-Nachweis": scores,
// every check with its result by chapter and, for a framework with a control register, the
// statement of applicability) and the matrix of every customer a caller sees against one
// framework ("Compliance-Matrix"). Both collect their data in one read transaction and draw
// after it has ended, so they may be called from any thread outside a transaction.

#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "render/pdf.h"

namespace pelkar {

class App;
struct CheckResult;
struct Perm;

// The one colour rule of both documents: red for "gap", "fail", "open"; green for "msp",
// "pass", "covered", "manual_done"; amber for "partial", "customer", "manual_open"; gray
// for everything else.
pdfColor statusColor(std::string_view status);

struct CompliancePdf {
  std::string bytes;
  std::string stem;  // "Compliance-<name>[-<framework>]", for sendPDF to date
};

// The evidence document of the customer `orgID` for `framework` ("" for all frameworks),
// naming `author` as its maker. Throws ApiError 404 "Kunde nicht gefunden" when the id names
// no Organisation (deleted ones count) or one without a display name; it does not judge who
// asks, so callers check the caller's rights first.
CompliancePdf compliancePDF(App& app, std::string_view orgID, std::string_view framework,
                            std::string_view author);

// The matrix document drawn from an answer of complianceMatrix (compliance/matrix.h); parts
// that are missing or of another kind count as empty. Its "Stand" is the answer's
// "generated" (the current time when that is no RFC 3339 text).
std::string complianceMatrixPDF(const Json& matrix, std::string_view author);
// Its file-name stem: "Compliance-Matrix-" and the framework id made file-safe, or "alle".
std::string complianceMatrixStem(std::string_view framework);

// The pieces both documents are made of, for the tests.
//
// A score's "Erfüllt" cell: the percentage as "80.0 %", bold, green from 80, amber from 50,
// red below; "–" in gray when nothing of the framework applies (total - na is 0), since a
// percentage there would be a false figure.
pdfCell percentCell(double percent, int total, int na);
// The "Ergebnis" of a check: the value, " – " and the detail, " (betroffen: …)", " ·
// Nachweis: " and the note, and the policy note that covers it, each part only when set.
std::string resultTextDE(const CheckResult& r);

// GET /api/compliance/{id}/pdf?framework=: the evidence document as a download; 404 "Kunde
// nicht gefunden" for a customer the caller does not see.
void hCompliancePDF(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/compliance/matrix/pdf?framework=&org=: the matrix document of complianceMatrix
// with the caller's rights, as a download.
void hComplianceMatrixPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar

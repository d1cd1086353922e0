#pragma once
// The security report: a PDF for the operator's audit records with the result of the
// installation checks, the cryptographic concept and the organisational measures the
// operator has to take, ending with a signature row.
//
//   GET /api/security/report.pdf   admin   Sicherheitsbericht-Pelkar-YYYY-MM-DD.pdf
//
// The document is built in memory from facts gathered beforehand, so building it never
// fails; the download is recorded in the security log before its bytes are sent.

#include <string>
#include <vector>

#include "auth/security_checks.h"
#include "base/http/http.h"
#include "base/timeutil.h"
#include "server/perm.h"

namespace pelkar {

class App;

// What the report states, gathered at one moment.
struct SecReportFacts {
  std::vector<SecCheck> checks;
  std::string company;  // the operator; "Pelkar" when no company name is set
  std::string build;    // the build stamp
  Time now;
  std::string author;  // the caller's display name
  std::string dataDir;
  std::string keyFile;     // the machine key file
  std::string executable;  // the running executable's file name, for the command lines
};

// The finished PDF file.
std::string securityReportPdf(const SecReportFacts& f);

void hSecReport(App& app, ResponseWriter& w, Request& q, const Perm& p);

}  // namespace pelkar

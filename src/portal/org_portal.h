#pragma once
// The organisation portal: the e-mail-code login of a customer's contact persons and the
// routes behind it (module.cpp registers them; the routes under /api/portal/org/ go through
// Routes::orgPortal). Every organisation-portal handler takes its customer from the caller's
// OwnOrg alone.

#include <string>

#include "base/http/http.h"

namespace pelkar {

class App;
struct Perm;

// Six decimal digits with leading zeros, drawn uniformly from the secure random source.
std::string otpCode();

// POST /api/portal/otp/request (open): issues a code to every qualifying user of the address
// and mails it after the transaction, without waiting; the answer is the same whether or not
// anyone got a code (org_login.cpp).
void hOtpRequest(App& app, ResponseWriter& w, Request& r);
// POST /api/portal/otp/verify (open): exchanges a pending code for an e-mail-code session
// (org_login.cpp).
void hOtpVerify(App& app, ResponseWriter& w, Request& r);
// Opens the e-mail-code session of `userID` (8 hours, no other time set) and sets its
// cookie, which the browser keeps for its own session only. Opens its own transaction.
void newSessionOTP(App& app, ResponseWriter& w, const Request& r, const std::string& userID);

// GET /api/portal/org/table/{kind}: one export table as JSON, or with "?format=csv" as a CSV
// download; 404 "Unbekannte Liste" for a kind nobody knows (org_table_route.cpp).
void hOrgTable(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/portal/org/overview: the customer's name, the tables with their row counts, the
// service desk's figures, the compliance scores and the audit documents, in one read
// (org_overview.cpp).
void hOrgOverview(App& app, ResponseWriter& w, Request& r, const Perm& p);

// GET /api/portal/org/ticket/{id}: one work item or activity of the customer with its
// visible log and its working time; 404 "Ticket nicht gefunden" (org_documents.cpp).
void hOrgTicket(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/portal/org/file/{obj}/{att}: an attachment of an object of the customer or of an
// audit document for all customers, vault entries excepted; 404 "Datei nicht gefunden".
void hOrgFile(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/portal/org/template/{name}?format=: the template filled for the customer.
void hOrgTemplate(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/portal/org/compliance.pdf?framework=: the customer's compliance evidence; 404
// with the reason when it cannot be made.
void hOrgCompliancePDF(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar

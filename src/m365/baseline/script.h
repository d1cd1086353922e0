#pragma once
// The remaining-points script: a PowerShell file, for a tenant administrator to run, with
// every baseline setting that no interface can set and that is still open for the customer.

#include <string>

#include "base/http/http.h"

namespace pelkar {

class App;
class Tx;
struct Obj;
struct Perm;

// The file's text without the byte-order mark, every line ending CR LF, as of the
// transaction's time. The customer's name and tenant name come from the organisation's
// properties, which the customer's own tenant fills in: neither can end the comment line it
// stands in, nor add a character to the command it is part of.
std::string blScriptText(const Tx& tx, const Obj& org);

// The short tenant name of the SharePoint Online admin address: "tenantDomain" up to its
// first ".", lower-cased; empty when that is not 1 to 63 letters, digits and "-".
std::string blShortTenant(const Obj& org);

// GET "/api/policies/script?org=ID": the script as a download, 404 "Kunde nicht gefunden"
// for an organisation that is missing or not the caller's.
void hPolicyScript(App& app, ResponseWriter& w, Request& q, const Perm& p);

}  // namespace pelkar

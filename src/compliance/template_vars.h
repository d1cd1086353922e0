#pragma once
// The variables the document templates are filled with: what is known about one customer
// (users, devices, licences, network, contracts, backup, remote support, security score) and
// about the service provider (company data from the settings), and the filling itself.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pelkar {

class Tx;

// Variable name → value; always exactly the 29 names a template may use.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

// The variable set for customer `orgID`, inside the caller's transaction (reads only, opens
// none): every name's default, overlaid by the service provider's values and, when the id
// names an Organisation, by the customer's. Missing or mistyped properties fall back to
// empty texts, zero counts or the defaults; it never throws for the data it reads.
TemplateVars templateVars(const Tx& tx, std::string_view orgID);

// A value made safe for a Markdown table cell: "|" as "/", line feeds as blanks, trimmed.
std::string mdCell(std::string_view s);

// The text with every "{{name}}" of a name in `vars` replaced by its value, in one pass from
// left to right: inserted values are not searched again, and unknown names stay as written.
std::string fillTemplate(std::string_view text, const TemplateVars& vars);

}  // namespace pelkar

#pragma once
// The electronic invoice of a closed month: XRechnung 3.0 in UBL 2.1 syntax (EN 16931), built
// from the month's billing record, the invoice number and date of the close, the seller's
// settings and the buyer's data on the customer. Nothing is stored but, once, a missing
// invoice number.

#include <string>
#include <string_view>
#include <vector>

#include "msp/billing.h"

namespace pelkar {

// "^(?:D-)?(\d{5})\s+(.+)$", compiled once by the module's table step.
void buildZipCity();

struct Address {
  std::string street;
  std::string zip;
  std::string city;
};
// Lines (a "," also ends one), trimmed, empty ones dropped; the first "PLZ Ort" line gives
// postal code and city, the line before it the street. No such line: the first line is the
// street and the rest empty.
Address splitAddress(std::string_view text);

// Two decimals with a point, after rounding to cents: 632.5 gives "632.50".
std::string amt(double v);
// Four decimals, then trailing zeros and a trailing point dropped: 1.5, 2, 1.67.
std::string qtyStr(double v);

struct XRechnung {
  std::string doc;
  std::string number;
  std::vector<std::string> missing;  // non-empty: doc and number are empty
};
// Checks the mandatory data first; with all of it present writes the document, giving the
// month its invoice number when the close record has none (so a write transaction). `org`
// is the stored customer; `b` its record for [from, to).
XRechnung buildXRechnung(Tx& tx, const Obj& org, const billOrg& b, const Month& m);

}  // namespace pelkar

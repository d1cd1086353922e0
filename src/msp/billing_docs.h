#pragma once
// The two documents of a month's billing: the accounting CSV of every position and one
// customer's proof of service as PDF. Pure functions of the records; they build the file
// after the transaction that computed the records has ended.

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "msp/billing.h"

namespace pelkar {

// German euros: "1.234,50 €", "-1.234.567,89 €", "0,00 €".
std::string eur(double v);

// The CSV of every position of the records, in their order, for the month: byte-order mark,
// the header line, nine fields a line, CR LF. Text columns are always quoted and keep the
// writer's formula guard; amounts carry a decimal comma without quotes.
std::string billingCSV(const std::vector<billOrg>& recs, const Month& m);

// The proof of service of one customer's record (with entries), dated `today`.
std::string billingPDF(const std::string& company, const billOrg& b, const Month& m,
                       const Time& today);

}  // namespace pelkar

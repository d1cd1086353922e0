#pragma once
// The console routes of the monthly billing: the list, the month close, the accounting CSV,
// the proof of service and the XRechnung invoice. Each runs in one store transaction and
// builds its file after it.

namespace pelkar {

class Routes;

// GET /api/billing, POST /api/billing/close, GET /api/billing/csv,
// GET /api/billing/{org}/pdf, GET /api/billing/{org}/xrechnung; all behind `console`.
void billingRoutes(Routes& r);

}  // namespace pelkar

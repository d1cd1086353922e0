#pragma once
// The documents of this subsystem that the audit export package of the customer portals
// (portal/org_export.h) is made of, handed to it once per App in the attach step.

namespace pelkar {

class App;

// Fills orgExportProducers(app) with the reports, policy notes, security proofs, audit
// documents, access reviews and the ISO part; the IT handbook joins as `handbook`.
void fillOrgExportProducers(App& app);

}  // namespace pelkar

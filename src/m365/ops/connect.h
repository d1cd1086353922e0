#pragma once
// The connection of each customer organisation to its own tenant: the overview, connecting
// with a connection test and a first sync, disconnecting, and syncing on demand.

namespace pelkar {

class Routes;

// GET "/api/m365/tenants", POST "/api/m365/{id}/connect", "/api/m365/{id}/disconnect" and
// "/api/m365/{id}/sync", for console callers; the three POSTs also need "admin" or "advop".
void addConnectRoutes(Routes& r);

}  // namespace pelkar

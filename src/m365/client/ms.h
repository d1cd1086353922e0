#pragma once
// The App's one Microsoft 365 client, kept in the App's module state so that two Apps in one
// process stay apart.

#include <memory>

#include "m365/client/client.h"

namespace pelkar {

class App;

// The App's client, made on the first call. Every call reads the settings ("m365Mode",
// "m365ClientId", "m365ClientSecret") and the customers' own registrations ("tenantId",
// "appClientId" and the secret "m365cs:" + id of each live "Organisation") in one read
// transaction and hands them to MSClient::configure. Never call it inside a transaction: it
// opens one itself. Never fails.
MSClient& ms(App& app);

// Set-up only, before the first ms call: the transports and the clock of the App's client
// (tests put scripted answers and an instant clock here). The default transport is the
// App's simulator in mode "sim" and the network otherwise.
void setMsTransports(App& app, MSClient::TransportFactory factory,
                     std::shared_ptr<MsClock> clock = systemMsClock());

// The module's attach step: the App's empty client slot and its loopback endpoint, read here
// once. Throws Error when PELKAR_M365_ENDPOINT names no address of this machine, so that no
// server starts with it.
void attachMsClient(App& app);

}  // namespace pelkar

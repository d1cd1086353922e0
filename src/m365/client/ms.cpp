#include "m365/client/ms.h"

#include <mutex>

#include "m365/client/sim_link.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

struct MsLink {
  std::once_flag once;
  std::unique_ptr<MSClient> client;
  MSClient::TransportFactory factory;
  std::shared_ptr<MsClock> clock = systemMsClock();
  std::string endpoint;  // PELKAR_M365_ENDPOINT as it stood when the App started
};

namespace {

MsLink& msLink(App& app) {
  MsLink* l = app.attached().find<MsLink>();
  if (!l) throw Error("Microsoft-365-Client nicht angebunden");
  return *l;
}

}  // namespace

void setMsTransports(App& app, MSClient::TransportFactory factory, std::shared_ptr<MsClock> clock) {
  MsLink& l = msLink(app);
  l.factory = std::move(factory);
  l.clock = std::move(clock);
}

MSClient& ms(App& app) {
  MsLink& l = msLink(app);
  std::call_once(l.once, [&] {
    MSClient::TransportFactory factory = l.factory;
    if (!factory) {
      factory = [&app, endpoint = l.endpoint](const msConfig& cfg) -> std::shared_ptr<MsTransport> {
        if (cfg.Mode == "sim") return simTransport(simHandler(app));
        return netTransport(endpoint);
      };
    }
    l.client = std::make_unique<MSClient>(std::move(factory), l.clock);
  });
  msConfig cfg;
  msCreds tenants;
  app.store().Read([&](const Tx& tx) {
    cfg.Mode = tx.SettingStr("m365Mode", "off");
    cfg.ClientID = tx.SettingStr("m365ClientId", "");
    cfg.Secret = tx.SettingStr("m365ClientSecret", "");
    const auto& secrets = tx.D().Secrets;
    for (const Obj* o : tx.Live("Organisation")) {
      std::string tenant = o->S("tenantId"), id = o->S("appClientId");
      if (tenant.empty() || id.empty()) continue;
      auto it = secrets.find("m365cs:" + o->ID);
      tenants[std::move(tenant)] = msCred{std::move(id), it == secrets.end() ? "" : it->second};
    }
  });
  l.client->configure(cfg, std::move(tenants));
  return *l.client;
}

void attachMsClient(App& app) {
  std::string endpoint = m365EndpointFromEnv();
  app.attached().emplace<MsLink>().endpoint = std::move(endpoint);
}

}  // namespace pelkar

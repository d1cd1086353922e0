#pragma once
// How the monitoring engine joins the App (called by the agent module).

namespace pelkar {

class App;
class Store;
struct Time;
struct ModelEvents;

// Fills the agent's monitoring slots and registers the engine of the object tasks.
void attachHealth(App& app);
// Closing an incident closes its alert through the connector.
void listenHealth(ModelEvents& ev);
// The first step of the job pass, in short transactions of its own: the heartbeat watch, then
// the deletion of old closed alerts.
void healthPass(App& app, Store& store, const Time& now);

}  // namespace pelkar

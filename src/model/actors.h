#pragma once
// Who makes a change. A signed-in person acts with the id of the user object and the
// user's display name; automatic changes carry an empty id and a fixed name. History
// entries keep only the name, log entries the name and the id (model/history.h).

#include <string>

namespace pelkar {

struct Actor {
  std::string ID;    // object id of the acting User; empty for automatic actors
  std::string Name;  // written into history and log entries
};

// The program-wide automatic actors.
inline const Actor systemActor{"", "Pelkar"};
inline const Actor m365Actor{"", "Microsoft 365-Abgleich"};
inline const Actor mailActor{"", "Support-Postfach"};
inline const Actor csatActor{"", "Kunde (Zufriedenheitsumfrage)"};

}  // namespace pelkar

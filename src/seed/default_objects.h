#pragma once
// The objects every store starts with. They are plain data here; the seeding step creates
// each under its fixed id only while no object holds that id, so an administrator's changes
// and deletions survive every restart.

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelkar {

struct DefaultObject {
  std::string id;
  std::string cls;
  Json props;  // a JSON object; numbers as the Parts give them
  std::vector<std::pair<std::string, std::vector<std::string>>> rels;
};

// The groups in the order the seeding creates them (their creation times give the order in
// which lists of one class show them).
std::vector<DefaultObject> defaultRolesAndMonitoring();  // 9 roles, service account, 7 monitors,
                                                         // 3 collection rules, 2 groups
std::vector<DefaultObject> defaultServiceDesk();    // 2 calendars, 4 queues, 4 SLOs, 13 templates
std::vector<DefaultObject> defaultOfferings();      // 2 service offerings, 6 request offerings
std::vector<DefaultObject> defaultConnectors();     // 2 connectors
std::vector<DefaultObject> defaultNotifications();  // 4 e-mail templates, 4 subscriptions
std::vector<DefaultObject> defaultWorkflows();      // 1 workflow

}  // namespace pelkar

#pragma once
// Maintenance plans: recurring work for one customer that the job pass turns into a service
// request with the plan's checklist once it falls due, and the built-in package of eleven
// recommended plans a technician creates for a customer in one step.
//
// The templates are fixed data; maintTplByKey is filled by the table step before any thread
// runs and only read afterwards. The job and the ticket maker run inside the caller's write
// transaction and open none.

#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class App;
class Request;
class ResponseWriter;
class Routes;
struct Perm;
class Tx;
struct Obj;
struct Actor;

struct maintTpl {
  std::string_view Key;
  std::string_view Title;
  std::string_view Interval;
  int Minutes;
  std::string_view Why;
  std::string_view Checklist;  // items joined by "\n", none after the last
};

// The eleven templates in the order the package and the page show them.
const std::vector<maintTpl>& maintTemplates();
// The template with that key, or null. Valid once the table step has run.
const maintTpl* maintTplByKey(std::string_view key);
void buildMaintTplByKey();

// `t` plus one interval in t's own offset ("weekly" 7 days, "quarterly" 3 months, "halfyear"
// 6, "yearly" 12; every other text one month), a missing day rolling into the next month.
Time nextInterval(const Time& t, std::string_view interval);
// When a new plan is first due: for "weekly" the next Tuesday strictly after now's day, else
// the first of the next month; 06:00 UTC either way.
Time firstDue(const Time& now, std::string_view interval);

// Creates the ticket of every active plan whose "nextDue" is not after `now` and moves the
// plan on in its own rhythm past `now` (one ticket however many intervals were missed). A
// plan whose ticket cannot be made stays as it is and is tried on the next pass.
void maintenanceJob(App& app, Tx& tx, const Time& now);

// One service request for the plan, recorded on the plan ("lastCreated", "lastTicket" and
// history). Throws "Objekt nicht gefunden" when the plan names no existing customer, else the
// errors of createObject; the plan is then unchanged.
Obj* createMaintTicket(Tx& tx, const Obj& plan, const Time& now, const Actor& actor);

// The three console handlers, as maintenanceRoutes registers them behind `auth` and
// `console`. Refusals throw ApiError (400 with the German reason).
void hMaintenance(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hMaintenanceStandard(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hMaintenanceRun(App& app, ResponseWriter& w, Request& q, const Perm& p);

// GET /api/maintenance, POST /api/maintenance/standard, POST /api/maintenance/{id}/run.
void maintenanceRoutes(Routes& r);

}  // namespace pelkar

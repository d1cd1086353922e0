#include "m365backup/module.h"

#include "m365backup/service.h"

namespace pelkar {

const Module& m365backupModule() {
  static const Module m = [] {
    Module m;
    m.name = "m365backup";
    m.roles = {{{"m365-backup"},
                [](const RoleCall& call) { return runM365Backup(call.args); },
                {{11, "m365-backup [dienst|lauf|statistik|notfall-export|archiv-export] …", ""}}}};
    return m;
  }();
  return m;
}

}  // namespace pelkar

/*
 * Writes a posture result as JSON, omitting "ok" instead of storing null.
 */
#include "m365/sync/data.h"

namespace pelkar {

void to_json(Json& j, const postureItem& p) {
  j = Json::object();
  if (p.OK) j["ok"] = *p.OK;
  j["detail"] = p.Detail;
}

}  // namespace pelkar

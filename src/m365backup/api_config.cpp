/*
 * Answers false to every call and uses none of its arguments.
 */
#include "m365backup/api_repo.h"

namespace pelkar {

bool mbApiConfig(mbService&, ResponseWriter&, Request&, const mbTenant&, mbRepo&,
                 const std::string&, const Json&) {
  return false;
}

}  // namespace pelkar

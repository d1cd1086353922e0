#pragma once
// Device enrolment: POST "/api/enroll", the public route through which a device joins the
// gateway once with its customer's enrolment token and its Ed25519 public key.

#include "base/http/http.h"

namespace pelkar {

class rgw;

// Checks, in this order: too many failures of the client (429), a body that is no JSON object
// of texts (400, no failure counted), a valid token from a network the customer does not
// allow (403, "net.denied"), an emergency stop over the token's customer (423,
// "enroll.locked"), then token, customer, serial, key and host name (403 and a failure,
// "enroll.denied"). An accepted device replaces the offline records of the same customer
// with its Entra id or host name; a record whose device is online is never replaced. Logs
// "enroll.ok" and answers {"customer","deviceId","updateKey"}.
void hEnroll(rgw& g, ResponseWriter& w, Request& r);

}  // namespace pelkar

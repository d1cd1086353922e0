#pragma once
// Strong sign-in: the second factor with its enrolment and backup codes, re-authentication,
// the own password, the administrator's reset of a second factor, and the credential vault.
//
//   GET  /api/me/security               session  own security settings
//   POST /api/me/mfa/start              session  new pending secret with its QR code
//   POST /api/me/mfa/confirm            session  activates it, answers ten backup codes
//   POST /api/me/mfa/disable            session  password and code; rate-limited
//   POST /api/users/{id}/mfa/reset      admin    removes the user's factor and sessions
//   POST /api/auth/reauth               session  renews the session's confirmation
//   POST /api/me/password               session  own password change
//   GET  /api/credentials               console  the vault's list, never a secret
//   GET  /api/credentials/{id}/secret   console  shows a secret (re-authentication needed)
//   POST /api/credentials/{id}/secret   console  stores a secret
//
// The module also fills the login's second-factor check (AccessGuards::verifySecondFactor)
// and loads the vault key (".vault-key") when it attaches. A missing key file is created,
// except beside sealed secrets: then attaching throws Error (the message names the file and
// the recovery command) and the server does not start.

#include <string>

#include "base/module.h"

namespace pelkar {

class App;

const Module& identityModule();

// The vault key of the App: 32 bytes, or empty when ".vault-key" could not be loaded.
const std::string& vaultKey(App& app);

}  // namespace pelkar

#!/usr/bin/env python3
"""A demo customer contact who has both a password and the organisation portal, against the
running demo server: a session from a mailed code cannot touch how the account signs in (no
second factor, no password), an active second factor is replaced only after the
re-authentication, and the desk's technician keeps contacts' sign-in data but not that of
staff. Codes come from oathtool, an authenticator independent of the server.

Usage: contact_sign_in_test.py PATH-TO-PELKAR
"""
import re
import subprocess
import sys

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
CONTACT = "u.leitung"
LOGIN = "leitung"
NO_ACCESS = {"error": "Kein Zugriff – bitte mit Kennwort anmelden"}


def totp(secret):
    return subprocess.check_output(["oathtool", "--totp", "-b", secret], text=True).strip()


def code_session(srv, email):
    """A session from the e-mail code, as the organisation portal's login makes it."""
    c = e2e.Client(srv)
    status, body = c.call("POST", "/api/portal/otp/request", {"email": email})
    code = body.get("demoCode", "") if isinstance(body, dict) else ""
    check(status == 200 and re.fullmatch(r"\d{6}", code), f"Code anfordern: {status} {body}")
    status, body = c.call("POST", "/api/portal/otp/verify", {"email": email, "code": code})
    check((status, body) == (200, {"ok": True}) and c.sid, f"Code bestätigen: {status} {body}")
    status, home = c.call("GET", "/api/portal/home")
    check(status == 200 and home["me"]["orgPortal"] is True, f"Organisationsportal: {status} {home}")
    return c


def password_login(srv, code=None):
    c = e2e.Client(srv)
    body = {"user": LOGIN, "password": e2e.PASSWORD}
    if code:
        body["code"] = code
    status, answer = c.call("POST", "/api/login", body)
    return status, answer, c


def code_session_changes_nothing(srv, email):
    portal = code_session(srv, email)
    # What a stranger with the mailbox would try: put a factor of their own on the account …
    status, start = portal.call("POST", "/api/me/mfa/start")
    secret = start.get("secret", "") if isinstance(start, dict) else ""
    check((status, start) == (403, NO_ACCESS),
          f"Code-Sitzung startet Faktor: {status} {start.get('error', secret)}")
    status, body = portal.call("POST", "/api/me/mfa/confirm",
                               {"code": totp(secret) if secret else "000000"})
    check((status, body) == (403, NO_ACCESS),
          f"Code-Sitzung bestätigt Faktor: {status} {body.get('error', 'Notfallcodes erhalten')}")
    # … switch one off or set a password.
    for path, req in (("/api/me/mfa/disable", {"password": e2e.PASSWORD, "code": "000000"}),
                      ("/api/me/password", {"old": e2e.PASSWORD, "new": "Fremdes-Kennwort-2026"})):
        status, body = portal.call("POST", path, req)
        check((status, body) == (403, NO_ACCESS), f"Code-Sitzung {path}: {status} {body}")
    # The portal itself still works for the session.
    check(portal.call("GET", "/api/portal/org/overview")[0] == 200, "Übersicht der Code-Sitzung")

    status, answer, _ = password_login(srv)
    check(status == 200 and answer != {"mfa": True},
          f"Anmeldung mit Kennwort danach: {status} {answer}")


def enrol(own):
    """Starts and confirms a factor from the session `own`: the backup codes, or None."""
    status, start = own.call("POST", "/api/me/mfa/start")
    secret = start.get("secret") if isinstance(start, dict) else None
    check(status == 200 and secret, f"Einrichtung starten: {status} {start}")
    if not secret:
        return None
    status, body = own.call("POST", "/api/me/mfa/confirm", {"code": totp(secret)})
    check(status == 200 and len(body.get("backupCodes", [])) == 10, f"Bestätigen: {status} {body}")
    return body.get("backupCodes")


def factor_replaced_after_reauth(srv):
    status, answer, own = password_login(srv)
    check(status == 200, f"Anmeldung mit Kennwort: {status} {answer}")
    backups = enrol(own)
    if not backups:
        return
    status, answer, _ = password_login(srv)
    check((status, answer) == (200, {"mfa": True}), f"Anmeldung fragt nach dem Code: {answer}")

    # The owner confirms password and current factor (this step's code is used up, so a
    # backup code) and sets up a new factor; the old backup codes end with the old factor.
    status, body = own.call("POST", "/api/auth/reauth",
                            {"password": e2e.PASSWORD, "code": backups[0]})
    check((status, body) == (200, {"ok": True}), f"Identität bestätigen: {status} {body}")
    check(enrol(own) is not None, "neuer Faktor nach der Bestätigung")
    status, answer, _ = password_login(srv, backups[1])
    check(status == 401, f"alte Notfallcodes gelten nicht mehr: {status} {answer}")


def desk_keeps_contacts(srv, admin):
    """A technician who is no administrator sets the sign-in data of customer contacts, never
    that of an account with staff roles."""
    tech = e2e.login(srv, "technik")
    check("admin" not in tech.call("GET", "/api/session")[1].get("profiles", []),
          "technik ist kein Administrator")
    org = admin.call("GET", "/api/objects/" + CONTACT)[1]["r"]["org"][0]["id"]
    status, made = tech.call("POST", "/api/objects", {"class": "User", "props": {
        "displayName": "Nina Neu", "email": "nina.alt@baeckerei.test", "userName": "nina.neu",
        "loginEnabled": True, "org": org}})
    check(status == 200, f"neuer Kontakt mit Anmeldedaten: {status} {made}")
    if status != 200:
        return
    status, body = tech.call("PATCH", "/api/objects/" + made["id"], {"props": {
        "email": "nina@baeckerei.test", "portalAudit": True}})
    check(status == 200, f"neue Adresse des Kontakts: {status} {body}")
    code_session(srv, "nina@baeckerei.test")  # she signs in with the address the desk set

    status, body = tech.call("PATCH", "/api/objects/u.kasse", {"props": {"loginEnabled": False}})
    check(status == 200, f"Anmeldung eines Endbenutzers abschalten: {status} {body}")
    refusal = {"error": "Nur Administratoren dürfen Anmeldedaten und Rollen von Benutzern oder "
                        "Administratorkonten ändern"}
    for who, props in (("u.admin", {"email": "technik@fremd.test"}),
                       ("u.support", {"userName": "support2"}),
                       ("u.support", {"loginEnabled": False})):
        status, body = tech.call("PATCH", "/api/objects/" + who, {"props": props})
        check((status, body) == (403, refusal), f"{who} {props}: {status} {body}")


def main():
    tmp = e2e.temp_dir("pelkar-contact-")
    srv = e2e.server_in(PELKAR, tmp, DEMO="1", DEMO_PASSWORD=e2e.PASSWORD)
    try:
        admin = e2e.login(srv, "admin")
        status, contact = admin.call("GET", "/api/objects/" + CONTACT)
        email = contact.get("p", {}).get("email", "") if isinstance(contact, dict) else ""
        check(status == 200 and email and contact["p"].get("portalAudit") is True
              and contact["p"].get("loginEnabled") is True,
              f"Demo-Kontakt mit Kennwort und Organisationsportal: {status} {contact}")
        code_session_changes_nothing(srv, email)
        factor_replaced_after_reauth(srv)
        desk_keeps_contacts(srv, admin)
        # Once the factor is in force, a code session still cannot replace it.
        portal = code_session(srv, email)
        status, body = portal.call("POST", "/api/me/mfa/start")
        check((status, body) == (403, NO_ACCESS),
              f"Code-Sitzung bei aktivem Faktor: {status} {body.get('error', 'Einrichtung')}")
    finally:
        srv.stop()
    e2e.finish()


if __name__ == "__main__":
    main()

"""Writes a key and a certificate for the certificate checks' TLS peer.

usage: make_cert.py <dir> <subject CN> <days from now until notAfter> [issuer O ...]
Without issuer O values the certificate is self-signed under the subject's name; with them the
issuer has those organisation names and no common name. The chain is never verified, so the
key signs whatever issuer the test asks for.
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def main():
    out, cn, days = sys.argv[1], sys.argv[2], int(sys.argv[3])
    orgs = sys.argv[4:]
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    issuer = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, o) for o in orgs]) if orgs else subject
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    not_after = now + datetime.timedelta(days=days)
    cert = (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_after - datetime.timedelta(days=30))
            .not_valid_after(not_after)
            .sign(key, hashes.SHA256()))
    with open(os.path.join(out, "key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(os.path.join(out, "cert.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    print(int(not_after.timestamp()))


main()

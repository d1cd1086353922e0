#!/usr/bin/python3
"""The "Authorization" header that botocore's SigV4Auth (Debian's python3-botocore) computes
for one S3 request, as an independent check of the service's own signer.

  python3 s3_sigv4_check.py REQUEST.json

REQUEST.json: {"method", "url", "headers": {..}, "body", "access", "secret", "region",
"time": "YYYYMMDDTHHMMSSZ"}. Prints the header's value."""

import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    with open(sys.argv[1]) as f:
        r = json.load(f)
    fixed = datetime.datetime.strptime(r["time"], "%Y%m%dT%H%M%SZ")
    req = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode(),
                     headers=r["headers"])
    auth = S3SigV4Auth(Credentials(r["access"], r["secret"]), "s3", r["region"])
    # The signer reads the clock itself; the request's time is fixed like the service's.
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = fixed
        dt.datetime.now.return_value = fixed
        auth.add_auth(req)
    print(req.headers["Authorization"])


if __name__ == "__main__":
    sys.exit(main())

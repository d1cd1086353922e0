#!/usr/bin/env python3
"""A mail sent by swaks to a customer's journal address goes through the journaling receiver
into the customer's spool, and the spool worker, at its own pace of 20 seconds, moves it into
the mail archive: the file goes, the archive's journal counters and seals grow, and the entry
names its source."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import m365b_client  # noqa: E402
import mb_journal_spool  # noqa: E402
from m365backup_journal_test import CID, SECRET, add_customer, serve  # noqa: E402
from m365backup_test import stop  # noqa: E402
from ports import held_port  # noqa: E402


class Archived(unittest.TestCase):
    def test_swaks_mail_reaches_the_archive(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        data = os.path.join(tmp.name, "daten")
        port, http = held_port(), held_port()
        env = {"M365B_SMTP_LISTEN": "127.0.0.1:%d" % port}
        proc = serve(data, env, http)
        c, token, _ = add_customer(tmp.name, http)
        self.assertEqual(stop(proc), 0)
        proc.stdout.close()
        # Started again once the customer exists, so that the worker's first pass, one pace
        # after the start, comes well after the mail is in the spool.
        proc = serve(data, env, http)
        self.addCleanup(lambda: (stop(proc), proc.stdout.close()))
        base = "/api/tenants/%s/archive/" % CID
        status, _, seals = c.request("GET", base + "seals")
        self.assertEqual(status, 200, seals)
        before = len(seals["seals"] or [])

        r = subprocess.run(["swaks", "--to", "JOURNAL-%s@irgendwo.example" % token.upper(),
                            "--server", "127.0.0.1:%d" % port],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("<-  250 2.0.0 Angenommen (Archiv-Warteschlange)\n", r.stdout)
        # One file in the spool, unless a start slow enough to let the worker's first pass come
        # before this look has taken it already; the counters below see one message either way.
        spool = os.path.join(data, "kunden", CID, "journal-spool")
        names = os.listdir(spool)
        self.assertLessEqual(len(names), 1, names)
        for name in names:
            self.assertRegex(name, r"^\d{19}-[0-9a-f]{8}\.enc$")

        # The pass removes the file once the archive is saved and seals after that.
        def sealed():
            status, _, seals = c.request("GET", base + "seals")
            self.assertEqual(status, 200, seals)
            return len(seals["seals"] or [])
        deadline = time.monotonic() + 300
        while (mb_journal_spool.spool_names(data, CID) or sealed() == before) and \
                time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(mb_journal_spool.spool_names(data, CID), [])
        self.assertEqual(sealed(), before + 1)

        status, _, st = c.request("GET", base + "status")
        self.assertEqual(status, 200, st)
        self.assertEqual({k: st["journal"][k] for k in ("in", "ok", "err")},
                         {"in": 1, "ok": 1, "err": 0}, st)
        self.assertNotRegex(st["journal"]["last"], r"^0001-")

        view = m365b_client.make_view(SECRET, {"c": CID, "l": 1, "ar": "*",
                                               "e": int(time.time()) + 600})
        status, _, found = c.request("GET", base + "search", view=view)
        self.assertEqual(status, 200, found)
        self.assertEqual(found["total"], 1, found)
        sha = found["rows"][0]["sha"]
        self.assertTrue(re.fullmatch(r"[0-9a-f]{64}", sha), sha)
        status, _, item = c.request("GET", base + "item?sha=" + sha, view=view)
        self.assertEqual(status, 200, item)
        self.assertEqual(item["entry"]["source"], "journal", item)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

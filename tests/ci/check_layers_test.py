"""The folder order of .ci/check-layers over small source trees of its own."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / ".ci" / "check-layers"

DEPS = """\
base:
server: base
agent: server
m365: agent
m365/client:
m365/sync: m365/client
m365/ops: m365/sync
app: *
"""

FILES = {
    "base/text.h": "",
    "server/app.h": '#include "base/text.h"\n',
    "agent/module.cpp": '#include "server/app.h"\n#include "webfiles/index.h"\n',
    "m365/module.cpp": '#include "m365/ops/offboard.h"\n',
    "m365/client/client.h": '#include "base/text.h"\n',
    "m365/sync/sync.cpp": '#include "m365/client/client.h"\n#include "agent/module.h"\n',
    "m365/ops/offboard.h": '#include "m365/sync/sync.h"\n',
    "app/main.cpp": '#include "m365/module.h"\n#include "agent/module.h"\n',
}


def run(deps=DEPS, extra=None, floors=False):
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for name, text in {**FILES, **(extra or {})}.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        (src / "DEPS").write_text(deps)
        args = [sys.executable, str(SCRIPT), "--root", tmp] + (["--floors"] if floors else [])
        p = subprocess.run(args, capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


class CheckLayersTest(unittest.TestCase):
    def test_sound_tree_passes_and_prints_its_floors(self):
        code, out = run()
        self.assertEqual(code, 0, out)
        code, out = run(floors=True)
        self.assertEqual(code, 0, out)
        self.assertEqual(out.splitlines(), ["app", "m365", "agent", "server", "base",
                                            "m365/: client <- sync <- ops"])

    def test_faults(self):
        cases = [
            ("lower folder includes a higher one",
             DEPS, {"server/x.cpp": '#include "agent/module.h"\n'}, "server darf agent/ nicht"),
            ("sub-folder reaches one above it in its subsystem",
             DEPS, {"m365/client/x.cpp": '#include "m365/sync/sync.h"\n'},
             "m365/client darf m365/sync/ nicht"),
            ("a subsystem's top may not skip to a sibling it does not name",
             DEPS, {"agent/y.cpp": '#include "m365/client/client.h"\n'}, "agent darf m365/client/"),
            ("a sub-folder that names a folder outside its subsystem builds on that alone",
             DEPS + "m365/pure: base\n", {"m365/pure/p.h": '#include "server/app.h"\n'},
             "m365/pure darf server/ nicht"),
            ("circle among the lines",
             DEPS.replace("server: base", "server: base agent"), None, "Kreis"),
            ("folder without a line", DEPS, {"mail/x.h": ""}, "Ordner mail fehlt"),
            ("line without a folder", DEPS + "portal: server\n", None, "portal ist kein Ordner"),
            ("dependency without a line", DEPS.replace("agent: server", "agent: server remote"),
             None, "remote, das keine eigene Zeile"),
        ]
        for name, deps, extra, expected in cases:
            with self.subTest(name):
                code, out = run(deps, extra)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()

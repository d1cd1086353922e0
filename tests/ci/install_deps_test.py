"""scripts/install-deps against a made-up package database: stand-ins for dpkg-query,
apt-get, sudo and npm on PATH, so that the real machine is never touched."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "install-deps"

# dpkg-query: the whole list for -W -f=FORMAT, one package's status for -W -f=FORMAT NAME.
DPKG_QUERY = r"""#!/bin/sh
db="$(dirname "$0")/db"
fmt=""
for a in "$@"; do case "$a" in -f=*) fmt=${a#-f=};; esac; done
name=""
for a in "$@"; do case "$a" in -*) ;; *) name=$a;; esac; done
if [ -n "$name" ]; then
  line=$(grep "^$name|" "$db") || exit 1
  echo "$line" | cut -d'|' -f2 | tr -d '\n'
  exit 0
fi
while IFS='|' read -r pkg status abbrev provides; do
  printf '%s|%s\n' "$abbrev" "$provides"
done < "$db"
"""

LOGGER = """#!/bin/sh
echo "$(basename "$0") $*" >> "$(dirname "$0")/calls"
"""

SUDO = """#!/bin/sh
exec "$@"
"""

INSTALLED = "install ok installed"


class InstallDeps(unittest.TestCase):
    def run_with(self, listed, db):
        """Runs the script over `listed` with the package database `db` (name, status,
        status abbreviation, provides); returns the calls made to apt-get and npm."""
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "scripts").mkdir()
            shutil.copy(SCRIPT, root / "scripts" / "install-deps")
            (root / "deps").mkdir()
            (root / "deps" / "debian.txt").write_text("\n".join(listed) + "\n# Kommentar\n\n")
            browser = root / "tests" / "e2e" / "browser"
            (browser / "node_modules").mkdir(parents=True)
            (browser / "package-lock.json").write_text("{}")
            os.utime(browser / "package-lock.json", (1, 1))
            bin_dir = root / "bin"
            bin_dir.mkdir()
            for name, text in {"dpkg-query": DPKG_QUERY, "apt-get": LOGGER, "npm": LOGGER,
                               "sudo": SUDO}.items():
                (bin_dir / name).write_text(text)
                (bin_dir / name).chmod(0o755)
            (bin_dir / "db").write_text("".join(f"{n}|{s}|{a}|{p}\n" for n, s, a, p in db))
            env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
            r = subprocess.run([str(root / "scripts" / "install-deps")], env=env,
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            calls = bin_dir / "calls"
            return calls.read_text().splitlines() if calls.exists() else []

    def test_a_package_provided_by_another_counts_as_present(self):
        # A nodejs from outside Debian brings its own npm; Debian's npm is not installed.
        db = [
            ("nodejs", INSTALLED, "ii ", "nodejs-dev, nodejs-doc, npm (= 10.8.2)"),
            ("npm", "unknown ok not-installed", "un ", ""),
            ("zstd", INSTALLED, "ii ", ""),
            ("mawk", INSTALLED, "ii ", "awk"),
        ]
        self.assertEqual(self.run_with(["nodejs", "npm", "zstd", "awk"], db), [])

    def test_only_what_is_missing_is_installed(self):
        db = [
            ("nodejs", INSTALLED, "ii ", ""),
            ("npm", "unknown ok not-installed", "un ", ""),
            ("zstd", "deinstall ok config-files", "rc ", ""),
            # A package that is gone provides nothing any more.
            ("olddb", "deinstall ok config-files", "rc ", "zstd"),
        ]
        calls = self.run_with(["nodejs", "npm", "zstd", "nodejs"], db)
        self.assertEqual(calls[0], "apt-get update -qq")
        self.assertEqual(calls[1], "apt-get install -y -qq --no-install-recommends npm zstd")
        self.assertEqual(len(calls), 2)


if __name__ == "__main__":
    unittest.main()

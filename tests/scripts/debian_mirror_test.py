#!/usr/bin/env python3
"""Where the backports suite comes from: scripts/debian-mirror.sh finds the mirror a machine already uses
for bookworm in its own apt sources (deb822 or one-line), and stops with a message when there is none;
the README's install section and the install script spell out no mirror address of their own.

    debian_mirror_test.py SOURCE_DIR WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys

source, work = sys.argv[1], sys.argv[2]
script = os.path.join(source, "scripts", "debian-mirror.sh")
shutil.rmtree(work, ignore_errors=True)

deb822_security = """Types: deb
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main
"""
cases = [
    ("deb822 after a security and a disabled stanza", {
        "sources.list.d/debian.sources": deb822_security + """
Types: deb
URIs: http://disabled.mirror.example/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://source.mirror.example/debian
Suites: bookworm

Types: deb
# a comment naming http://comment.mirror.example/debian
URIs: http://mirror.example/debian http://second.mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
"""}, "http://mirror.example/debian"),
    ("one-line with options", {
        "sources.list": """# deb http://commented.mirror.example/debian bookworm main
deb-src http://source.mirror.example/debian bookworm main
deb http://mirror.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] https://mirror.example/debian bookworm main
"""}, "https://mirror.example/debian"),
    ("deb822 wins over one-line", {
        "sources.list": "deb http://old.mirror.example/debian bookworm main\n",
        "sources.list.d/debian.sources": "Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm\n",
    }, "http://mirror.example/debian"),
    ("only other suites", {
        "sources.list.d/debian.sources": deb822_security,
        "sources.list": "deb http://mirror.example/debian bookworm-backports main\n",
    }, None),
    ("no sources at all", {}, None),
]

failures = []
for name, files, want in cases:
    apt_dir = os.path.join(work, re.sub(r"\W+", "_", name))
    os.makedirs(os.path.join(apt_dir, "sources.list.d"))
    for path, text in files.items():
        with open(os.path.join(apt_dir, path), "w") as f:
            f.write(text)
    result = subprocess.run([script, apt_dir], capture_output=True, text=True, timeout=30)
    if want is not None and (result.returncode, result.stdout) != (0, want + "\n"):
        failures.append(f"{name}: status {result.returncode}, {result.stdout!r}, expected {want!r}")
    if want is None and (result.returncode != 1 or result.stdout != "" or
                         "no Debian bookworm mirror is configured" not in result.stderr):
        failures.append(f"{name}: status {result.returncode}, {result.stdout!r} {result.stderr!r}, expected a refusal")

# No mirror of the project's own: no apt source lines in the README, no address in the install scripts.
source_line = re.compile(r"^\s*(URIs:|deb(-src)?\s).*://", re.MULTILINE)
with open(os.path.join(source, "README.md")) as f:
    for match in source_line.finditer(f.read()):
        failures.append(f"README.md names a mirror: {match.group(0).strip()!r}")
for script_name in ("install-deps.sh", "debian-mirror.sh", "run.sh", "test.sh"):
    with open(os.path.join(source, "scripts", script_name)) as f:
        for number, line in enumerate(f, 1):
            if "://" in line:
                failures.append(f"scripts/{script_name}:{number} holds an address: {line.strip()!r}")

for failure in failures:
    print("FAIL:", failure)
print(f"{len(cases)} source layouts, {len(failures)} failures")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""The real program's command line: help and version answer without a display wherever they stand, the
toolkit's own options (-platform offscreen) are taken by the toolkit, anything else is a usage error with
status 2 (also each malformed or out-of-range value of a run without a window), and a start that cannot
reach a display says why and exits 1 instead of aborting.

    command_line_test.py PROGRAM VERSION CONFIG_HOME
"""

import os
import re
import subprocess
import sys
import time

program, version, config_home = sys.argv[1:4]
base_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
base_env["XDG_CONFIG_HOME"] = config_home
base_env["XDG_STATE_HOME"] = config_home + "-state"
# A runtime folder of its own: a program started by another test must not count as this one's first start.
runtime_dir = os.path.join(config_home, "runtime")
os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
base_env["XDG_RUNTIME_DIR"] = runtime_dir
offscreen_env = dict(base_env, QT_QPA_PLATFORM="offscreen")

# (arguments, environment, status, text standard output starts with, text standard error holds)
usage = "Usage: tessaline-connector [options]\n"
cases = [
    (["--help"], base_env, 0, usage, None),
    (["-h"], base_env, 0, usage, None),
    (["--version"], base_env, 0, f"tessaline-connector {version}\n", None),
    (["-v"], base_env, 0, f"tessaline-connector {version}\n", None),
    # The first of ours answers, whatever follows.
    (["--version", "--bogus"], base_env, 0, f"tessaline-connector {version}\n", None),
    # The toolkit's option is taken by the toolkit; ours is answered after it.
    (["-platform", "offscreen", "--version"], base_env, 0, f"tessaline-connector {version}\n", None),
    # Wherever they stand: after the toolkit's options, even one naming a platform that has no display here.
    (["-platform", "xcb", "--version"], base_env, 0, f"tessaline-connector {version}\n", None),
    (["-platform", "xcb", "-display", ":99", "-h"], base_env, 0, usage, None),
    (["--bogus", "--help"], base_env, 0, usage, None),
    (["stray", "-v"], offscreen_env, 0, f"tessaline-connector {version}\n", None),
    # No display for the platform asked for: a reason and status 1, never the toolkit's abort.
    (["-platform", "xcb"], base_env, 1, "", "Error: no display"),
    (["-platform", "no-such-platform"], base_env, 1, "", "Error: the window system could not be started"),
    (["-platform", "wayland"], dict(base_env, WAYLAND_DISPLAY="no-such-compositor"), 1, "", "Error: "),
    (["-platform", "xcb", "-display", ":99", "-reverse"], base_env, 1, "", "Error: "),
    # ... and bad arguments beside a missing display are still bad arguments.
    (["-platform", "xcb", "--bogus"], base_env, 2, "", 'unknown option "--bogus"'),
    (["--platform=xcb", "-reverse", "stray"], base_env, 2, "", 'unexpected argument "stray"'),
    (["stray"], base_env, 2, "", 'unexpected argument "stray"'),
    (["--bogus"], offscreen_env, 2, "", 'tessaline-connector: unknown option "--bogus"\n' + usage),
    (["stray"], offscreen_env, 2, "", 'tessaline-connector: unexpected argument "stray"\n' + usage),
    (["-platform", "offscreen", "--bogus"], base_env, 2, "", 'unknown option "--bogus"'),
    (["-platform", "offscreen", "offscreen"], base_env, 2, "", 'unexpected argument "offscreen"'),
    # The run without a window: each value is checked before anything starts (no audio server needed).
    (["--headless", "--frob"], base_env, 2, "", 'unknown option "--frob"'),
    (["--headless", "-platform", "offscreen"], base_env, 2, "", 'unknown option "-platform"'),
    (["--headless", "stray"], base_env, 2, "", 'unexpected argument "stray"'),
    (["--headless", "--save=yes"], base_env, 2, "", 'unknown option "--save=yes"'),
    (["--headless", "--live-code"], base_env, 2, "", "--live-code needs a value"),
    (["--headless", "--live-code", "123456789012"], base_env, 2, "", "the live code must have 1 to 11 characters"),
    (["--headless", "--live-code="], base_env, 2, "", "the live code must have 1 to 11 characters"),
    # A live code the settings file (JSON, UTF-8 only) could never hold; the byte is escaped in the message.
    (["--headless", "--live-code", "ab\udcffc"], base_env, 2, "", 'the live code "ab\\xffc" is not UTF-8 text'),
    (["--headless", "--device="], base_env, 2, "", "--device needs the device's display text"),
    (["--headless", "--channels", "1,,2"], base_env, 2, "", 'malformed channel list "1,,2"'),
    (["--headless", "--channels", "1-2"], base_env, 2, "", 'malformed channel list "1-2"'),
    (["--headless", "--channels", " 1"], base_env, 2, "", 'malformed channel list " 1"'),
    (["--headless", "--channels=0"], base_env, 2, "", "channel 0 is out of range (1 to 64)"),
    (["--headless", "--channels=2,65"], base_env, 2, "", "channel 65 is out of range (1 to 64)"),
    (["--headless", "--channels=99999999999"], base_env, 2, "", 'malformed channel list "99999999999"'),
    (["--headless", "--gain-db", "loud"], base_env, 2, "", 'malformed number "loud" for --gain-db'),
    (["--headless", "--gain-db", "0.5"], base_env, 2, "", "--gain-db 0.5 is out of range (-120 to 0)"),
    (["--headless", "--gain-db", "nan"], base_env, 2, "", 'malformed number "nan" for --gain-db'),
    (["--headless", "--gain-db", "inf"], base_env, 2, "", 'malformed number "inf" for --gain-db'),
    (["--headless", "--hold-over", "-1"], base_env, 2, "", "--hold-over -1 is out of range (0 to 86400)"),
    (["--headless", "--hold-over", "1e9"], base_env, 2, "", "--hold-over 1e9 is out of range (0 to 86400)"),
    (["--headless", "--hold-over", "5s"], base_env, 2, "", 'malformed number "5s" for --hold-over'),
    (["--headless", "--offset-ms", "1000.5"], base_env, 2, "", "--offset-ms 1000.5 is out of range (-1000 to 1000)"),
    (["--headless", "--offset-ms", ""], base_env, 2, "", 'malformed number "" for --offset-ms'),
    # The other outputs: the Art-Net address is judged as the options panel judges it.
    (["--headless", "--artnet"], base_env, 2, "", "--artnet needs a value"),
    (["--headless", "--artnet", "2.255.255.256"], base_env, 2, "", 'Art-Net target "2.255.255.256" is not an IPv4 address'),
    (["--headless", "--artnet=::1"], base_env, 2, "", 'Art-Net target "::1" is not an IPv4 address'),
    (["--headless", "--artnet", "10.0.0.1:0"], base_env, 2, "", 'Art-Net target "10.0.0.1:0" has no valid port'),
    (["--headless", "--artnet", "artnet.local"], base_env, 2, "", 'Art-Net target "artnet.local" is not an IPv4'),
    (["--headless", "--mtc"], base_env, 2, "", "--mtc needs a value"),
    (["--headless", "--stopped-output", "freeze"], base_env, 2, "",
     '--stopped-output takes "silence" or "still", not "freeze"'),
    (["--headless", "--stopped-output=still"], base_env, 2, "", "no live code"),
    (["--headless", "--stopped-output", "silence"], base_env, 2, "", "no live code"),
    (["--headless", "--drop-frame", "maybe"], base_env, 2, "", '--drop-frame takes "auto", "yes" or "no", not "maybe"'),
    (["--headless", "--drop-frame=no"], base_env, 2, "", "no live code"),
    (["--headless", "--mtc", "x" * 321], base_env, 2, "", "--mtc: a MIDI port's name has at most 320 characters"),
    # What the user bits carry: a form of its own, or the reason and the forms there are.
    (["--headless", "--user-bits"], base_env, 2, "", "--user-bits needs a value"),
    (["--headless", "--user-bits", "on"], base_env, 2, "",
     '--user-bits: user bits "on": expected off, hex:XXXXXXXX (eight hex digits), date, date:+HHMM (a time zone) '
     'or text:ABCD (four printable ASCII characters)'),
    (["--headless", "--user-bits=hex:12345"], base_env, 2, "", "hex: takes eight hex digits"),
    (["--headless", "--user-bits", "date:+0545"], base_env, 2, "", "the time zone +0545 has no SMPTE 309 code"),
    (["--headless", "--user-bits", "text:TOOLONG"], base_env, 2, "", "text: takes four printable ASCII characters"),
    (["--headless", "--user-bits", "date:+0100", "--user-bits=text:CAM1", "--user-bits", "off"], base_env, 2, "",
     "no live code"),
    # ... and good ones (or "" for none) pass on to the next check.
    (["--headless", "--artnet", "127.0.0.1:6455", "--mtc", "daw:midi_in"], base_env, 2, "", "no live code"),
    (["--headless", "--artnet=", "--mtc="], base_env, 2, "", "no live code"),
    (["--headless", "--list-devices"], base_env, 2, "", "--headless and --list-devices do not go together"),
    (["--list-devices", "--channels", "1"], base_env, 2, "", "--list-devices takes no other options"),
    # Run options belong to a run without a window.
    (["--channels", "1"], offscreen_env, 2, "", 'unknown option "--channels"'),
    (["--artnet", "127.0.0.1"], offscreen_env, 2, "", 'unknown option "--artnet"'),
    # A run with nothing to play: the settings file here has no live code and no device.
    (["--headless"], base_env, 2, "", "no live code: give --live-code CODE"),
    (["--headless", "--live-code", "127"], base_env, 2, "", "no device: give --device TEXT"),
    # Help wins, and lists the run options.
    (["--headless", "--bogus", "--help"], base_env, 0, usage, None),
]

failures = []
for arguments, env, status, out_start, err_holds in cases:
    result = subprocess.run([program, *arguments], env=env, capture_output=True, text=True, timeout=60)
    what = f"{arguments} ({'offscreen' if env is offscreen_env else 'no display'})"
    if result.returncode != status:
        failures.append(f"{what}: status {result.returncode}, expected {status}; stderr: {result.stderr!r}")
    if not result.stdout.startswith(out_start) or (out_start == "" and result.stdout != ""):
        failures.append(f"{what}: standard output {result.stdout!r}, expected it to start with {out_start!r}")
    if err_holds is not None and err_holds not in result.stderr:
        failures.append(f"{what}: standard error {result.stderr!r} lacks {err_holds!r}")
    if status == 0 and "Error" in result.stderr:
        failures.append(f"{what}: standard error {result.stderr!r}")

# --help lists every option of ours.
help_text = subprocess.run([program, "--help"], env=base_env, capture_output=True, text=True, timeout=60).stdout
for option in ("--help", "--version", "--list-devices", "--headless", "--live-code", "--device", "--channels",
               "--gain-db", "--hold-over", "--auto-reconnect", "--no-auto-reconnect", "--offset-ms", "--artnet", "--mtc",
               "--status-listen", "--user-bits", "--stopped-output", "--drop-frame", "--compensate-network-delay",
               "--no-compensate-network-delay", "--save"):
    if option not in help_text:
        failures.append(f"--help does not list {option}")

# The offset's direction, said alike by --help, the man page and the README's table: the code plays the LTC
# ahead of the timeline for a positive offset.
source_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
offset_lines = {"--help": next((line for line in help_text.splitlines() if "--offset-ms" in line), "")}
with open(os.path.join(source_root, "desktop", "tessaline-connector.1.in")) as source:
    page = source.read().split("\\-\\-offset\\-ms", 1)[-1].split("\n.TP", 1)[0]
    offset_lines["the man page"] = page.replace("\\-", "-")
with open(os.path.join(source_root, "README.md")) as source:
    offset_lines["the README"] = next((line for line in source if line.startswith("| `--offset-ms")), "")
for where, line in offset_lines.items():
    if "ahead (earlier), later when negative" not in " ".join(line.split()):
        failures.append(f"{where} says of the offset: {line!r}")

# Each range --help gives (spelled from the same limits as the checks) is the man page's, which is
# written by hand.
with open(os.path.join(source_root, "desktop", "tessaline-connector.1.in")) as source:
    man_entries = [" ".join(entry.replace("\\-", "-").split()) for entry in source.read().split("\n.TP")]
for line in help_text.splitlines():
    named = re.match(r"\s*(--[a-z-]+)\s", line)
    ranged = re.search(r"(-?[0-9.]+) to (-?[0-9.]+)|at most ([0-9]+) characters", line)
    if not named or not ranged:
        continue
    entry = next((e for e in man_entries if e.split(" ", 2)[1:2] == [named.group(1)]), "")
    said = f"{ranged.group(1)} to {ranged.group(2)}" if ranged.group(1) else f"to {ranged.group(3)} characters"
    if not re.search(r"(?<![0-9.])" + re.escape(said) + r"(?![0-9])", entry):
        failures.append(f"the man page says of {named.group(1)} {entry!r}, --help {said!r}")

# No options of ours: the program starts on the platform the toolkit option names and runs until stopped.
running = subprocess.Popen([program, "-platform", "offscreen"], env=base_env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
time.sleep(4)
if running.poll() is not None:
    out, err = running.communicate()
    failures.append(f"-platform offscreen: ended with status {running.returncode}: {err!r}")
else:
    running.terminate()
    out, err = running.communicate(timeout=30)
    if "Error" in err or "usage" in err.lower():
        failures.append(f"-platform offscreen: standard error {err!r}")

for failure in failures:
    print("FAIL:", failure)
print(f"{len(cases) + 1} command lines, {len(failures)} failures")
sys.exit(1 if failures else 0)

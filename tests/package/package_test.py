#!/usr/bin/env python3
"""The Debian package as a user gets it: lintian finds no error, the desktop entry and the metainfo
validate, `apt-get install ./<deb>` installs it, the installed program prints its version, opens its window
under Xvfb with its icon and exits 0 when the window is closed, its systemd user unit passes
`systemd-analyze verify` and is not enabled, and `apt-get purge` leaves no file behind.

    package_test.py DEB ARTIFACTS_DIR

Run as root (or with sudo): it installs and removes the package on this machine. A copy of the package
installed by someone else is not touched: the test stops and says so.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from x_display import Failure, check, close_window_and_wait, find_window, start_xvfb, window_icon_sizes  # noqa: E402

PACKAGE = "tessaline-connector"
APP_ID = "net.tessaline.Connector"
UNIT = f"/usr/lib/systemd/user/{PACKAGE}.service"
as_root = [] if os.geteuid() == 0 else ["sudo", "-n"]


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def installed():
    answer = run("dpkg-query", "-W", "-f=${Status}", PACKAGE)
    return answer.returncode == 0 and "installed" in answer.stdout.split()[-1:]


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    answer = run(*as_root, "apt-get", "-y", "-q", *args, env=env)
    check(answer.returncode == 0, f"apt-get {' '.join(args)} failed:\n{answer.stdout}{answer.stderr}")


def check_statically(deb):
    lint = run("lintian", "--fail-on", "error", "--display-info", deb)
    tags = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
    print("lintian:", "no tags" if not tags else "\n  " + "\n  ".join(tags))
    check(lint.returncode == 0, f"lintian reports errors:\n{lint.stdout}{lint.stderr}")
    with tempfile.TemporaryDirectory() as tree:
        check(run("dpkg-deb", "-x", deb, tree).returncode == 0, "dpkg-deb cannot unpack the package")
        desktop = os.path.join(tree, "usr/share/applications", APP_ID + ".desktop")
        answer = run("desktop-file-validate", desktop)
        check(answer.returncode == 0 and not answer.stdout.strip(),
              f"desktop-file-validate: {answer.stdout}{answer.stderr}")
        metainfo = os.path.join(tree, "usr/share/metainfo", APP_ID + ".metainfo.xml")
        answer = run("appstreamcli", "validate", "--no-net", "--explain", metainfo)
        check(answer.returncode == 0, f"appstreamcli validate: {answer.stdout}{answer.stderr}")
        print("desktop-file-validate and appstreamcli validate --no-net: passed")


def run_installed_program(version, artifacts):
    plain_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    answer = run(f"/usr/bin/{PACKAGE}", "--version", env=plain_env, timeout=30)
    check(answer.returncode == 0 and answer.stdout == f"{PACKAGE} {version}\n",
          f"--version: status {answer.returncode}, {answer.stdout!r} {answer.stderr!r}")
    print("installed --version:", answer.stdout.strip())

    xvfb, display = start_xvfb(open(os.path.join(artifacts, "installed-xvfb.log"), "w"))
    program = None
    try:
        with tempfile.TemporaryDirectory() as config_home:
            # Folders of its own: a copy of the program running elsewhere on the machine is not this one.
            runtime_dir = os.path.join(config_home, "runtime")
            os.makedirs(runtime_dir, mode=0o700)
            env = dict(plain_env, DISPLAY=display, XDG_CONFIG_HOME=config_home, XDG_RUNTIME_DIR=runtime_dir,
                       QT_QPA_PLATFORM="xcb")
            log_path = os.path.join(artifacts, "installed-program.log")
            program = subprocess.Popen([f"/usr/bin/{PACKAGE}"], env=env, stdout=open(log_path, "w"),
                                       stderr=subprocess.STDOUT)
            try:
                window_id = find_window(display, "Tessaline Connector", 60)
            except Failure as failure:
                with open(log_path) as log:
                    raise Failure(f"{failure} on {display} (program {'running' if program.poll() is None else 'ended with status ' + str(program.returncode)}); "
                                  f"its output:\n{log.read()}")
            sizes = window_icon_sizes(display, window_id)
            check((16, 16) in sizes, f"the window's icon sizes are {sizes}")
            subprocess.run(["import", "-window", str(window_id), os.path.join(artifacts, "installed-window.png")],
                           env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=30)
            time.sleep(0.5)
            close_window_and_wait(display, window_id, program, 30, "the installed program")
            print(f"installed program: window shown with icons {sorted(sizes)[0]}..{sorted(sizes)[-1]}, "
                  "closed, exit status 0")
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        xvfb.terminate()
        xvfb.wait(timeout=10)


def check_user_unit():
    """The installed unit: valid (its ExecStart, its man page), a run without a window, and not enabled."""
    answer = run("systemd-analyze", "verify", UNIT, timeout=60)
    check(answer.returncode == 0, f"systemd-analyze verify {UNIT}: {answer.stdout}{answer.stderr}")
    with open(UNIT) as source:
        lines = source.read().splitlines()
    check(f"ExecStart=/usr/bin/{PACKAGE} --headless" in lines and "Restart=on-failure" in lines,
          f"{UNIT} does not start the program with --headless, restarted on failure")
    enabled = [os.path.join(folder, name) for folder in ("/etc/systemd/user", "/usr/lib/systemd/user")
               if os.path.isdir(folder) for name in os.listdir(folder)
               if name.endswith(".wants") and os.path.lexists(os.path.join(folder, name, f"{PACKAGE}.service"))]
    check(not enabled, f"the package enabled its unit: {enabled}")
    print(f"user unit {UNIT}: systemd-analyze verify passed, not enabled")


def main():
    deb, artifacts = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    marker = os.path.join(artifacts, "installed-by-package-test")
    version = run("dpkg-deb", "-f", deb, "Version").stdout.strip()
    try:
        check_statically(deb)
        if installed():
            check(os.path.exists(marker),
                  f"{PACKAGE} is installed on this machine, not by this test; the test installs and purges it: "
                  f"remove it first (apt-get purge {PACKAGE})")
            apt("purge", PACKAGE)
        # What the package would put on the machine, and which of those paths exist without it.
        listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
        paths = [os.path.normpath("/" + line.split()[5]) for line in listing if len(line.split()) >= 6]
        existed = {p for p in paths if os.path.lexists(p)}

        open(marker, "w").close()
        apt("install", "--no-install-recommends", deb)
        try:
            check(installed(), "the package is not installed after apt-get install")
            owned = [os.path.normpath(p) for p in run("dpkg", "-L", PACKAGE).stdout.splitlines() if p.strip()]
            check(f"/usr/bin/{PACKAGE}" in owned, f"dpkg -L lacks /usr/bin/{PACKAGE}")
            check(UNIT in owned, f"dpkg -L lacks {UNIT}")
            check_user_unit()
            run_installed_program(version, artifacts)
        finally:
            # Whatever happened, the machine is left without the package.
            apt("purge", PACKAGE)
            os.remove(marker)
        left = [p for p in owned if p not in existed and os.path.lexists(p)]
        check(not left, f"left behind after purge: {left}")
        print(f"apt-get install and purge: {len(owned)} paths installed, none left behind")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Two real starts of the program for one user: the second brings the first's window to the front, says
why on standard output and exits 0; the first keeps running. After the first is killed, its lock and
socket do not stop the next start from running. A start while the running one does not answer (hung, or
ending) waits a bounded time for its lock: it runs in its place when that one goes, and otherwise fails
with a reason, never ending 0 without a window. A local connection that never sends its line is dropped.
A start with --headless while the window runs fails with status 1. A runtime folder that is not the user's
private one is not used: the program runs without the check."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

program, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
runtime = os.path.join(work, "runtime")
os.makedirs(runtime, mode=0o700)
env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime,
           XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_STATE_HOME=os.path.join(work, "state"), SPDLOG_LEVEL="info")
socket_path = os.path.join(runtime, "TessalineConnector.socket")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)


class Started:
    def __init__(self, name, environment=None):
        self.name = name
        self.lines = []
        self.process = subprocess.Popen([program], env=environment or env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))
            print(f"[{self.name}] {line}", end="", flush=True)

    def saw(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def listening():
    """Whether a program answers on the socket (a dead one's file refuses the connection)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(socket_path)
            return True
        except OSError:
            return False


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def start_again(name, running):
    """A later start while `running` runs: it brings that one's window to the front, says so, and ends 0."""
    later = Started(name)
    try:
        status = later.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        status = None
        later.stop()
    check(status == 0, f"the {name} start ended with {status} (None: it kept running)")
    check(later.saw("TessalineConnector is already running for this user; brought its window to the front", 5),
          f"the {name} start did not say why it ended")
    check(running.saw("a second start asked for the window; brought it to the front", 10),
          f"the {running.name} start did not bring its window to the front")
    check(running.process.poll() is None, f"the {running.name} start ended")


first = Started("first")
third = None
fifth = None
try:
    check(wait_for(listening, 60), "the first start never listened for later ones")
    start_again("second", first)

    # A first start that dies leaves its socket file; the lock goes with the process.
    first.stop(signal.SIGKILL)
    check(os.path.exists(socket_path) and not listening(), "expected the killed program's socket file to stay behind")
    third = Started("third")
    check(wait_for(listening, 60), "the start after a crash did not listen in place of the dead one")
    start_again("fourth", third)

    # The running one hangs, then goes: the later start waits for its lock and runs in its place.
    third.process.send_signal(signal.SIGSTOP)
    fifth = Started("fifth")
    time.sleep(2)
    third.process.kill()
    third.process.wait()
    check(wait_for(listening, 40), "the start after a hung one that ended did not run in its place")
    check(fifth.process.poll() is None, f"the fifth start ended with {fifth.process.returncode}")
    check(fifth.saw("ended without answering; this one runs in its place", 5),
          "the fifth start did not say that it runs in place of the one that did not answer")

    # The running one stays hung: the later start gives up within its bound, says why, and fails.
    fifth.process.send_signal(signal.SIGSTOP)
    began = time.monotonic()
    sixth = Started("sixth")
    try:
        status = sixth.process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        status = None
        sixth.stop(signal.SIGKILL)
    fifth.process.send_signal(signal.SIGCONT)
    check(status == 1, f"the start while the running one hung ended with {status}, expected 1")
    check(time.monotonic() - began < 40, "the start while the running one hung waited too long")
    check(sixth.saw("Error: TessalineConnector is already running for this user, but it did not answer", 5),
          "the start while the running one hung did not say why it failed")
    check(wait_for(listening, 20) and fifth.process.poll() is None, "the hung program did not resume")

    # Someone of this user connects and never completes a line: the connection is dropped soon.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as idle:
        idle.settimeout(15)
        idle.connect(socket_path)
        idle.sendall(b"rai")
        began = time.monotonic()
        try:
            closed = idle.recv(16) == b""
        except OSError:
            closed = False
        check(closed and time.monotonic() - began < 10, "a connection that never sent its line was kept open")
    start_again("seventh", fifth)

    # A start without a window while the window runs does not play beside it: it says why and fails,
    # before it looks at its own choices (here none: no live code, no device).
    headless = subprocess.run([program, "--headless"], env=env, capture_output=True, text=True, timeout=60)
    check(headless.returncode == 1, f"a --headless start while the window runs ended with {headless.returncode}, "
                                    f"expected 1: {headless.stdout}{headless.stderr}")
    check("TessalineConnector is already running for this user" in headless.stdout,
          f"a --headless start while the window runs did not say why: {headless.stdout!r}")
    check(fifth.process.poll() is None, "the window ended when a --headless start came")

    # Runtime folders that are not the user's private one: no lock there, the program runs unchecked.
    open_folder = os.path.join(work, "open-runtime")
    os.makedirs(open_folder)
    os.chmod(open_folder, 0o755)
    for name, folder, why in [("open folder", open_folder, "is open to other users (mode 0755)"),
                              ("relative path", "relative-runtime", "is not an absolute path"),
                              ("shared /tmp", "/tmp", "is the shared temporary folder")]:
        unchecked = Started(name, dict(env, XDG_RUNTIME_DIR=folder))
        try:
            check(unchecked.saw("running without the one-instance check: XDG_RUNTIME_DIR", 30) and
                  unchecked.saw(why, 1), f"the start with the {name} did not say it runs without the check")
            time.sleep(1)
            check(unchecked.process.poll() is None, f"the start with the {name} ended")
        finally:
            unchecked.stop()
    check(not os.path.exists(os.path.join(open_folder, "TessalineConnector.lock")),
          "a lock was made in a folder that is open to other users")
finally:
    for started in (first, third, fifth):
        if started is not None:
            started.stop()

print("single instance:", "FAILED" if failures else "passed", flush=True)
sys.exit(1 if failures else 0)

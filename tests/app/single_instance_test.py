#!/usr/bin/env python3
"""Two real starts of the program for one user: the second brings the first's window to the front, says
why on standard output and exits 0; the first keeps running. After the first is killed, its lock and
socket do not stop the next start from running."""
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
           XDG_CONFIG_HOME=os.path.join(work, "config"), SPDLOG_LEVEL="info")
socket_path = os.path.join(runtime, "TessalineConnector.socket")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)


class Started:
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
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
try:
    check(wait_for(listening, 60), "the first start never listened for later ones")
    start_again("second", first)

    # A first start that dies leaves its socket file; the lock goes with the process.
    first.stop(signal.SIGKILL)
    check(os.path.exists(socket_path) and not listening(), "expected the killed program's socket file to stay behind")
    third = Started("third")
    check(wait_for(listening, 60), "the start after a crash did not listen in place of the dead one")
    start_again("fourth", third)
finally:
    for started in (first, third):
        if started is not None:
            started.stop()

print("single instance:", "FAILED" if failures else "passed", flush=True)
sys.exit(1 if failures else 0)

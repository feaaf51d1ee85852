#!/usr/bin/env python3
"""The status endpoint and the service manager's notifications of the real program without a window, against the
QUIC timecode service on loopback and the test PulseAudio, with the LTC recorded from the sink's monitor and decoded.

Stages:
  refused       --status-listen beyond loopback without `status_token`: status 2 and the message, before anything
                listens or plays (nothing is ever sent to that address); an address that is not one: status 2;
                a port another program holds: status 1
  locked        --status-listen 127.0.0.1:0 with NOTIFY_SOCKET and WATCHDOG_USEC from a socket of the test's own:
                READY=1, the status line as STATUS=, watchdog pings; /status and /metrics say what the status line
                says and what the recorder decodes (the timecode, the channel, the level)
  bounded       oversized, malformed, slow and 60 parallel requests at once: refused or dropped, the LTC recorded
                meanwhile whole, and the endpoint answers again after
  gap           the service holds its datagrams back for 5 s with a 2 s hold-over: locked, holding over, silent
                ("timecode stopped"), locked again, in /status and as STATUS= messages
  reconnecting  the service closes the session: "reconnecting" with its attempt, then locked, one reconnection
                counted
  stalled       the test PulseAudio stopped (SIGSTOP) for 3 s: the watchdog's pings go on
  stopped       SIGTERM: STOPPING=1 and status 0
  token         with `status_token` in settings.json: 401 with nothing else without it or with a wrong one, the live
                code only with it; the file saved with the token is readable by its owner only; no token in the log

Same arguments as end_to_end_test.py; exit status 77 (skipped) when the audio server is not running.
"""

import http.client
import json
import math
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end_test import FPS, STEREO_TEXT, check, eventually, judge_ltc, record, start_service  # noqa: E402
from headless_test import Program, write_settings  # noqa: E402
from headless_test import run_scenario  # noqa: E402

GAIN_DB = -9.0
HOLD_OVER_S = 2.0
WATCHDOG_US = 600_000  # a tick every 0.2 s
TOKEN = "a-test-token-for-the-status-endpoint"


class NotifySocket:
    """The service manager's side of the notify protocol: a datagram socket whose messages are kept with the
    instant they came."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.messages = []  # (monotonic instant, text)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.socket.recv(4096)
            except OSError:
                return
            with self.lock:
                for line in data.decode(errors="replace").split("\n"):
                    if line:
                        self.messages.append((time.monotonic(), line))

    def seen(self, prefix, since=0.0):
        with self.lock:
            return [(t, m) for t, m in self.messages if m.startswith(prefix) and t >= since]


def fetch(port, path, headers=None, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        connection.close()


def status_of(port, headers=None):
    code, _, body = fetch(port, "/status", headers)
    check(code == 200, f"/status: {code} {body!r}")
    return json.loads(body)


def metrics_of(port):
    code, headers, body = fetch(port, "/metrics")
    check(code == 200 and headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"),
          f"/metrics: {code} {headers}")
    values = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            check(name.startswith("tessaline_"), f"/metrics: {name} has no prefix")
            values[name] = float(value)
    return values


def frames_of(label):
    hours, minutes, seconds, frames = (int(part) for part in label.split(":"))
    return ((hours * 60 + minutes) * 60 + seconds) * FPS + frames


def last_output_line(program):
    lines = [line.split("output: ", 1)[1] for line in program.text().splitlines() if "output: " in line]
    return lines[-1] if lines else None


def endpoint_port(program):
    """The port the program took for --status-listen 127.0.0.1:0, as its log names it."""
    program.wait_for("status endpoint on 127.0.0.1:", 30)
    return int(program.text().split("status endpoint on 127.0.0.1:", 1)[1].split()[0].rstrip(","))


def raw_exchange(port, data, wait_s):
    """Sends `data` on a fresh connection; what came back within `wait_s` and whether the server closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait_s) as client:
        client.sendall(data)
        got = b""
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        except socket.timeout:
            return got, False


def slow_client(port, result):
    """One byte every 0.2 s: dropped long before its request would be whole (some 7 s)."""
    started = time.monotonic()
    request = b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        for byte in request:
            try:
                client.send(bytes([byte]))
                client.settimeout(0.2)
                if client.recv(1) == b"":
                    result["dropped_after_s"] = time.monotonic() - started
                    return
            except socket.timeout:
                continue
            except OSError:
                result["dropped_after_s"] = time.monotonic() - started
                return
    result["answered"] = True


def pings_between(notify, start, end):
    return [t for t, _ in notify.seen("WATCHDOG=1", start) if t <= end]


def run(args, work, processes):
    sink = os.environ["TESSALINE_TEST_SINK_STEREO"]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                                              "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    config_home = os.path.join(work, "config")
    runtime_dir = os.path.join(work, "runtime")
    os.makedirs(runtime_dir, mode=0o700)
    env.update(XDG_CONFIG_HOME=config_home, XDG_RUNTIME_DIR=runtime_dir)
    settings = {"device_name": STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 10 ** (GAIN_DB / 20),
                "hold_over_s": HOLD_OVER_S, "auto_reconnect": True}
    write_settings(config_home, settings)

    # refused: before anything listens; the address is never sent to.
    for listen, message in [("0.0.0.0:47999", "status endpoint on 0.0.0.0:47999 needs `status_token`"),
                            ("[::]:47999", "status endpoint on [::]:47999 needs `status_token`"),
                            ("localhost:8750", "is not ADDRESS:PORT")]:
        refused = subprocess.run([args.app, "--headless", "--status-listen", listen], env=env, capture_output=True,
                                 text=True, timeout=60)
        check(refused.returncode == 2 and message in refused.stderr,
              f"refused {listen}: status {refused.returncode}: {refused.stdout}{refused.stderr}")
        check("playing on" not in refused.stdout and "status endpoint on" not in refused.stdout,
              f"refused {listen}: it started before refusing: {refused.stdout}")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        listen = f"127.0.0.1:{taken.getsockname()[1]}"
        refused = subprocess.run([args.app, "--headless", "--status-listen", listen], env=env, capture_output=True,
                                 text=True, timeout=60)
    check(refused.returncode == 1 and f"cannot listen on {listen}" in refused.stdout,
          f"refused: a port in use: status {refused.returncode}: {refused.stdout}{refused.stderr}")
    print("refused: beyond loopback without a token, a name that is no address (status 2), a port in use (1)")

    # locked: the endpoint, the notifications and the LTC agree.
    record_path = os.path.join(work, "service.jsonl")
    service, service_clock = start_service(args, record_path, processes)
    notify = NotifySocket(os.path.join(work, "notify.sock"))
    run_env = dict(env, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=str(WATCHDOG_US))
    program = Program(args.app, ["--headless", "--status-listen", "127.0.0.1:0"], run_env,
                      os.path.join(args.artifacts, "status-app.log"))
    processes.append(program.process)
    port = endpoint_port(program)
    program.wait_for("output: Locked", 60)
    eventually(lambda: notify.seen("READY=1"), 10, "READY=1")
    eventually(lambda: notify.seen("STATUS=Locked · 25 fps"), 10, "STATUS=Locked · 25 fps")
    check(notify.seen("READY=1")[0][0] <= notify.seen("STATUS=Locked")[0][0], "READY=1 came after the lock")
    time.sleep(1.0)

    asked = {}

    def ask_while_recording():
        time.sleep(3.0)  # inside the steady part of the recording
        asked["at"] = time.monotonic()
        asked["status"] = status_of(port)
        asked["after"] = time.monotonic()
        asked["metrics"] = metrics_of(port)

    asker = threading.Thread(target=ask_while_recording)
    asker.start()
    played = record(sink, 2, "front-left,front-right", 2.0, args.ltc_scan, os.path.join(work, "locked.raw"))
    asker.join()
    offsets = judge_ltc("locked", played, {0}, service_clock)
    status, metrics = asked["status"], asked["metrics"]
    print("locked: /status", json.dumps(status))
    check(status["state"] == "locked" and status["silent_reason"] is None, f"locked: state {status['state']}")
    check(status["status_line"] == last_output_line(program) == "Locked · 25 fps",
          f"locked: /status says {status['status_line']!r}, the log {last_output_line(program)!r}")
    check(status["frame_rate"] == 25 and status["rate_text"] == "25 fps", f"locked: rate {status['frame_rate']}")
    check(status["link"]["state"] == "connected" and "live_code" not in status["link"],
          f"locked: link {status['link']}")
    # On loopback the probes' round trip is a fraction of a millisecond; the delay option is off.
    check(status["link"]["round_trip_ms"] is not None and status["link"]["round_trip_ms"] < 20 and
          not status["link"]["lost"] and status["link"]["agreement_ms"] is None and
          "tessaline_round_trip_seconds" in metrics, f"locked: the link's figures {status['link']}")
    ltc = status["outputs"]["ltc"]
    check(ltc["device"] == STEREO_TEXT and ltc["channels"] == [1] and ltc["playing"] and ltc["device_open"],
          f"locked: outputs {ltc}")
    level_db = 20 * math.log10(max(played[0]))
    check(abs(ltc["level_dbfs"] - level_db) < 0.5 and abs(ltc["gain_dbfs"] - GAIN_DB) < 0.01,
          f"locked: level {ltc['level_dbfs']} dBFS, the recording's {level_db:.2f}, gain {ltc['gain_dbfs']}")
    # The timecode it names is the service's at the moment it was asked (the read-out's, without the output's
    # latency), so the LTC heard then stands the judged offset from it.
    service_started = service_clock[0]
    service_frames = frames_of("10:00:00:00") + (asked["at"] - service_started) * FPS
    told = frames_of(status["timecode"])
    check(-2 <= told - service_frames <= (asked["after"] - asked["at"]) * FPS + 3,
          f"locked: /status says {status['timecode']}, the service was at frame {service_frames:.1f} "
          f"(told {told - service_frames:+.1f} frames)")
    print(f"locked: /status timecode {told - service_frames:+.1f} frames from the service's when asked; the LTC "
          f"{offsets[0] * FPS:+.1f} frames; level {ltc['level_dbfs']:.2f} dBFS, recorded {level_db:.2f} dBFS")
    check(metrics['tessaline_output_state{state="locked"}'] == 1 and
          metrics['tessaline_output_state{state="silent"}'] == 0 and
          metrics['tessaline_link_state{state="connected"}'] == 1 and metrics["tessaline_frame_rate"] == 25 and
          metrics["tessaline_reconnections_total"] == 0 and abs(metrics["tessaline_output_level_dbfs"] - level_db) < 0.5,
          f"locked: /metrics {metrics}")
    check(status["verified"] and metrics["tessaline_output_verified"] == 1 and
          metrics["tessaline_frames_played_total"] > 0 and status["counters"]["frames_played"] > 0 and
          metrics["tessaline_frames_skipped_total"] == 0, f"locked: the output check's figures {status['counters']}")
    # The event log's story so far, in order; asking after its last number gives nothing new.
    code, _, body = fetch(port, "/events?after=0")
    story = json.loads(body) if code == 200 else {}
    names = [event.get("event") for event in story.get("events", [])]
    numbers = [event.get("number") for event in story.get("events", [])]
    check(code == 200 and "locked" in names and numbers == list(range(1, len(numbers) + 1)) and
          story["next"] == len(numbers), f"locked: /events {code} {body!r}")
    code, _, body = fetch(port, f"/events?after={story.get('next', 0)}")
    check(code == 200 and json.loads(body)["events"] == [], f"locked: /events after the last {code} {body!r}")
    for path, method, want in [("/", "GET", 404), ("/status", "POST", 405), ("/events?after=x", "GET", 400)]:
        code, _, body = fetch(port, path, method=method)
        check(code == want and len(body) < 64, f"locked: {method} {path}: {code} {body!r}")

    # bounded: all at once while the LTC is recorded.
    abuse_done = threading.Event()
    outcomes = {"slow": {}}

    def abuse():
        try:
            outcomes["oversized"] = raw_exchange(
                port, b"GET /status HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * 40000 + b"\r\n\r\n", 5)
            outcomes["malformed"] = raw_exchange(port, b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" * 20, 5)
            slow = threading.Thread(target=slow_client, args=(port, outcomes["slow"]))
            slow.start()
            held = []
            for _ in range(60):
                try:
                    held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
                except OSError:
                    pass
            # The endpoint takes a bounded number at a time (the rest wait in the listen queue) and drops
            # each that sends nothing at its request deadline.
            opened = time.monotonic()
            waiting = list(held)
            while waiting and time.monotonic() < opened + 15:
                for client in list(waiting):
                    client.settimeout(0.01)
                    try:
                        if client.recv(1) == b"":
                            waiting.remove(client)
                    except socket.timeout:
                        pass
                    except OSError:
                        waiting.remove(client)
                time.sleep(0.1)
            outcomes["held"] = (len(held), len(held) - len(waiting), time.monotonic() - opened)
            for client in held:
                client.close()
            slow.join()
        finally:
            abuse_done.set()

    abuser = threading.Thread(target=abuse)
    abuser.start()
    judge_ltc("bounded", record(sink, 2, "front-left,front-right", 6.0, args.ltc_scan,
                                os.path.join(work, "bounded.raw")), {0}, service_clock)
    abuse_done.wait(30)
    oversized, oversized_closed = outcomes["oversized"]
    check(oversized_closed and (oversized == b"" or oversized.split(b" ")[1] in (b"413", b"414", b"431")),
          f"bounded: an oversized request got {oversized[:80]!r}")
    malformed, malformed_closed = outcomes["malformed"]
    check(malformed_closed and (malformed == b"" or malformed.split(b" ")[1].startswith(b"4")),
          f"bounded: a malformed request got {malformed[:80]!r}")
    check("answered" not in outcomes["slow"] and outcomes["slow"].get("dropped_after_s", 99) < 4,
          f"bounded: the slow client: {outcomes['slow']}")
    check(outcomes["held"][1] == outcomes["held"][0], f"bounded: of {outcomes['held'][0]} idle connections only "
                                                      f"{outcomes['held'][1]} were dropped within 15 s")
    check(status_of(port)["state"] == "locked", "bounded: the endpoint does not answer after")
    print(f"bounded: oversized {oversized[:12]!r}, malformed {malformed[:12]!r}, slow client dropped after "
          f"{outcomes['slow']['dropped_after_s']:.1f} s, {outcomes['held'][0]} idle connections all dropped within "
          f"{outcomes['held'][2]:.1f} s")

    # gap: 5 s without datagrams, 2 s of them held over.
    since = time.monotonic()
    service.stdin.write("gap 5 10\n")
    service.stdin.flush()
    states = []
    while time.monotonic() < since + 11.0:
        s = status_of(port)
        key = (s["state"], s["silent_reason"])
        if not states or states[-1] != key:
            states.append(key)
        time.sleep(0.1)
    service.stdin.write("gap 0 0\n")
    service.stdin.flush()
    print("gap: /status states", states)
    check(states == [("locked", None), ("holding_over", None), ("silent", "timecode stopped"), ("locked", None)],
          f"gap: the states were {states}")
    told = [m for _, m in notify.seen("STATUS=", since)]
    check(len(told) >= 3 and told[0].startswith("STATUS=Holding over") and told[1] == "STATUS=Silent · timecode stopped"
          and told[2] == "STATUS=Locked · 25 fps", f"gap: the notifications were {told}")

    # reconnecting: the service ends the session; the link tries again by itself.
    since = time.monotonic()
    service.stdin.write("close 0 bye\n")
    service.stdin.flush()
    seen = eventually(lambda: (lambda s: s if s["link"]["reconnecting"] else None)(status_of(port)), 10,
                      "/status to say it reconnects")
    check(seen["link"]["reconnect_attempt"] == 1 and "reconnecting, attempt 1" in seen["status_line"],
          f"reconnecting: {seen['link']} {seen['status_line']!r}")
    eventually(lambda: (lambda s: s["state"] == "locked" and s["link"]["state"] == "connected" and
                        not s["link"]["reconnecting"])(status_of(port)), 20, "the link back")
    check(status_of(port)["counters"]["reconnections"] == 1 and metrics_of(port)["tessaline_reconnections_total"] == 1,
          "reconnecting: one reconnection counted")
    check(any("reconnecting, attempt 1" in m for _, m in notify.seen("STATUS=", since)),
          f"reconnecting: no STATUS= said so: {notify.seen('STATUS=', since)}")
    print(f"reconnecting: {seen['status_line']!r}, then locked; counted once")

    # stalled: the audio server stops answering; the program itself does not hang.
    pulse_pid_file = os.path.join(os.path.dirname(os.environ["PULSE_SERVER"].removeprefix("unix:")), "pulse", "pid")
    with open(pulse_pid_file) as source:
        pulse_pid = int(source.read().strip())
    stalled_at = time.monotonic()
    os.kill(pulse_pid, signal.SIGSTOP)
    try:
        time.sleep(3.0)
        answered = status_of(port)
    finally:
        os.kill(pulse_pid, signal.SIGCONT)
    stalled_pings = pings_between(notify, stalled_at, stalled_at + 3.0)
    gaps = [b - a for a, b in zip(stalled_pings, stalled_pings[1:])]
    check(len(stalled_pings) >= 10 and max(gaps, default=9) < WATCHDOG_US / 1e6,
          f"stalled: {len(stalled_pings)} pings in 3 s, the longest gap {max(gaps, default=0):.2f} s")
    all_pings = [t for t, _ in notify.seen("WATCHDOG=1")]
    longest = max(b - a for a, b in zip(all_pings, all_pings[1:]))
    print(f"stalled: {len(stalled_pings)} pings while the audio server was stopped for 3 s (state "
          f"{answered['state']}); {len(all_pings)} pings in all, the longest gap {longest:.2f} s")
    check(longest < WATCHDOG_US / 1e6, f"a gap of {longest:.2f} s between pings")

    # stopped
    program.signal(signal.SIGTERM)
    check(program.wait(30) == 0, f"stopped: status {program.process.returncode}")
    check(notify.seen("STOPPING=1"), "stopped: no STOPPING=1")

    # token: the same endpoint for a client that presents it; the file kept to its owner.
    write_settings(config_home, dict(settings, status_token=TOKEN))
    with_token = Program(args.app, ["--headless", "--status-listen", "127.0.0.1:0", "--save"], env,
                         os.path.join(args.artifacts, "status-token-app.log"))
    processes.append(with_token.process)
    port = endpoint_port(with_token)
    with_token.wait_for("token required", 10)
    for headers in [{}, {"Authorization": "Bearer " + "x" * len(TOKEN)}, {"Authorization": "Bearer " + TOKEN[:-1]},
                    {"Authorization": TOKEN}]:
        for path in ("/status", "/metrics", "/events", "/nowhere"):
            code, _, body = fetch(port, path, headers)
            check(code == 401 and body == "unauthorized\n", f"token: {path} with {headers}: {code} {body!r}")
    good = {"Authorization": "Bearer " + TOKEN}
    # Until the first status tick the endpoint says it is starting (503).
    told = eventually(lambda: (lambda a: json.loads(a[2]) if a[0] == 200 and json.loads(a[2])["link"]["state"] ==
                               "connected" else None)(fetch(port, "/status", good)), 30,
                      "the session, asked with the token")
    check(told["link"]["live_code"] == "127", f"token: the holder is not told the live code: {told['link']}")
    mode = stat.S_IMODE(os.stat(os.path.join(config_home, "TessalineConnector", "settings.json")).st_mode)
    check(mode == 0o600, f"token: settings.json saved with the token has mode {mode:o}")
    with_token.signal(signal.SIGTERM)
    check(with_token.wait(30) == 0, "token: status after SIGTERM")
    for log in (program.text(), with_token.text()):
        check(TOKEN not in log, "the token is in the log")
    print("token: 401 without it or with a wrong one, the live code with it; settings.json 0600; not in the log")
    print("status: every stage passed")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run_scenario(run, "tessaline-status-"))

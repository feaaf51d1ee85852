#!/usr/bin/env python3
"""The real program without a window and without any display: against the QUIC timecode service on loopback
and the test audio server, with the LTC it plays recorded from the sinks' monitors and decoded.

Stages:
  list          --list-devices prints each sink's display text and channel count
  refused       a device or channel the server does not have: the message and status 2
  played        --headless with --device, --channels and --gain-db: LTC on exactly those channels, at that
                level, following the service; settings.json is left as it was
  one instance  a second --headless start ends with status 1, a start with a window with status 1 too
  unreadable    SIGHUP while settings.json is garbage, cut in half, empty, absent or has a key twice: one
                "could not be read" line each, the LTC plays on as it was
  reloaded      SIGHUP after settings.json got another channel mask: the LTC moves there
  stopped       SIGTERM: status 0, and the service sees the close with code 0 and "bye"
  late device   a device named in settings.json that appears 3 s after the start is taken and played; unplugged
                and plugged in again, it is played again; SIGINT ends the run with 0

Same arguments as end_to_end_test.py; exit status 77 (skipped) when the audio server is not running.
"""

import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end_test import (FPS, EIGHT_TEXT, Failure, argument_parser, check, eventually, judge_ltc,  # noqa: E402
                             record, start_service, stop_processes,
                             use_test_audio_server)

LATE_SINK = "tessaline_late"
LATE_TEXT = "Tessaline-Late"  # one word: pactl passes the module arguments as they stand
GAIN_DB = -6.0


class Program:
    """One start of the program without a window; its log is kept in the artifacts folder."""

    def __init__(self, app, arguments, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen([app, *arguments], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path) as source:
            return source.read()

    def wait_for(self, line, timeout):
        return eventually(lambda: line in self.text(), timeout, f"the log line {line!r} in {self.log_path}")

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout):
        return self.process.wait(timeout=timeout)


def write_settings(config_home, settings):
    folder = os.path.join(config_home, "TessalineConnector")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as out:
        json.dump(settings, out)


def read_settings(config_home):
    with open(os.path.join(config_home, "TessalineConnector", "settings.json")) as source:
        return json.load(source)


def load_late_sink():
    """The stereo null sink that appears after the start (a USB interface plugged in); its module number."""
    return subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={LATE_SINK}", "format=float32le",
                           "rate=48000", "channels=2", "channel_map=front-left,front-right",
                           f"sink_properties=device.description={LATE_TEXT}"],
                          capture_output=True, text=True, check=True, timeout=30).stdout.strip()


def service_events(record_path, name):
    with open(record_path) as source:
        return [event for event in map(json.loads, source) if event.get("event") == name]


def run(args, work, processes):
    eight_sink, eight_map = os.environ["TESSALINE_TEST_SINK_8CH"], os.environ["TESSALINE_TEST_SINK_8CH_MAP"]
    stereo_text = "Tessaline Test Stereo"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    config_home = os.path.join(work, "config")
    runtime_dir = os.path.join(work, "runtime")
    os.makedirs(runtime_dir, mode=0o700)
    env.update(XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=config_home + "-state", XDG_RUNTIME_DIR=runtime_dir)

    # list: what --device takes, with the channel count.
    listed = subprocess.run([args.app, "--list-devices"], env=env, capture_output=True, text=True, timeout=60)
    check(listed.returncode == 0, f"list: status {listed.returncode}: {listed.stderr}")
    lines = listed.stdout.splitlines()
    check(f"{stereo_text}\t2" in lines and f"{EIGHT_TEXT}\t8" in lines, f"list: {listed.stdout!r}")
    print("list:", lines)

    # refused: what only the audio server can judge. (arguments, what standard error says)
    write_settings(config_home, {"device_name": EIGHT_TEXT, "channel_mask": 1, "tc_live_code": "x", "gain": 1.0})
    for arguments, message in [
        (["--device", "No Such Device", "--live-code", "127"],
         f"no output device \"No Such Device\"; the output devices are:\n"),
        (["--device", stereo_text, "--channels", "1,3"], f"channel 3 is out of range: \"{stereo_text}\" has 2 channels"),
        (["--device", EIGHT_TEXT, "--channels", "2,9,10"], f"channel 9,10 is out of range: \"{EIGHT_TEXT}\" has 8"),
    ]:
        refused = subprocess.run([args.app, "--headless", *arguments], env=env, capture_output=True, text=True,
                                 timeout=60)
        check(refused.returncode == 2 and message in refused.stderr,
              f"refused {arguments}: status {refused.returncode}, standard error {refused.stderr!r}")
        if "no output device" in message:
            check(f"{EIGHT_TEXT}\t8\n" in refused.stderr, f"refused: no device list in {refused.stderr!r}")
    check(read_settings(config_home)["tc_live_code"] == "x", "refused: a refused start changed settings.json")

    # played: the command line's choices over a file that says otherwise.
    record_path = os.path.join(work, "service.jsonl")
    _, service_clock = start_service(args, record_path, processes)
    before = {"device_name": stereo_text, "channel_mask": 1, "tc_live_code": "999", "gain": 1.0}
    write_settings(config_home, before)
    program = Program(args.app, ["--headless", "--device", EIGHT_TEXT, "--channels", "2,4", "--live-code", "127",
                                 f"--gain-db={GAIN_DB}"], env, os.path.join(args.artifacts, "headless-app.log"))
    processes.append(program.process)
    program.wait_for("output: Locked", 60)
    played = record(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "played.raw"))
    judge_ltc("played", played, {1, 3}, service_clock)
    level_db = 20 * math.log10(max(played[0]))
    print(f"played: peak {level_db:.2f} dBFS with --gain-db {GAIN_DB}")
    check(abs(level_db - GAIN_DB) < 0.5, f"played: peak {level_db:.2f} dBFS, asked for {GAIN_DB}")
    check(read_settings(config_home) == before, "played: the overrides were written without --save")

    # one instance: neither another run without a window nor a window start plays beside it.
    second = subprocess.run([args.app, "--headless", "--device", EIGHT_TEXT, "--live-code", "127"], env=env,
                            capture_output=True, text=True, timeout=60)
    check(second.returncode == 1 and "already running" in second.stdout + second.stderr,
          f"one instance: a second --headless start: status {second.returncode}: {second.stdout}{second.stderr}")
    window = subprocess.run([args.app, "-platform", "offscreen"], env=env, capture_output=True, text=True, timeout=60)
    check(window.returncode == 1 and "runs without a window" in window.stdout + window.stderr,
          f"one instance: a window start: status {window.returncode}: {window.stdout}{window.stderr}")

    # unreadable: SIGHUP while settings.json is half-written (or gone): one line each, and nothing changes.
    settings_path = os.path.join(config_home, "TessalineConnector", "settings.json")
    whole = json.dumps(dict(before, channel_mask=0b100000, device_name=None, hold_over_s=0))
    for name, text in [("garbage", "\x01 garbage"), ("cut in half", whole[:len(whole) // 2]), ("empty", ""),
                       ("absent", None), ("a key twice", '{"channel_mask": 1, "channel_mask": 32}')]:
        if text is None:
            os.remove(settings_path)
        else:
            with open(settings_path, "w") as out:
                out.write(text)
        lines_before = program.text().count("could not be read")
        program.signal(signal.SIGHUP)
        eventually(lambda: program.text().count("could not be read") == lines_before + 1, 20,
                   f"unreadable ({name}): the line that says the file could not be read")
        check(program.process.poll() is None, f"unreadable ({name}): the program ended")
    check("settings re-read:" not in program.text() and "names no device" not in program.text(),
          f"unreadable: a file that could not be read was applied\n{program.text()}")
    judge_ltc("unreadable", record(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "unread.raw")),
              {1, 3}, service_clock)
    print("unreadable: five file states, five lines, the LTC unchanged")

    # reloaded: an edited channel mask moves the LTC (over the command line's --channels).
    write_settings(config_home, dict(before, channel_mask=0b100000))
    program.signal(signal.SIGHUP)
    program.wait_for("settings re-read: channels", 20)
    time.sleep(0.5)  # the stream's buffer
    # 3 s: on PipeWire the recorder joining the sink can make the program's latency reports jump, which it
    # meets with one resync, and a break in a 2 s recording may leave no whole second on either side.
    judge_ltc("reloaded", record(eight_sink, 8, eight_map, 3.0, args.ltc_scan, os.path.join(work, "reloaded.raw")),
              {5}, service_clock)

    # stopped: the session closes with "bye", the program ends with 0.
    program.signal(signal.SIGTERM)
    status = program.wait(30)
    check(status == 0, f"stopped: status {status}\n{program.text()}")
    # The service reports a close once its draining period is over.
    eventually(lambda: [event for event in service_events(record_path, "terminated")
                        if event.get("error_code") == 0 and event.get("reason") == "bye"], 20,
               "the service to see the close with code 0 and \"bye\"")
    check(read_settings(config_home) == dict(before, channel_mask=0b100000), "stopped: settings.json was rewritten")

    # late device: named in settings.json, loaded 3 s after the start.
    write_settings(config_home, {"device_name": LATE_TEXT, "channel_mask": 2, "tc_live_code": "127", "gain": 1.0})
    late = Program(args.app, ["--headless"], env, os.path.join(args.artifacts, "headless-late.log"))
    processes.append(late.process)
    late.wait_for("waiting for the device", 30)
    time.sleep(3.0)
    module = load_late_sink()
    try:
        appeared = time.monotonic()
        late.wait_for(f"playing on {LATE_TEXT}", 30)
        print(f"late device: taken {time.monotonic() - appeared:.2f} s after it appeared")
        # A sink that was just made takes a moment to settle, as a device changed in the window does.
        judge_ltc("late device", record(LATE_SINK, 2, "front-left,front-right", 3.0, args.ltc_scan,
                                        os.path.join(work, "late.raw")), {1}, service_clock)
        # Unplugged and plugged in again: the same device is waited for and played again.
        subprocess.run(["pactl", "unload-module", module], check=True, timeout=30)
        module = None
        eventually(lambda: late.text().count("waiting for the device") == 2, 30, "the wait for the unplugged device")
        module = load_late_sink()
        eventually(lambda: late.text().count(f"playing on {LATE_TEXT}") == 2, 30, "the device plugged in again")
        judge_ltc("plugged again", record(LATE_SINK, 2, "front-left,front-right", 3.0, args.ltc_scan,
                                          os.path.join(work, "again.raw")), {1}, service_clock)
        late.signal(signal.SIGINT)
        status = late.wait(30)
        check(status == 0, f"late device: status {status} after SIGINT\n{late.text()}")
    finally:
        if module is not None:
            subprocess.run(["pactl", "unload-module", module], timeout=30)
    print("headless: every stage passed")


def run_scenario(scenario, prefix, pulseaudio_only=False):
    """Runs `scenario(args, work, processes)` in a fresh work folder; the exit status (77: skipped)."""
    args = argument_parser().parse_args()
    if not use_test_audio_server() or (pulseaudio_only and os.environ.get("TESSALINE_TEST_AUDIO_SERVER") == "pipewire"):
        return 77
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix=prefix)
    processes = []
    try:
        scenario(args, work, processes)
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        stop_processes(processes)


def main():
    return run_scenario(run, "tessaline-headless-")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

#!/usr/bin/env python3
"""Faults injected while the real program plays without a window, and what its event log and counters say:

  stall     the audio server stopped for 300 ms (SIGSTOP, SIGCONT), twice: one "underrun" each, within a
            second of the stop
  jump      the service jumps its timeline by an hour: a resync for the source's move, counted as the source's
  cut       the service sends nothing for 2 s (no hold-over): "silent" with "timecode_stopped", then "locked"
and no skipped, repeated or mislabelled frame of the program's own. The summary line comes at SIGUSR1.

Same arguments as end_to_end_test.py; exit status 77 (skipped) when the test PulseAudio is not running.
"""

import datetime
import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end_test import (Failure, argument_parser, check, start_service, stop_processes,  # noqa: E402
                             use_test_audio_server)
from headless_test import Program  # noqa: E402

STEREO_TEXT = "Tessaline Test Stereo"


def events_of(path):
    lines = []
    with open(path) as source:
        for line in source:
            event = json.loads(line)
            event["t"] = datetime.datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            lines.append(event)
    return lines


def near(events, name, at, before=0.5, after=1.5, **fields):
    return [e for e in events if e["event"] == name and at - before <= e["t"] <= at + after
            and all(e.get(k) == v for k, v in fields.items())]


def run(args, work, processes):
    pulse_pid_file = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), "pulse", "pid")
    check(os.path.exists(pulse_pid_file), f"no PulseAudio pid file at {pulse_pid_file}")
    pulse_pid = int(open(pulse_pid_file).read().strip())
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    state_home = os.path.join(work, "state")
    runtime_dir = os.path.join(work, "runtime")
    os.makedirs(runtime_dir, mode=0o700)
    env.update(XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_STATE_HOME=state_home, XDG_RUNTIME_DIR=runtime_dir)
    service, _ = start_service(args, os.path.join(work, "service.jsonl"), processes)

    def command(line):
        service.stdin.write(line + "\n")
        service.stdin.flush()

    program = Program(args.app, ["--headless", "--device", STEREO_TEXT, "--channels", "1", "--live-code", "127"],
                      env, os.path.join(args.artifacts, "proof-app.log"))
    processes.append(program.process)
    program.wait_for("output: Locked", 60)
    time.sleep(4.0)
    injected = []
    for n in range(2):
        injected.append(("stall", time.time()))
        os.kill(pulse_pid, signal.SIGSTOP)
        time.sleep(0.3)
        os.kill(pulse_pid, signal.SIGCONT)
        # Apart by more than an underrun episode's grouping (3 s) and the server's settling after it.
        time.sleep(6.0)
    injected.append(("jump", time.time()))
    command("jump 3600")
    time.sleep(4.0)
    injected.append(("cut", time.time()))
    command("gap 2 2")
    time.sleep(2.0)
    command("gap 0 0")
    time.sleep(4.0)
    program.signal(signal.SIGUSR1)
    program.wait_for("summary since the start", 10)
    program.signal(signal.SIGTERM)
    check(program.wait(30) == 0, "the program did not end with 0")

    events = events_of(os.path.join(state_home, "TessalineConnector", "events.jsonl"))
    first = events[0]["t"]
    for e in events:
        fields = {k: v for k, v in e.items() if k not in ("time", "event", "t")}
        print(f"  {e['t'] - first:7.2f} s  {e['event']:14} {fields if fields else ''}")
    print("injected:", [(name, round(at - first, 2)) for name, at in injected])
    for name, at in injected:
        if name == "stall":
            found = near(events, "underrun", at)
            print(f"stall at {at - first:.2f} s: {found}")
            check(len(found) == 1, f"stall at {at - first:.2f} s: {len(found)} underrun events")
        elif name == "jump":
            moved = near(events, "resync", at, cause="source_moved") + near(events, "discontinuity", at, cause="source")
            check(moved, f"jump: no resync or discontinuity of the source's near {at - first:.2f} s")
        elif name == "cut":
            check(near(events, "silent", at, after=1.0, reason="timecode_stopped"),
                  f"cut: no silent event near {at - first:.2f} s")
            check(near(events, "locked", at + 2.0, before=0.0, after=2.5), "cut: not locked again after the cut")
    ours = [e for e in events if e["event"] in ("skipped", "repeated", "mislabelled")]
    check(not ours, f"faults of ours counted: {ours}")
    stalls = [e for e in events if e["event"] == "underrun"]
    check(len(stalls) == 2, f"{len(stalls)} underruns for two stalls")
    summary = [line for line in program.text().splitlines() if "summary since the start" in line]
    print(summary[-1])
    check("underruns 2" in summary[-1], f"the summary does not count two underruns: {summary[-1]}")
    print("proof: every injection was logged as what it was")


def main():
    args = argument_parser().parse_args()
    if not use_test_audio_server() or os.environ.get("TESSALINE_TEST_AUDIO_SERVER") == "pipewire":
        return 77
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-proof-")
    processes = []
    try:
        run(args, work, processes)
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        stop_processes(processes)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

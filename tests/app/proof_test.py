#!/usr/bin/env python3
"""Faults injected while the real program plays without a window, and what its event log and counters say.
The program plays on a null sink of the test's own (so that it can be unplugged), with a 5 s hold-over:

  stall      the audio server stopped for 300 ms (SIGSTOP, SIGCONT), twice: one "underrun" each
  jump       the service jumps its timeline by an hour: a "resync" and a "discontinuity" of the source's
  held cut   the service sends nothing for 2 s: "holding_over", no silence, one hold-over counted
  cut        the same without hold-over (settings.json edited, SIGHUP): "silent" ("timecode_stopped"),
             then "locked" again
  unplugged  the sink unloaded and loaded again: "device_lost", then "device_back"
With verify_monitor on, the sink's monitor is decoded too: each stall shows there as what the card played.
Each event within a second of its injection (the underrun's time is when the stall was seen), no skipped,
repeated or mislabelled frame of the program's own anywhere, after a stall or a new device as elsewhere, at
most one start of the LTC after each stall and one after the device came back (reported, with the silence
each stall cost on the card), and the summary at SIGUSR1 counts each as it was.

Same arguments as end_to_end_test.py; exit status 77 (skipped) when the test PulseAudio is not running (the
stall stops the server's process, which PipeWire's run does not have on its own).
"""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end_test import check, start_service  # noqa: E402
from headless_test import LATE_TEXT, Program, load_late_sink, run_scenario, write_settings  # noqa: E402


def events_of(path):
    lines = []
    with open(path) as source:
        for line in source:
            event = json.loads(line)
            event["t"] = datetime.datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            lines.append(event)
    return lines


def near(events, name, at, after=1.0, **fields):
    """The events of this name from `at` (less a little: clocks of two processes) to `after` seconds later."""
    return [e for e in events if e["event"] == name and at - 0.1 <= e["t"] <= at + after
            and all(e.get(k) == v for k, v in fields.items())]


def run(args, work, processes):
    pulse_pid_file = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), "pulse", "pid")
    check(os.path.exists(pulse_pid_file), f"no PulseAudio pid file at {pulse_pid_file}")
    with open(pulse_pid_file) as source:
        pulse_pid = int(source.read().strip())
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    config_home = os.path.join(work, "config")
    state_home = os.path.join(work, "state")
    runtime_dir = os.path.join(work, "runtime")
    os.makedirs(runtime_dir, mode=0o700)
    env.update(XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=state_home, XDG_RUNTIME_DIR=runtime_dir)
    service, _ = start_service(args, os.path.join(work, "service.jsonl"), processes)

    def command(line):
        service.stdin.write(line + "\n")
        service.stdin.flush()

    settings = {"device_name": LATE_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 0.5, "hold_over_s": 5.0,
                "verify_monitor": True}
    write_settings(config_home, settings)
    module = load_late_sink()
    injected = []
    try:
        program = Program(args.app, ["--headless"], env, os.path.join(args.artifacts, "proof-app.log"))
        processes.append(program.process)
        program.wait_for("output: Locked", 60)
        time.sleep(4.0)
        for _ in range(2):
            injected.append(("stall", time.time()))
            os.kill(pulse_pid, signal.SIGSTOP)
            time.sleep(0.3)
            os.kill(pulse_pid, signal.SIGCONT)
            # Apart by more than an underrun episode's grouping (3 s) and the server's settling after it.
            time.sleep(6.0)
        injected.append(("jump", time.time()))
        command("jump 3600")
        time.sleep(4.0)
        for name in ("held cut", "cut"):
            if name == "cut":
                write_settings(config_home, dict(settings, hold_over_s=0.0))
                program.signal(signal.SIGHUP)
                program.wait_for("settings re-read: hold-over", 10)
            injected.append((name, time.time()))
            command("gap 2 2")  # nothing at all from now on
            time.sleep(2.0)
            command("gap 0 0")
            time.sleep(4.0)
        injected.append(("unplugged", time.time()))
        subprocess.run(["pactl", "unload-module", module], check=True, timeout=30)
        module = None
        time.sleep(2.0)
        injected.append(("plugged", time.time()))
        module = load_late_sink()
        program.wait_for(f"playing on {LATE_TEXT}", 30)
        time.sleep(3.0)
        program.signal(signal.SIGUSR1)
        program.wait_for("summary since the start", 10)
        program.signal(signal.SIGTERM)
        check(program.wait(30) == 0, "the program did not end with 0")
    finally:
        if module is not None:
            subprocess.run(["pactl", "unload-module", module], timeout=30)

    logged = events_of(os.path.join(state_home, "TessalineConnector", "events.jsonl"))
    first = logged[0]["t"]
    for e in logged:
        fields = {k: v for k, v in e.items() if k not in ("time", "event", "t")}
        print(f"  {e['t'] - first:7.2f} s  {e['event']:14} {fields if fields else ''}")
    print("injected at:", ", ".join(f"{name} {at - first:.2f} s" for name, at in injected))
    # What the card played, from the sink's monitor: each stall as the silence it played.
    heard = [e for e in logged if e.get("on") == "monitor"]
    events = [e for e in logged if "on" not in e]
    for name, at in injected:
        if name == "stall":
            found = near(heard, "underrun", at, after=1.5)
            check(len(found) == 1, f"the monitor: {len(found)} underruns for the stall at {at - first:.2f} s")
            print(f"the monitor: the stall at {at - first:.2f} s played {found[0]['lost_ms']} ms without LTC")
    print("the monitor's other events:", [(round(e["t"] - first, 2), e["event"]) for e in heard
                                          if e["event"] != "underrun"])
    for name, at in injected:
        if name == "stall":
            found = near(events, "underrun", at)
            check(len(found) == 1, f"stall at {at - first:.2f} s: {len(found)} underrun events")
            print(f"stall at {at - first:.2f} s: logged {found[0]['t'] - at:+.2f} s, {found[0]['lost_ms']} ms lost")
        elif name == "jump":
            check(near(events, "resync", at, cause="source_moved"), f"jump: no resync for the source's move")
            check(near(events, "discontinuity", at, cause="source"), "jump: no discontinuity of the source's")
        elif name == "held cut":
            # Stale after 200 ms, then held over.
            check(near(events, "holding_over", at), f"held cut: no holding_over near {at - first:.2f} s")
            check(not near(events, "silent", at, after=4.0), "held cut: the outputs fell silent")
        elif name == "cut":
            check(near(events, "silent", at, reason="timecode_stopped"), f"cut: no silent near {at - first:.2f} s")
            check(near(events, "locked", at + 2.0, after=2.5), "cut: not locked again after the cut")
        elif name == "unplugged":
            check(near(events, "device_lost", at), f"unplugged: no device_lost near {at - first:.2f} s")
        elif name == "plugged":
            check(near(events, "device_back", at, after=5.0), "plugged: no device_back")
    # Faults of ours: none, after a stall or a new device as anywhere else. The audio server's latency
    # reports after a stall are off for seconds; the LTC plays on where the output's clock has it, or (a
    # server whose clock moved) waits for it to settle and starts once, and a late correction is steered
    # away, never answered with a label played twice or left out.
    ours = [e for e in events if e["event"] in ("skipped", "repeated", "mislabelled")]
    for e in ours:
        print(f"fault of ours at {e['t'] - first:.2f} s: {e['event']} {e.get('frames', 1)} "
              f"(expected {e['expected']}, heard {e['heard']})")
    check(not ours, f"faults of ours counted: {ours}")
    for name, at in injected:
        if name == "stall":
            restarts = near(events, "resync", at, after=4.0, cause="output_broke")
            print(f"stall at {at - first:.2f} s: {len(restarts)} restarts of the LTC")
            check(len(restarts) <= 1, f"stall at {at - first:.2f} s: the LTC started {len(restarts)} times")
            check(not near(events, "not_verified", at, after=4.0), f"stall at {at - first:.2f} s: not verified")
        elif name == "plugged":
            starts = near(events, "resync", at, after=5.0)
            print(f"device back: the LTC started {len(starts)} times ({[e['cause'] for e in starts]})")
            check(len(starts) == 1, f"device back: the LTC started {len(starts)} times")
            check(not near(events, "not_verified", at, after=5.0), "device back: not verified")
    check(len([e for e in events if e["event"] == "underrun"]) == 2, "not two underruns for two stalls")
    summary = [line for line in program.text().splitlines() if "summary since the start" in line][-1]
    print(summary)
    for words in ("the source moved 1 times", "underruns 2", "hold-overs 1", "mislabelled 0"):
        check(words in summary, f"the summary does not say {words!r}: {summary}")
    # Neither the render's decoder nor the card's monitor counts a fault of ours: what the card could not
    # verify through a stall, the jump or the unplugged sink is the underrun's, the source's or the device's.
    faults = re.findall(r"(\d+) faults of ours", summary)
    check(len(faults) == 2 and set(faults) == {"0"}, f"faults of ours in the summary: {faults}: {summary}")

    print("proof: every injection was logged as what it was")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run_scenario(run, "tessaline-proof-", pulseaudio_only=True))

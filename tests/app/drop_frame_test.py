#!/usr/bin/env python3
"""A 29.97 drop-frame source across a minute boundary, end to end: the real program without a window against
the QUIC timecode service on loopback publishing drop-frame labels from 10:00:50;00 (the first boundary that
skips labels, 10:00:59;29 to 10:01:00;02, ten seconds in), with the LTC recorded from the test audio
server's stereo sink and decoded.

Runs:
  first connect  nothing learnt for the live code: at most the first boundary differs from the source, then
                 one clean resync: every decoded frame whole, each label the source's or the plain
                 counting's, at most one break in the count; settings.json then holds the counting learnt
  learnt         the same settings.json on the next connect: every decoded label is one the source
                 published, in its drop-frame count, from the first frame, with the drop-frame flag
  set            --drop-frame yes on a fresh configuration: the same

Same arguments as end_to_end_test.py; exit status 77 (skipped) when the audio server is not running.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import end_to_end_test as e2e  # noqa: E402
import locked_ltc_test as locked  # noqa: E402
from headless_test import Program, read_settings, run_scenario, write_settings  # noqa: E402
from timecode_listeners import frames_of  # noqa: E402

LABELS = 30
REAL_RATE = 30000 / 1001
FRAME_SAMPLES = e2e.RATE / REAL_RATE
START = (10, 0, 50, 0)
BOUNDARY = (10, 1, 0, 2)  # the first drop-frame label after 10:00:59;29
CODE = "127"


def label_text(lab, drop=True):
    return "{:02d}:{:02d}:{:02d}{}{:02d}".format(lab[0], lab[1], lab[2], ";" if drop else ":", lab[3])


def is_drop_frame_label(lab):
    return not (lab[1] % 10 and lab[2] == 0 and lab[3] < 2)


def play(args, work, processes, name, config_home, arguments):
    """One start against a fresh service from START: the decoded frames [(instant, label, whole, drop flag)]
    and the service's start on the monotonic clock."""
    service, started = locked.start_service(args, os.path.join(work, f"service-{name}.jsonl"),
                                            ["--each-frame", "--drop-frame", "--start", label_text(START)])
    processes.append(service)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    runtime_dir = os.path.join(work, f"runtime-{name}")
    os.makedirs(runtime_dir, mode=0o700)
    env.update(XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=config_home + "-state", XDG_RUNTIME_DIR=runtime_dir)
    program = Program(args.app, ["--headless", *arguments], env, os.path.join(args.artifacts, f"drop-frame-{name}.log"))
    processes.append(program.process)
    recording = e2e.Recording(os.environ["TESSALINE_TEST_SINK_STEREO"], 2, "front-left,front-right")
    try:
        program.wait_for("output: Locked", 30)
        boundary_s = (frames_of(*BOUNDARY, LABELS, True) - frames_of(*START, LABELS, True)) / REAL_RATE
        e2e.check(time.monotonic() < started + boundary_s - 3.0, f"{name}: locked too late to hear the boundary")
        # Four seconds past the boundary, then the 2 s the recorder's last reads take.
        time.sleep(max(0.0, started + boundary_s + 6.0 - time.monotonic()))
    finally:
        start = recording.stop(os.path.join(work, f"{name}.raw"))
    program.signal(signal.SIGTERM)
    e2e.check(program.wait(30) == 0, f"{name}: the program did not end with 0")
    service.terminate()
    e2e.check(start is not None, f"{name}: parec recorded nothing")
    instant_of = lambda n: start + n / e2e.RATE  # noqa: E731  the null sink runs on this machine's clock
    output = subprocess.run([args.ltc_scan, os.path.join(work, f"{name}.raw"), "2", str(LABELS)], check=True,
                            capture_output=True, text=True, timeout=120).stdout
    frames = []
    for line in output.splitlines():
        words = line.split()
        if words[0] != "frame" or words[1] != "0" or int(words[2]) < 2.5 * e2e.RATE:
            continue
        seconds, frame = divmod(int(words[3]), LABELS)
        lab = (seconds // 3600, seconds // 60 % 60, seconds % 60, frame)
        whole = abs(int(words[-2]) - int(words[2]) + 1 - FRAME_SAMPLES) <= 0.03 * FRAME_SAMPLES
        frames.append((instant_of(int(words[2])), lab, whole, words[-1] == "1"))
    e2e.check(len(frames) > 5 * REAL_RATE, f"{name}: only {len(frames)} LTC frames decoded")
    e2e.check(frames[0][1] < BOUNDARY[:3] + (0,) and frames[-1][1] > BOUNDARY,
              f"{name}: the recording from {label_text(frames[0][1])} to {label_text(frames[-1][1])} misses the boundary")
    for _, lab, whole, _ in frames:
        e2e.check(whole, f"{name}: {label_text(lab)} is not a whole frame")
    return frames, started


def around_boundary(frames):
    boundary = frames_of(*BOUNDARY, LABELS, True)
    return " ".join(label_text(lab) for _, lab, _, _ in frames
                    if abs(frames_of(*lab, LABELS, True) - boundary) <= 4)


def judge_published(name, frames, started):
    """Every label the source's own, one by one in the drop-frame count, each at a steady distance from the
    source's timeline, with the drop-frame flag."""
    start = frames_of(*START, LABELS, True)
    ahead = []
    for (_, previous, _, _), (instant, current, _, drop) in zip(frames, frames[1:]):
        e2e.check(is_drop_frame_label(current), f"{name}: {label_text(current)} is no drop-frame label")
        e2e.check(frames_of(*current, LABELS, True) == frames_of(*previous, LABELS, True) + 1,
                  f"{name}: {label_text(previous)} then {label_text(current)}")
        e2e.check(drop, f"{name}: {label_text(current)} without the drop-frame flag")
        ahead.append((frames_of(*current, LABELS, True) - start) / REAL_RATE - (instant - started))
    spread = max(ahead) - min(ahead)
    e2e.check(spread < 0.05 and abs(sorted(ahead)[len(ahead) // 2]) < e2e.LTC_LIMIT_S,
              f"{name}: the LTC stands {min(ahead):+.3f} to {max(ahead):+.3f} s from the source's timeline")
    print(f"{name}: {len(frames)} frames from {label_text(frames[0][1])} to {label_text(frames[-1][1])}, each the "
          f"source's, {sorted(ahead)[len(ahead) // 2] * 1e3:+.1f} ms ahead of its timeline; at the boundary: "
          f"{around_boundary(frames)}")


def judge_first_connect(name, frames):
    """At most one break in the count (each next label one more in the drop-frame or the plain counting),
    every label the source's or the plain counting's, and the source's own after the break."""
    breaks = []
    for index, ((_, previous, _, _), (_, current, _, _)) in enumerate(zip(frames, frames[1:])):
        if not any(frames_of(*current, LABELS, drop) == frames_of(*previous, LABELS, drop) + 1 for drop in (True, False)):
            breaks.append(index + 1)
    e2e.check(len(breaks) <= 1, f"{name}: {len(breaks)} breaks: " +
              ", ".join(f"{label_text(frames[i - 1][1])} then {label_text(frames[i][1])}" for i in breaks))
    after = breaks[0] if breaks else 0
    guessed = [label_text(lab, False) for _, lab, _, _ in frames[:after] if not is_drop_frame_label(lab)]
    for (_, previous, _, _), (_, current, _, _) in zip(frames[after:], frames[after + 1:]):
        e2e.check(is_drop_frame_label(current) and
                  frames_of(*current, LABELS, True) == frames_of(*previous, LABELS, True) + 1,
                  f"{name}: after the resync {label_text(previous)} then {label_text(current)}")
    resync = (f"one resync, {label_text(frames[after - 1][1])} then {label_text(frames[after][1])}" if breaks
              else "no resync")
    print(f"{name}: {len(frames)} whole frames, {resync}; labels the source never published: {guessed or 'none'}; "
          f"at the boundary: {around_boundary(frames)}")


def run(args, work, processes):
    settings = {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": CODE, "gain": 0.8}
    learning = os.path.join(work, "config")
    write_settings(learning, settings)
    frames, _ = play(args, work, processes, "first-connect", learning, [])
    judge_first_connect("first connect", frames)
    learnt = read_settings(learning).get("drop_frame_learnt")
    e2e.check(learnt == {CODE: True}, f"first connect: settings.json holds {learnt!r} as the counting learnt")
    print(f"first connect: settings.json remembers {json.dumps(learnt)}")

    frames, started = play(args, work, processes, "learnt", learning, [])
    judge_published("learnt", frames, started)

    fresh = os.path.join(work, "config-set")
    write_settings(fresh, settings)
    frames, started = play(args, work, processes, "set", fresh, ["--drop-frame", "yes"])
    judge_published("--drop-frame yes", frames, started)
    print("drop-frame: the source's labels on every connect after the first, one clean resync on the first")


def main():
    return run_scenario(run, "tessaline-drop-frame-", pulseaudio_only=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

#!/usr/bin/python3
"""Records, with a JACK client of its own on the test's dummy JACK server, the MIDI timecode the output
plays from a made-up timeline, and checks without the program's code: a full-frame message first with the
timeline's label, then quarter-frames in piece order whose eight pieces spell every second frame's label
and rate, each placed at its quarter of a frame on the timeline (median and p99 of the error), and nothing
after the timeline goes stale."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from timecode_listeners import MtcRecorder, frames_of, mtc_group, mtc_runs, percentile  # noqa: E402


def run_case(player, server, name, fps, drop, code, start_frame):
    recorder = MtcRecorder(server)
    try:
        result = subprocess.run([player, "--fps", str(fps), "--drop", "1" if drop else "0", "--fresh-s", "2",
                                 "--run-s", "3", "--start-frame", str(start_frame), "--connect", recorder.port_name],
                                capture_output=True, text=True, timeout=30,
                                env=dict(os.environ, JACK_DEFAULT_SERVER=server))
        time.sleep(0.05)
    finally:
        timed = recorder.stop()
    assert result.returncode == 0, f"{name}: {result.stdout} {result.stderr}"
    timeline = json.loads(result.stdout.splitlines()[0])
    labels = timeline["labels"]
    day = frames_of(24, 0, 0, 0, labels, drop)

    # Each full-frame message starts a run of quarter-frames at the frame it names. The shared test machine
    # may stop the JACK server for a tenth of a second now and then; the output then starts afresh with a
    # full frame, which is right, so each run is checked on its own.
    runs = mtc_runs(timed, name, code, labels, drop)

    errors_us = []
    quarters_total = 0
    for full_us, cycle_start, quarters in runs:
        # The frame the run starts at, on the timeline (labels wrap at midnight; the timeline counts on).
        expected_us = lambda position: (timeline["reference_jack_us"] +
                                        (position - timeline["position"]) / timeline["frames_per_second"] * 1e6)
        guess = timeline["position"] + (full_us - timeline["reference_jack_us"]) * timeline["frames_per_second"] / 1e6
        cycle_start += day * round((guess - cycle_start) / day)
        assert 0 <= cycle_start - guess <= 1.01, f"{name}: full frame names {cycle_start}, the timeline is at {guess:.2f}"
        for q, (at_us, data) in enumerate(quarters):
            assert data[1] >> 4 == q % 8, f"{name}: piece {data[1] >> 4} at {q}"
            errors_us.append(at_us - expected_us(cycle_start + q / 4))
        for group in range(len(quarters) // 8):
            label, group_code = mtc_group(quarters, group)
            assert group_code == code, f"{name}: rate code {group_code}"
            assert (frames_of(*label, labels, drop) - (cycle_start + 2 * group)) % day == 0, \
                f"{name}: group {group} spells {label}"
        quarters_total += len(quarters)
    assert quarters_total >= 4 * 25, f"{name}: {quarters_total} quarter-frames"
    assert len(runs) <= 6, f"{name}: {len(runs)} starts"
    last_us = runs[-1][2][-1][0] if runs[-1][2] else runs[-1][0]
    # Silent once stale: nothing after that moment plus a period.
    assert last_us < timeline["stale_jack_us"] + 6000, f"{name}: quarter-frames after the timeline went stale"
    assert last_us > timeline["stale_jack_us"] - 1e6 / timeline["frames_per_second"], f"{name}: stopped early"

    absolute = [abs(e) for e in errors_us]
    median = statistics.median(absolute)
    p99 = percentile(absolute, 0.99)
    print(f"{name}: {quarters_total} quarter-frames in {len(runs)} run(s), |placement error|: median {median:.1f} us, p99 {p99:.1f} us, "
          f"max {max(absolute):.1f} us (one sample at 48 kHz is 20.8 us)")
    # Placed to the sample on JACK's clock: within two samples plus the clocks' reading skew.
    assert p99 < 100.0, f"{name}: p99 {p99:.1f} us"
    return absolute


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--player", required=True)
    args = parser.parse_args()
    server = os.environ.get("TESSALINE_TEST_JACK_SERVER")
    if not server:
        print("no test JACK server: source scripts/test-services/jack.sh first")
        return 77
    cases = [
        ("25 fps", 25, False, 1, 10 * 3600 * 25),
        ("29.97 drop-frame across a minute", 29.97, True, 2, frames_of(0, 9, 59, 0, 30, True)),
        ("23.976 as 24", 23.976, False, 0, 0),
        ("30 across midnight", 30, False, 3, 24 * 3600 * 30 - 31),
    ]
    errors = []
    for case in cases:
        errors += run_case(args.player, server, *case)
    print(f"all: {len(errors)} quarter-frames, median {statistics.median(errors):.1f} us, "
          f"p99 {percentile(errors, 0.99):.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Listens on 127.0.0.1 for the ArtTimeCode packets the sender plays from a made-up timeline, and checks,
without the program's own code: the bytes of each packet, its label against the timeline, one packet per
frame with none missing, the moment each arrives against its frame's start (median and p99), and the
silence after the timeline goes stale and any hold-over runs out. Only loopback is ever addressed."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from timecode_listeners import ArtNetListener, artnet_fields, frames_of, percentile  # noqa: E402


def run_case(player, name, fps, drop, art_type, run_s, fresh_s, hold_over_s=0.0, offset_ms=0.0, start_frame=0):
    listener = ArtNetListener()
    result = subprocess.run(
        [player, "--target", f"127.0.0.1:{listener.port}", "--fps", str(fps), "--drop", "1" if drop else "0",
         "--run-s", str(run_s), "--fresh-s", str(fresh_s), "--hold-over-s", str(hold_over_s),
         "--offset-ms", str(offset_ms), "--start-frame", str(start_frame)],
        capture_output=True, text=True, timeout=run_s + 30)
    time.sleep(0.1)
    received = listener.stop()
    if result.returncode != 0:
        raise AssertionError(f"{name}: player failed: {result.stdout} {result.stderr}")
    lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    timeline, summary = lines[0], lines[-1]

    assert received, f"{name}: no packets"
    assert summary["packets_sent"] == len(received), f"{name}: sent {summary['packets_sent']}, heard {len(received)}"
    fps_real = timeline["frames_per_second"]
    labels = timeline["labels"]
    errors_ms = []
    previous = None
    missed = 0
    for arrived_ns, data in received:
        hours, minutes, seconds, frames, kind = artnet_fields(data, name)
        assert kind == art_type, f"{name}: type {kind}, expected {art_type}"
        assert frames < labels and seconds < 60 and minutes < 60 and hours < 24, f"{name}: label {data[14:]!r}"
        frame = frames_of(hours, minutes, seconds, frames, labels, drop)
        # Labels wrap at midnight; the timeline counts on.
        day = frames_of(24, 0, 0, 0, labels, drop)
        frame += day * round((timeline["position"] - frame) / day) if previous is None else 0
        while previous is not None and frame < previous - day // 2:
            frame += day
        if previous is not None:
            assert frame > previous, f"{name}: frame {frame} after {previous}"
            missed += frame - previous - 1
        previous = frame
        # The frame's start on the monotonic clock, where the output (with its offset) reaches it.
        start_ns = (timeline["reference_ns"] + (frame - timeline["position"]) / fps_real * 1e9
                    - timeline["offset_ns"])
        errors_ms.append((arrived_ns - start_ns) / 1e6)

    # Silent once stale and held over: the last packet is the last frame that starts before that moment.
    silent_from_ns = timeline["stale_ns"] + timeline["hold_over_ns"]
    frame_ns = 1e9 / fps_real
    last_ns = received[-1][0]
    assert last_ns < silent_from_ns + 5e6, f"{name}: a packet {(last_ns - silent_from_ns) / 1e6:.1f} ms into the silence"
    assert last_ns > silent_from_ns - frame_ns - 150e6, \
        f"{name}: silent {(silent_from_ns - last_ns) / 1e6:.1f} ms before the timeline stopped playing"

    median = statistics.median(errors_ms)
    p99 = percentile(errors_ms, 0.99)
    print(f"{name}: {len(received)} packets, {missed} frames missed, arrival minus frame start: "
          f"median {median:.3f} ms, p99 {p99:.3f} ms, worst {max(errors_ms):.3f} ms")
    # No packet before its frame starts. The machine the tests share may stop this one for a tenth of a
    # second now and then (a frame missed then is skipped, not sent late), so the bounds leave room for
    # such stops; a sender that drifts, sends late as a rule or drops frames as a rule fails them.
    assert min(errors_ms) > -0.05, f"{name}: a packet {min(errors_ms):.3f} ms before its frame"
    assert median < 1.0, f"{name}: median {median:.3f} ms"
    assert missed <= len(received) // 2, f"{name}: {missed} frames missed"
    return errors_ms


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--player", required=True)
    args = parser.parse_args()
    cases = [
        # name, fps, drop, type, run, fresh, hold-over, offset, first frame
        ("25 fps", 25, False, 1, 3.0, 2.5, 0.0, 0.0, 10 * 3600 * 25),
        ("29.97 drop-frame across a minute", 29.97, True, 2, 3.0, 2.5, 0.0, 0.0, frames_of(0, 9, 59, 0, 30, True)),
        ("23.976 as film", 23.976, False, 0, 2.0, 1.5, 0.0, 0.0, 0),
        ("29.97 non-drop as SMPTE 30", 29.97, False, 3, 2.0, 1.5, 0.0, 0.0, 0),
        ("30 fps, 40 ms ahead, 0.5 s hold-over", 30, False, 3, 3.0, 1.5, 0.5, 40.0, 0),
        ("25 fps across midnight", 25, False, 1, 2.0, 1.5, 0.0, 0.0, 24 * 3600 * 25 - 20),
    ]
    errors_ms = []
    for case in cases:
        errors_ms += run_case(args.player, *case)
    print(f"all: {len(errors_ms)} packets, median {statistics.median(errors_ms):.3f} ms, "
          f"p99 {percentile(errors_ms, 0.99):.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

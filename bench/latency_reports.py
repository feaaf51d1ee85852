#!/usr/bin/env python3
"""Whether the audio server's latency reports of a new playback stream tell when its samples are heard: the sink's
monitor is recorded from before the stream starts, latency_report_probe plays clicks on the sink open loop and logs
each buffer's reading (now plus the reported latency, for its first sample), and each reading is set against when
the monitor captured that sample. The monitor's instants come from a line through the earliest read of each half
second while the stream plays (its residuals are printed: a steady monitor has none to speak of). Per run, the
0.5 s medians of (reading - capture) over the stream's first 15 s against their median after 15 s: a drift there
that the monitor does not show is an error of the reports, which an output clock that follows them passes on to
the edges. Prints figures; judges nothing. Needs the test audio server (PULSE_SERVER, TESSALINE_TEST_SINK_STEREO).

  latency_reports.py --probe build/release/bench/latency_report_probe [--runs 3] [--seconds 22]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import end_to_end_test as e2e  # noqa: E402

RATE = e2e.RATE
CLICK_EVERY = 4800


def monitor_clock(stamps, begin, end):
    """A line through the earliest read of each half second in [begin, end): the capture instant of a recorded
    sample, its slope (seconds per sample off nominal) and the points' residuals in ms."""
    t, n = stamps[:, 0], stamps[:, 1]
    lead = t - n / RATE
    points = []
    for at in numpy.arange(begin, end, 0.5):
        inside = (t >= at) & (t < at + 0.5)
        if inside.any():
            i = numpy.argmin(lead[inside])
            points.append((n[inside][i], lead[inside][i]))
    points = numpy.array(points)
    slope, offset = numpy.polyfit(points[:, 0], points[:, 1], 1)
    residuals = (points[:, 1] - (offset + slope * points[:, 0])) * 1e3
    return (lambda c: offset + c / RATE + slope * c), slope, residuals


def run(probe, sink, seconds, work):
    recording = e2e.Recording(sink, 2, "front-left,front-right")
    time.sleep(3.0)  # the recorder's own pickup before the stream starts
    subprocess.run([probe, sink, str(seconds), os.path.join(work, "reports.csv")], check=True, timeout=seconds + 30)
    time.sleep(2.5)
    recording.stop(os.path.join(work, "monitor.raw"))
    stamps = numpy.array(recording.stamps, dtype=float)
    readings = numpy.loadtxt(os.path.join(work, "reports.csv"), delimiter=",", skiprows=1, ndmin=2)
    now, sample, latency = readings[:, 0] * 1e-9, readings[:, 1], readings[:, 2]
    # The monitor steps when a stream joins or leaves the sink: the line is drawn while it plays.
    instant_of, slope, residuals = monitor_clock(stamps, now[0] + 1.0, now[-1] - 0.5)
    left = numpy.fromfile(os.path.join(work, "monitor.raw"), dtype=numpy.float32)[0::2]
    loud = numpy.nonzero(left > 0.5)[0]
    clicks = loud[numpy.concatenate(([True], numpy.diff(loud) > 1))]
    if len(clicks) < 2:
        print("no clicks on the monitor")
        return None
    spacing = numpy.diff(clicks)
    age = now - now[0]
    error_ms = (now + latency - instant_of(clicks[0] + sample)) * 1e3
    settled = numpy.median(error_ms[age >= 15])
    medians = numpy.array([numpy.median(error_ms[(age >= at) & (age < at + 0.5)]) - settled
                           for at in numpy.arange(0, 15, 0.5)])
    print(f"the sink runs {slope * RATE * -1e6:+.1f} ppm against the monotonic clock; the monitor's line residuals "
          f"{residuals.min():+.3f}..{residuals.max():+.3f} ms; {len(clicks)} clicks, "
          f"{'each' if numpy.all(spacing == CLICK_EVERY) else 'NOT each'} {CLICK_EVERY} samples apart")
    print("  reading - capture against after 15 s, 0.5 s medians (ms):", " ".join(f"{m:+.2f}" for m in medians))
    print(f"  over the first 15 s: {medians.min():+.3f}..{medians.max():+.3f} ms")
    return medians.min(), medians.max()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=22.0)
    args = parser.parse_args()
    sink = os.environ.get("TESSALINE_TEST_SINK_STEREO")
    if not sink or not os.environ.get("PULSE_SERVER"):
        print("skipped: the test audio server is not running (scripts/test-services/pulseaudio.sh)")
        return 77
    excursions = []
    for number in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="latency-reports-") as work:
            print(f"run {number + 1}:")
            found = run(args.probe, sink, args.seconds, work)
            if found:
                excursions.append(found[1] - found[0])
    if excursions:
        print(f"the reports' excursion over a new stream's first 15 s (peak to peak of the 0.5 s medians): "
              f"{min(excursions):.3f}..{max(excursions):.3f} ms over {len(excursions)} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())

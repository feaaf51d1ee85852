#!/usr/bin/env python3
"""The LTC's timing as a user's recorder sees it: the real program under Xvfb against the QUIC timecode
service publishing 29.97 fps (30 labels a second, each frame as it begins) and the test audio server.
The sink's monitor is recorded, the LTC decoded, and each frame's first edge set against the service's
own timeline (its start instant on the monotonic clock that every process here shares).

Runs (figures are printed; plots of the edge error against time and of the steadiness go to the artifacts
folder):
  drift       a minute of LTC: no drift against the service (under 2 ms from one half minute to the
              next: a source played at a rounded rate drifts 30 ms; the recorder's own estimate of the
              sink's pace has been seen 50 ppm off, 1.5 ms a half minute), no frame repeated or skipped
  steadiness  over the same minute, each second's transitions on a straight bit grid to two samples (a
              speed that followed each small step of the timeline's estimate bent it by up to 200 us)
  reconnect   the service closes, Connect is pressed again: the edges come back where they were (2 ms)
  busy        two busy loops on the machine: 20 s of LTC decode without a silence, and at most one break
all in one recording of the sink's monitor.

Exit status 77 (skipped) when the test audio server is not running.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end_test as e2e  # noqa: E402  (the shared X server, window and recording helpers)

FPS = 29.97
LABELS = 30
REAL_RATE = 30000 / 1001
FRAME_SAMPLES = e2e.RATE / REAL_RATE


def edges(recording, channel, service_started):
    """[(seconds into the recording, edge error in ms, label index)] for every decoded frame of a channel:
    the error is how late the frame's first edge was captured against where the service's timeline puts it."""
    peaks, frames = recording
    first_label = 10 * 3600 * LABELS
    out = []
    for instant, index in frames[channel]:
        expected = service_started + (index - first_label) / REAL_RATE
        out.append((instant, (instant - expected) * 1000.0, index))
    return out


def record_for(sink, seconds, ltc_scan, path, during=None, labels=LABELS):
    """Records `seconds` after the recorder's 2.5 s pickup, calling `during(elapsed)` about every 0.1 s;
    returns the decoded frames (`labels` a second) and the recording's start on the monotonic clock."""
    recording = e2e.Recording(sink, 2, "front-left,front-right")
    begun = time.monotonic()
    while time.monotonic() - begun < 2.5 + seconds:
        if during:
            during(time.monotonic() - begun - 2.5)
        time.sleep(0.1)
    start = recording.stop(path)
    e2e.check(start is not None, f"parec recorded nothing from {sink}")
    instant_of = sample_clock(recording.stamps, start)
    output = subprocess.run([ltc_scan, path, "2", str(labels)], check=True, capture_output=True, text=True,
                            timeout=120).stdout
    skip = int(2.5 * e2e.RATE)
    frames = [[], []]
    for line in output.splitlines():
        words = line.split()
        if words[0] == "frame" and int(words[2]) >= skip:
            frames[int(words[1])].append((instant_of(int(words[2])), int(words[3])))
    return (None, frames), start


def sample_clock(stamps, start):
    """When the recorder captured each sample, on the monotonic clock: the sink's clock need not run at
    exactly 48 kHz of ours, so its pace comes from the reads themselves. A read comes at the earliest when
    its last sample is captured; through the earliest read of each second runs the line. The reads of
    the sink's pickup (the first 2.5 s) and of the recorder's stop (the last 2 s) come in bursts of their
    own, early by up to a block of the sink, and would tilt it."""
    bins = {}
    for t, n in stamps:
        if t - stamps[0][0] < 2.5 or stamps[-1][0] - t < 2.0:
            continue
        lead = t - n / e2e.RATE
        key = int(t - stamps[0][0])
        if key not in bins or lead < bins[key][1]:
            bins[key] = (n, lead)
    points = list(bins.values())
    if len(points) < 3:
        return lambda n: start + n / e2e.RATE
    mean_n = sum(n for n, _ in points) / len(points)
    mean_lead = sum(lead for _, lead in points) / len(points)
    slope = (sum((n - mean_n) * (lead - mean_lead) for n, lead in points) /
             max(sum((n - mean_n) ** 2 for n, _ in points), 1e-9))
    offset = mean_lead - slope * mean_n
    print(f"recorder: the sink runs {-slope * e2e.RATE * 1e6:+.1f} ppm against the monotonic clock")
    return lambda n: offset + n / e2e.RATE + slope * n


def gaps(run):
    """Places where the next decoded frame is not the next label, or not one frame later."""
    found = []
    for (t0, _, i0), (t1, _, i1) in zip(run, run[1:]):
        if i1 != i0 + 1 or abs((t1 - t0) * e2e.RATE / FRAME_SAMPLES - 1) > 0.05:
            found.append((t0, i0, i1))
    return found


def silent_stretches(path, channel=0, block_s=0.05):
    """(start, end) seconds into a stereo recording where the channel carries no LTC."""
    import array
    samples = array.array("f")
    with open(path, "rb") as source:
        samples.frombytes(source.read())
    mono = samples[channel::2]
    block = int(block_s * e2e.RATE)
    quiet, begun = [], None
    for at in range(0, len(mono) - block, block):
        loud = max(abs(x) for x in mono[at:at + block]) > 0.1
        if not loud and begun is None:
            begun = at
        elif loud and begun is not None:
            quiet.append((begun / e2e.RATE, at / e2e.RATE))
            begun = None
    if begun is not None:
        quiet.append((begun / e2e.RATE, len(mono) / e2e.RATE))
    return quiet


def bit_grid_deviation_us(path, channel, first_s, seconds):
    """Second by second, how far the channel's transitions stand from a straight bit grid (µs): each zero
    crossing (placed between samples by linear interpolation) gets its half-bit number, a line is fitted
    through each second's crossings, and the largest distance from it is that second's figure. A receiver
    that resolves to the LTC sees a bent grid as a speed that wanders."""
    import numpy
    samples = numpy.fromfile(path, dtype=numpy.float32)[channel::2]
    half_bit = e2e.RATE / REAL_RATE / 160.0
    out = []
    for second in range(int(seconds)):
        at = int((first_s + second) * e2e.RATE)
        block = samples[at:at + e2e.RATE].astype(numpy.float64)
        if len(block) < e2e.RATE:
            break
        sign = block < 0
        i = numpy.nonzero(sign[:-1] != sign[1:])[0]
        crossings = i + block[i] / (block[i] - block[i + 1])
        steps = numpy.diff(crossings) / half_bit
        if len(crossings) < 100 or numpy.any((steps < 0.5) | (steps > 2.5)):
            out.append(None)  # silence or a break in this second
            continue
        halves = numpy.concatenate(([0], numpy.cumsum(numpy.rint(steps))))
        slope, offset = numpy.polyfit(halves, crossings, 1)
        out.append(float(numpy.max(numpy.abs(crossings - (offset + slope * halves)))) * 1e6 / e2e.RATE)
    return out


def summary(name, run):
    errors = sorted(abs(e) for _, e, _ in run)
    p99 = errors[min(len(errors) - 1, int(0.99 * len(errors)))]
    print(f"{name}: {len(run)} frames, edge error median {statistics.median(e for _, e, _ in run):+.2f} ms, "
          f"|error| p99 {p99:.2f} ms, spread {max(e for _, e, _ in run) - min(e for _, e, _ in run):.2f} ms")


def plot(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(len(runs), 1, figsize=(8, 2.6 * len(runs)), squeeze=False)
    for axis, (title, run, marks) in zip(axes[:, 0], runs):
        start = run[0][0]
        axis.plot([t - start for t, _, _ in run], [e for _, e, _ in run], ".", markersize=2)
        for label, at in marks:
            axis.axvline(at - start, color="grey", linewidth=0.8)
            axis.annotate(label, (at - start, 0), xytext=(3, 3), textcoords="offset points", fontsize=8)
        axis.set_title(title, fontsize=9)
        axis.set_xlabel("seconds")
        axis.set_ylabel("edge error (ms)")
        axis.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def plot_steadiness(grid, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axis = plt.subplots(1, 1, figsize=(8, 2.6))
    seconds = [n for n, d in enumerate(grid) if d is not None]
    axis.plot(seconds, [grid[n] for n in seconds], ".-", markersize=3, linewidth=0.6)
    axis.axhline(1e6 / e2e.RATE, color="grey", linewidth=0.8)
    axis.annotate("one sample", (0, 1e6 / e2e.RATE), xytext=(3, 3), textcoords="offset points", fontsize=8)
    axis.set_title("29.97 fps: each second's largest distance of a transition from a straight bit grid", fontsize=9)
    axis.set_xlabel("seconds")
    axis.set_ylabel("deviation (us)")
    axis.set_ylim(bottom=0)
    axis.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def stereo_sink():
    """The test audio server's stereo sink, or None (with a line that says why) when it is not running."""
    for name in ("PULSE_SERVER", "TESSALINE_TEST_SINK_STEREO"):
        if not os.environ.get(name):
            print(f"skipped: {name} is not set (scripts/test-services/pulseaudio.sh starts the test audio server)")
            return None
    return os.environ["TESSALINE_TEST_SINK_STEREO"]


def start_service(args, record_path, extra, fps=FPS):
    """The timecode service at `fps` (29.97 unless told) on the test port, recording into `record_path`;
    returns it and the instant its timeline started (10:00:00:00) on the monotonic clock."""
    service = subprocess.Popen([args.python, args.service, "serve", "--pki", args.pki, "--port", str(args.port),
                                "--fps", str(fps), "--record", record_path, *extra],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = service.stdout.readline()
    e2e.check(ready.startswith("ready"), f"the service did not start on UDP port {args.port}: {ready!r}")
    with open(record_path) as source:
        started = next(json.loads(line) for line in source if '"clock"' in line)["started"]
    return service, started


def main():
    parser = e2e.argument_parser()
    parser.add_argument("--drift-seconds", type=float, default=60)
    args = parser.parse_args()

    sink = stereo_sink()
    if sink is None:
        return 77
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-locked-")
    processes = []

    def stop_all():
        e2e.stop_processes(processes)

    try:
        xvfb, display = e2e.start_xvfb(open(os.path.join(args.artifacts, "locked-xvfb.log"), "w"))
        processes.append(xvfb)
        service, started = start_service(args, os.path.join(work, "service.jsonl"), ["--each-frame"])
        processes.append(service)

        app, window_id = e2e.start_program(args, display, os.path.join(work, "config"),
                                           {"device_name": e2e.STEREO_TEXT, "channel_mask": 1,
                                            "tc_live_code": "127", "gain": 0.8}, "locked-app.log")
        processes.append(app)
        screen = e2e.Screen(display, window_id, args.artifacts)
        time.sleep(1.0)

        def connect():
            screen.click(*e2e.connect_button(screen))
            e2e.eventually(lambda: e2e.count_colour(screen.shot("locked"), e2e.connect_button_box(screen),
                                                    e2e.GREEN) > 50, 60, "the Connect button to turn green")

        connect()

        # One recording for every run, so that the recorder's own arrival (a new client can change the
        # sink's latency) and its start-time estimate are the same throughout.
        settle, drift_s = 6.0, args.drift_seconds
        closed_at = settle + drift_s + 2.0
        busy_from = closed_at + 12.0
        busy_s = 20.0
        marks, loops = [], []

        def script(elapsed):
            if elapsed >= closed_at and not marks:
                service.stdin.write("close 0 bye\n")
                service.stdin.flush()
                marks.append(("closed", time.monotonic()))
            elif elapsed >= closed_at + 1.5 and len(marks) == 1:
                e2e.eventually(lambda: e2e.count_colour(screen.shot("locked-closed"),
                                                        e2e.connect_button_box(screen), e2e.RED) > 50,
                               20, "the Connect button to turn red")
                connect()
                marks.append(("Connect", time.monotonic()))
            elif elapsed >= busy_from and not loops:
                loops.extend(subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2))
                processes.extend(loops)
                marks.append(("busy", time.monotonic()))
            elif elapsed >= busy_from + busy_s and loops and loops[0].poll() is None:
                for loop in loops:
                    loop.kill()
                    loop.wait()

        path = os.path.join(work, "locked.raw")
        recording, begun = record_for(sink, busy_from + busy_s + 0.5, args.ltc_scan, path, script)
        run = edges(recording, 0, started)
        e2e.check(len(marks) == 3, f"the script did not run through: {marks}")

        def between(first, last):
            return [r for r in run if begun + 2.5 + first <= r[0] < begun + 2.5 + last]

        drift = between(settle, settle + drift_s)
        # The picture first, so that a failing run leaves it too.
        plot([(f"29.97 fps for {drift_s:.0f} s: frame-edge error against the service's timeline", drift, []),
              ("the service closes, Connect again", [r for r in run if r[0] >= marks[0][1] - 8.0 and
                                                     r[0] < marks[2][1]], marks[:2])],
             os.path.join(args.artifacts, "ltc-timing.png"))

        # Steadiness: each second's bit grid, over the drift minute.
        grid = bit_grid_deviation_us(path, 0, 2.5 + settle, drift_s)
        judged = [d for d in grid if d is not None]
        quantum_us = 1e6 / e2e.RATE
        e2e.check(len(judged) > 0.9 * drift_s, f"steadiness: only {len(judged)} whole seconds of LTC")
        print(f"steadiness: {len(judged)} s, bit grid median {statistics.median(judged):.1f} us, worst "
              f"{max(judged):.1f} us; more than two samples off in {sum(d > 2 * quantum_us for d in judged)} s")
        plot_steadiness(grid, os.path.join(args.artifacts, "ltc-steadiness.png"))
        e2e.check(max(judged) <= 2 * quantum_us, f"steadiness: a second's bit grid bends by {max(judged):.1f} us")

        # Drift: a minute of 29.97 LTC against the service's own timeline.
        summary("drift", drift)
        e2e.check(len(drift) > 0.95 * drift_s * REAL_RATE, f"drift: only {len(drift)} frames decoded")
        e2e.check(not gaps(drift), f"drift: frames repeated, skipped or cut: {gaps(drift)[:5]}")
        half = len(drift) // 2
        first_half = statistics.median(e for _, e, _ in drift[:half])
        second_half = statistics.median(e for _, e, _ in drift[half:])
        print(f"drift: {second_half - first_half:+.3f} ms from the first half minute to the second")
        # The recorder's estimate of the sink's pace, from the timing of parec's reads, has been seen 50 ppm
        # off in one run of three (1.5 ms a half minute); a source played at a rounded rate drifts 30 ms.
        e2e.check(abs(second_half - first_half) < 2.0,
                  f"drift: the LTC moved {second_half - first_half:+.2f} ms against the service in half a minute")

        # Reconnect: the edges come back where they were.
        before = [r for r in run if marks[0][1] - 8.0 <= r[0] < marks[0][1]]
        after = [r for r in run if marks[1][1] + 3.0 <= r[0] < marks[2][1]]
        e2e.check(len(before) > 4 * REAL_RATE and len(after) > 4 * REAL_RATE,
                  f"reconnect: {len(before)} frames before, {len(after)} after")
        summary("reconnect (before)", before)
        summary("reconnect (after)", after)
        moved = statistics.median(e for _, e, _ in after) - statistics.median(e for _, e, _ in before)
        print(f"reconnect: the edges came back {moved:+.3f} ms from where they were")
        e2e.check(abs(moved) < 2.0, f"reconnect: the edges came back {moved:+.2f} ms away")

        # Busy: two busy loops; the LTC plays on without a gap.
        busy = [r for r in run if marks[2][1] + 0.5 <= r[0] < marks[2][1] + busy_s]
        summary("busy", busy)
        busy_start = marks[2][1] - begun
        quiet = [q for q in silent_stretches(path) if q[1] > busy_start and q[0] < busy_start + busy_s]
        e2e.check(not quiet, f"busy: the LTC fell silent (seconds into the recording): {quiet}")
        e2e.check(len(busy) > 0.95 * (busy_s - 0.5) * REAL_RATE, f"busy: only {len(busy)} frames decoded")
        # Without priority and a long enough buffer the LTC broke off seven times in 20 s here; one break
        # is tolerated for the test audio server's own stalls on a shared machine.
        print(f"busy: {len(gaps(busy))} breaks in the frame sequence")
        e2e.check(len(gaps(busy)) <= 1, f"busy: breaks in the LTC: {gaps(busy)[:5]}")


        e2e.close_window_and_wait(display, window_id, app, 60)
        print("locked LTC: every run passed; the plot is", os.path.join(args.artifacts, "ltc-timing.png"))
        return 0
    except e2e.Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        stop_all()


if __name__ == "__main__":
    sys.exit(main())

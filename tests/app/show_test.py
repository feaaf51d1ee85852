#!/usr/bin/env python3
"""What a show meets, as a user's recorder hears it: the real program under Xvfb against the QUIC timecode
service (29.97 fps, each frame as it begins) and the test audio server, the sink's monitor recorded and the
LTC decoded, each frame's first edge set against the service's own timeline.

One program with hold-over (5 s) and reconnection on, started with a saved live code:
  start       it connects by itself, with no click
  gaps        the service holds its datagrams back for 3 s of every 10: the LTC plays on through each
              gap as one unbroken stretch, every edge within 0.5 ms of where the LTC stands
  jump        the source jumps a minute ahead during a gap: one resync when the datagrams return
  offset      +20 ms set in the options panel with real clicks: the edges move 20 ms earlier (to within the
              error the steady steering had left before the change and the recorder's tilt, 1 ms)
  close       the service closes the session: the program reconnects by itself within the first
              back-off and the handshake, and the LTC never stops
  Connect     Connect pressed on a running session: no gap and no resync
  no rate     a new session whose payloads carry no frame rate: the LTC plays its labels
Then one program without hold-over: the gaps are silent.
Then a source publishing 10 times a second with 0-8 ms of network jitter, its sessions restarted every 12 s:
each session's LTC is back within 2.5 s and plays on; how far from where it settles it starts is reported (the
payloads' slowly drifting phases and the jitter bound it, see the simulation's EachSessionStartsWhereItSettles).

A plot of the edge error through the gaps goes to the artifacts folder (show-gaps.png).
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
import end_to_end_test as e2e  # noqa: E402
import locked_ltc_test as timing  # noqa: E402

FPS = timing.FPS
REAL_RATE = timing.REAL_RATE
LABELS = timing.LABELS


def start_service(args, work, name, extra):
    record_path = os.path.join(work, f"{name}.jsonl")
    service, started = timing.start_service(args, record_path, extra)
    return service, started, record_path


def command(service, line):
    service.stdin.write(line + "\n")
    service.stdin.flush()


def stop(process):
    e2e.stop_processes([process])


def within(run, start, end):
    return [r for r in run if start <= r[0] < end]


def median_error(run):
    return statistics.median(e for _, e, _ in run)


def widest_from_median(run):
    """How far the edge furthest from a stretch's median error lies from it (ms)."""
    middle = median_error(run)
    return max(abs(e - middle) for _, e, _ in run)


def line_at(run, instant):
    """The least-squares line through a stretch's edge errors, at `instant`."""
    ts = [t for t, _, _ in run]
    es = [e for _, e, _ in run]
    mean_t, mean_e = statistics.fmean(ts), statistics.fmean(es)
    slope = (sum((t - mean_t) * (e - mean_e) for t, e in zip(ts, es)) /
             max(sum((t - mean_t) ** 2 for t in ts), 1e-12))
    return mean_e + slope * (instant - mean_t)


def set_offset_with_the_panel(screen, milliseconds):
    """Opens the options panel with the button at the window's lower right, types the offset and closes it."""
    screen.click(screen.width - 30, screen.height - 8)
    time.sleep(0.5)
    screen.shot("show-options")
    # The panel is centred; the offset field is its third row (of seven: the Art-Net, MIDI and network delay
    # rows below it).
    screen.click(screen.width / 2 + 37, 104)
    screen.keys("ctrl+a")
    screen.type(str(milliseconds))
    screen.keys("Return")
    time.sleep(0.3)
    screen.shot("show-options-set")
    screen.keys("Escape")


def main():
    parser = e2e.argument_parser()
    args = parser.parse_args()
    sink = timing.stereo_sink()
    if sink is None:
        return 77
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-show-")
    processes = []
    try:
        xvfb, display = e2e.start_xvfb(open(os.path.join(args.artifacts, "show-xvfb.log"), "w"))
        processes.append(xvfb)

        # ---- hold-over and reconnection on ----
        service, started, record_path = start_service(args, work, "show", ["--each-frame"])
        processes.append(service)
        settings = {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 0.8,
                    "hold_over_s": 5.0, "auto_reconnect": True}
        app, window_id = e2e.start_program(args, display, os.path.join(work, "config"), settings, "show-app.log")
        processes.append(app)
        screen = e2e.Screen(display, window_id, args.artifacts)
        e2e.eventually(lambda: e2e.count_colour(screen.shot("show-start"), e2e.connect_button_box(screen),
                                                e2e.GREEN) > 50, 30, "the program to connect by itself")

        marks = {}

        def script(elapsed):
            def at(name, when, action):
                if elapsed >= when and name not in marks:
                    marks[name] = time.monotonic()
                    action()
            # The first gaps come once the LTC has long settled (its steady steering can take some 15 s after
            # the start to bring the edges within a tenth of a millisecond).
            at("gaps", 14.0, lambda: command(service, "gap 3 10"))
            at("jump", 22.0, lambda: command(service, "jump 60"))  # in the gap from 21 to 24 s
            at("no more gaps", 34.5, lambda: command(service, "gap 0 0"))
            at("offset", 35.0, lambda: set_offset_with_the_panel(screen, 20))
            at("close", 45.0, lambda: command(service, "close 0 bye"))
            at("Connect", 52.0, lambda: screen.click(*e2e.connect_button(screen)))
            at("no rate", 58.0, lambda: (command(service, "fps off"), command(service, "jump 3600"),
                                         screen.click(*e2e.connect_button(screen))))

        recorded_s = 65.0
        path = os.path.join(work, "show.raw")
        recording, begun = timing.record_for(sink, recorded_s, args.ltc_scan, path, script)
        e2e.check(len(marks) == 7, f"the script did not run through: {sorted(marks)}")
        # The service's timeline as it stands after each jump.
        run = timing.edges(recording, 0, started)

        def shifted(rows, seconds):
            return [(t, e + seconds * 1000.0, i) for t, e, i in rows]

        gaps_run = within(run, marks["gaps"], marks["jump"])
        after_jump = shifted(within(run, marks["jump"] + 5.0, marks["no more gaps"]), 60)
        timing.plot([("hold-over 5 s, the service silent 3 s of every 10 (grey: where the gaps begin)",
                      gaps_run + after_jump, [("gap", marks["gaps"] + 7), ("gap, jump", marks["gaps"] + 17)])],
                    os.path.join(args.artifacts, "show-gaps.png"))

        # Gaps with hold-over: one unbroken stretch, every edge within 0.5 ms of where the LTC stands.
        for name, stretch in (("first gap", gaps_run), ("second gap", after_jump)):
            timing.summary(name, stretch)
            e2e.check(len(stretch) > 0.95 * REAL_RATE * (7 if name == "first gap" else 6.0),
                      f"{name}: only {len(stretch)} frames decoded")
            e2e.check(not timing.gaps(stretch), f"{name}: frames repeated, skipped or cut: {timing.gaps(stretch)[:5]}")
            worst = widest_from_median(stretch)
            print(f"{name}: every edge within {worst:.3f} ms of the stretch's median")
            e2e.check(worst < 0.5, f"{name}: an edge {worst:.2f} ms off the LTC's own line")
        quiet = [q for q in timing.silent_stretches(path)
                 if q[1] > marks["gaps"] - begun and q[0] < marks["no more gaps"] - begun]
        e2e.check(not quiet, f"gaps: the LTC fell silent (seconds into the recording): {quiet}")
        # The settling before the gaps, from the recording's first frame (some 1.5 s after the first lock):
        # reported, not judged. A quiet start mostly stays within a quarter of a millisecond; a slow or busy
        # one has seen 0.6 to 0.95 ms over its first dozen seconds, from the payloads' late first arrivals,
        # the audio server's latency reports wandering and the speed's limited rate of change.
        settling = within(run, begun + 2.5, marks["jump"])
        if settling:
            print(f"settling: from the recording's first frame to the jump every edge within "
                  f"{widest_from_median(settling):.3f} ms of that stretch's median")

        # The jump: one resync when the datagrams return.
        around_jump = within(run, marks["jump"], marks["jump"] + 3.5)
        breaks = timing.gaps(around_jump)
        print(f"jump: {len(breaks)} breaks where the datagrams returned: {breaks}")
        e2e.check(1 <= len(breaks) <= 2 and breaks[-1][0] - breaks[0][0] < 0.2,
                  f"jump: not one resync: {breaks}")

        # The offset: the edges move by it. Each side's edges are fitted with a line and the two lines are
        # compared at the moment of the change, so that the recorder's estimate of the sink's pace, which
        # tilts both alike, does not enter.
        before = shifted(within(run, marks["offset"] - 7.5, marks["offset"] - 0.5), 60)
        after = shifted(within(run, marks["offset"] + 4.0, marks["close"]), 60)
        e2e.check(len(before) > 2 * REAL_RATE and len(after) > 2 * REAL_RATE,
                  f"offset: {len(before)} frames before, {len(after)} after")
        moved = line_at(after, marks["offset"]) - line_at(before, marks["offset"])
        print(f"offset: +20 ms moved the edges by {moved:+.3f} ms")
        # The offset itself is exact (the simulation sees 0.003 ms); the new offset is taken with a resync
        # onto the timeline, so the step also holds the error the steady steering still had left before it
        # (up to half a millisecond), and the recorder's estimate of the sink's pace tilts the two sides.
        e2e.check(abs(moved + 20.0) < 1.0, f"offset: the edges moved {moved:+.3f} ms, not -20 ms")
        saved = e2e.read_settings(os.path.join(work, "config"))
        e2e.check(saved.get("ltc_offset_ms") == 20.0, f"offset: not saved: {saved}")

        # The service closes: back by itself within the first back-off (1 s + 20 %) and the handshake, and
        # with hold-over the LTC never stopped.
        with open(record_path) as source:
            events = [json.loads(line) for line in source]
        reconnected = [e["t"] for e in events if e.get("event") == "connected" and e["t"] > marks["close"]]
        e2e.check(reconnected, f"close: no new connection after the service closed: {events[-5:]}")
        back_after = reconnected[0] - marks["close"]
        print(f"close: connected again {back_after:.2f} s after the service closed the session")
        e2e.check(back_after < 1.2 + 2.0, f"close: back only after {back_after:.2f} s")
        quiet = [q for q in timing.silent_stretches(path)
                 if q[1] > marks["close"] - begun and q[0] < marks["Connect"] - begun]
        e2e.check(not quiet, f"close: the LTC fell silent: {quiet}")

        # Connect on a running session: no gap, no resync.
        handed = within(run, marks["Connect"] - 1.0, marks["no rate"])
        e2e.check(len(handed) > 0.95 * REAL_RATE * 6.5, f"Connect: only {len(handed)} frames decoded")
        e2e.check(not timing.gaps(handed), f"Connect: breaks: {timing.gaps(handed)[:5]}")

        # A session without a rate after one with it: the LTC plays the new session's labels.
        late = within(run, marks["no rate"] + 4.0, begun + 2.5 + recorded_s)
        e2e.check(len(late) > 2 * REAL_RATE, f"no rate: only {len(late)} frames decoded")
        lag = median_error(shifted(late, 3660)) - median_error(after)
        print(f"no rate: the LTC plays the new session's labels ({lag:+.2f} ms from before)")
        e2e.check(abs(lag) < 5.0, f"no rate: the LTC is {lag / 1000.0:+.1f} s off the new session's timeline")

        e2e.close_window_and_wait(display, window_id, app, 60)
        stop(service)

        # ---- no hold-over: the gaps are silent ----
        service, started, _ = start_service(args, work, "silent", ["--each-frame"])
        processes.append(service)
        settings = {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 0.8}
        app, window_id = e2e.start_program(args, display, os.path.join(work, "config-silent"), settings,
                                           "show-silent-app.log")
        processes.append(app)
        screen = e2e.Screen(display, window_id, args.artifacts)
        screen.click(*e2e.connect_button(screen))
        marks = {}

        def silent_script(elapsed):
            if elapsed >= 2.0 and "gaps" not in marks:
                marks["gaps"] = time.monotonic()
                command(service, "gap 3 10")

        path = os.path.join(work, "silent.raw")
        recording, begun = timing.record_for(sink, 12.5, args.ltc_scan, path, silent_script)
        gap_start = marks["gaps"] + 7.0 - begun
        quiet = [q for q in timing.silent_stretches(path) if q[0] < gap_start + 3.0 and q[1] > gap_start]
        print(f"no hold-over: silent stretches in the gap: {quiet}")
        e2e.check(quiet and quiet[0][1] - quiet[0][0] > 2.0, f"no hold-over: the gap was not silent: {quiet}")
        e2e.close_window_and_wait(display, window_id, app, 60)
        stop(service)

        # ---- 10 payloads a second with jitter, sessions restarted every 12 s ----
        service, started, _ = start_service(args, work, "paced", ["--rate", "10", "--jitter-ms", "8"])
        processes.append(service)
        settings = {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 0.8,
                    "auto_reconnect": True}
        app, window_id = e2e.start_program(args, display, os.path.join(work, "config-paced"), settings,
                                           "show-paced-app.log")
        processes.append(app)
        restarts = []

        # Each session stays connected longer than the 10 s that reset the back-off, so each comes back after the
        # first back-off (1 s +- 20 %) and the handshake, then waits up to 1 s for its phase.
        def paced_script(elapsed):
            if elapsed >= 12.0 * (len(restarts) + 1) and len(restarts) < 2:
                restarts.append(time.monotonic())
                command(service, "restart")

        path = os.path.join(work, "paced.raw")
        recording, begun = timing.record_for(sink, 33.0, args.ltc_scan, path, paced_script)
        run = timing.edges(recording, 0, started)
        starts = [begun + 2.5] + restarts
        # The recording starts once the sink picks it up, so it ends that much before the script does.
        recorded_until = begun + os.path.getsize(path) / (2 * 4) / e2e.RATE
        for n, (start, end) in enumerate(zip(starts, starts[1:] + [recorded_until])):
            stretch = within(run, start, end)
            quiet = [q for q in timing.silent_stretches(path) if start - begun < q[1] and q[0] < end - begun]
            first = min((t for t, _, _ in stretch), default=end)
            settled = within(stretch, end - 2.0, end)
            judged = within(stretch, first + 1.0, end)
            if len(settled) < REAL_RATE or not judged:
                e2e.check(n == 0, f"paced, session {n}: only {len(stretch)} frames")
                continue
            where = median_error(settled)
            worst = max(abs(e - where) for _, e, _ in judged)
            # Each session's LTC is back within the back-off, the handshake and the phase's wait, and plays
            # on to the next.
            silent_s = sum(min(b, end - begun) - max(a, start - begun) for a, b in quiet)
            e2e.check(first - start < 2.5 and silent_s < 2.5 and len(stretch) > 0.8 * REAL_RATE * (end - start - 2.5),
                      f"paced, session {n}: LTC from {first - start:.2f} s, silent {silent_s:.2f} s, "
                      f"{len(stretch)} frames")
            # How far from where it settles the LTC starts is what the payloads' phases allow: at 29.97 fps
            # ten payloads a second drift through their frames a tenth of a millisecond each, so for the half
            # minute they take to go round, a frame's start cannot be told from a later phase. Reported, not
            # judged: the simulation bounds it for the network it models.
            print(f"paced, session {n}: LTC from {first - start:.2f} s after the start, from 1 s on every edge "
                  f"within {worst:.2f} ms of where it settled; silent {[round(b - a, 2) for a, b in quiet]}")
        e2e.close_window_and_wait(display, window_id, app, 60)
        print("show: every run passed; the plot is", os.path.join(args.artifacts, "show-gaps.png"))
        return 0
    except e2e.Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        e2e.stop_processes(processes)


if __name__ == "__main__":
    sys.exit(main())

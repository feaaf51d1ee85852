#!/usr/bin/python3
"""All three outputs at once from one timeline: the real program without a window (--headless) against the
QUIC timecode service on loopback, playing LTC on the test audio server's stereo sink (its monitor recorded
and decoded), Art-Net to a listener on 127.0.0.1 and MIDI timecode to a recorder's port on the test's dummy
JACK server. Every frame start each output shows (the LTC frame's first edge, the Art-Net packet's
arrival, the MIDI quarter-frame that begins the frame) is set against the service's own timeline on the
monotonic clock all processes here share, at 25 and at 29.97 fps.

Checks: each output follows the timeline frame by frame; in the middle of each frame all three say that
frame; Art-Net and MTC start their frames within a millisecond of each other; every pair's difference
stays within a quarter frame of its median; the status line names both other outputs. Prints each
output's error against the timeline, the differences between outputs (median and p99), and the share
of moments 5 ms apart at which all three say the same frame.

The LTC is seen through the null sink's monitor: parec's read times put it about 10 ms early against the
timeline (as in the locked-LTC test's plot), an amount that follows the latency parec asks for (about 5 ms
with 5 ms), so a bias of the recording, not of the output; it is judged by the frame it says, not by it.

A MIDI port that is not there when the program starts, and one that goes away while it plays, is looked
for again: the timecode reaches it once it appears, without a restart.

Same arguments as end_to_end_test.py; exit status 77 (skipped) without the test audio server or the test
JACK server. Run with the system Python, which has the JACK binding.
"""

import bisect
import os
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import end_to_end_test as e2e  # noqa: E402
import locked_ltc_test as locked  # noqa: E402
from headless_test import Program, write_settings  # noqa: E402
from timecode_listeners import (ArtNetListener, MtcRecorder, artnet_fields, frames_of, mtc_group,  # noqa: E402
                                mtc_runs, percentile)

RECORD_S = 10.0
# (fps as the service takes it, labels a second, real frames a second, Art-Net type and MTC rate code):
# the service counts 29.97 without drop-frame, which both send as SMPTE 30.
RATES = [(25, 25, 25.0, 1), (29.97, 30, 30000 / 1001, 3)]


def frame_starts_artnet(packets, labels, kind, name):
    """{frame: arrival} of the ArtTimeCode packets, each checked."""
    starts = {}
    for arrived_ns, data in packets:
        hours, minutes, seconds, frames, got = artnet_fields(data, name)
        e2e.check(got == kind, f"{name}: Art-Net type {got}, expected {kind}")
        starts[frames_of(hours, minutes, seconds, frames, labels, False)] = arrived_ns / 1e9
    return starts


def frame_starts_mtc(recorder, events, labels, code, real_rate, jack_minus_monotonic_us, name):
    """{frame: instant} of the quarter-frames that begin frames (pieces 0 and 4), with every eight pieces
    checked to spell the frame their first one began. Pieces follow each other one by one, except across
    periods the recorder itself missed (the count then goes on by the time that passed)."""
    quarter_us = 1e6 / real_rate / 4
    starts = {}
    for _, cycle_start, quarters in mtc_runs(events, name, code, labels, False):
        pieces = {}
        q, previous_us = -1, None
        for at_us, data in quarters:
            heard_all = previous_us is None or not any(previous_us < end and begin < at_us
                                                       for begin, end in recorder.missed)
            q += 1 if heard_all else max(1, round((at_us - previous_us) / quarter_us))
            e2e.check(data[1] >> 4 == q % 8, f"{name}: piece {data[1] >> 4} at {q}")
            pieces[q] = data
            previous_us = at_us
            if q % 4 == 0:
                starts[cycle_start + q // 4] = (at_us - jack_minus_monotonic_us) / 1e6
        for group in range(q // 8 + 1):
            if all(group * 8 + i in pieces for i in range(8)):
                spelt = [(0, pieces[group * 8 + i]) for i in range(8)]
                label, group_code = mtc_group(spelt, 0)
                e2e.check(group_code == code and frames_of(*label, labels, False) == cycle_start + 2 * group,
                          f"{name}: group {group} of the run from {cycle_start} spells {label} at rate {group_code}")
    return starts


def summary_ms(values):
    return f"median {statistics.median(values):+.3f} ms, p99 of |x| {percentile([abs(v) for v in values], 0.99):.3f} ms"


def run_rate(args, work, processes, jack_server, fps, labels, real_rate, code):
    name = f"{fps} fps"
    service, started = locked.start_service(args, os.path.join(work, f"service-{fps}.jsonl"), ["--each-frame"], fps)
    processes.append(service)
    listener = ArtNetListener()
    recorder = MtcRecorder(jack_server, "e2e_mtc")
    try:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        config_home = os.path.join(work, f"config-{fps}")
        runtime_dir = os.path.join(work, f"runtime-{fps}")
        os.makedirs(runtime_dir, mode=0o700)
        env.update(XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=config_home + "-state", XDG_RUNTIME_DIR=runtime_dir, JACK_DEFAULT_SERVER=jack_server)
        write_settings(config_home, {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127",
                                     "gain": 0.8})
        artnet_to = f"127.0.0.1:{listener.port}"
        program = Program(args.app, ["--headless", "--artnet", artnet_to, "--mtc", recorder.port_name], env,
                          os.path.join(args.artifacts, f"outputs-{fps}.log"))
        processes.append(program.process)
        # The status line names the other outputs once they play.
        program.wait_for(f"output: Locked · {fps} fps · Art-Net to {artnet_to} · MTC to {recorder.port_name}", 60)
        time.sleep(3.0)  # the LTC's steering after a start
        (_, frames), _ = locked.record_for(os.environ["TESSALINE_TEST_SINK_STEREO"], RECORD_S, args.ltc_scan,
                                           os.path.join(work, f"ltc-{fps}.raw"), labels=labels)
        jack_offset_us = recorder.jack_minus_monotonic_us()
        program.signal(signal.SIGTERM)
        status = program.wait(30)
        e2e.check(status == 0, f"{name}: the program ended with {status}")
    finally:
        packets = listener.stop()
        events = recorder.stop()
        service.terminate()

    ltc = {index: instant for instant, index in frames[0]}  # each decoded frame's first edge
    e2e.check(len(ltc) > 0.9 * RECORD_S * real_rate, f"{name}: only {len(ltc)} LTC frames decoded")
    first, last = min(ltc), max(ltc)
    artnet = {f: t for f, t in frame_starts_artnet(packets, labels, code, name).items() if first <= f <= last}
    mtc = {f: t for f, t in frame_starts_mtc(recorder, events, labels, code, real_rate, jack_offset_us, name).items()
           if first <= f <= last}
    if recorder.missed:
        print(f"{name}: the MIDI recorder missed {len(recorder.missed)} JACK period(s) of its own")
    span = last - first + 1
    for output, starts in (("LTC", ltc), ("Art-Net", artnet), ("MTC", mtc)):
        e2e.check(len(starts) > 0.9 * span, f"{name}: {output} showed {len(starts)} of {span} frames")

    # Each output's error: its frame start minus the frame's start on the service's timeline.
    first_label = 10 * 3600 * labels

    def timeline_at(frame):
        return started + (frame - first_label) / real_rate

    error = {output: {f: (t - timeline_at(f)) * 1e3 for f, t in starts.items()}
             for output, starts in (("LTC", ltc), ("Art-Net", artnet), ("MTC", mtc))}
    for output, errors in error.items():
        print(f"{name}: {output} frame start minus the timeline's, {len(errors)} frames: "
              f"{summary_ms(list(errors.values()))}")
    common = sorted(set(ltc) & set(artnet) & set(mtc))
    e2e.check(len(common) > 0.8 * span, f"{name}: only {len(common)} of {span} frames shown by all three")
    frame_ms = 1e3 / real_rate
    differences = {}
    for a, b in (("LTC", "Art-Net"), ("MTC", "Art-Net"), ("LTC", "MTC")):
        differences[(a, b)] = [error[a][f] - error[b][f] for f in common]
        print(f"{name}: {a} minus {b}: {summary_ms(differences[(a, b)])}")

    # At the same moments the same frame. Judged in the middle of each frame on the timeline, where every
    # output must have begun that frame and no later one; also counted every 5 ms, where a difference of
    # a few milliseconds between two outputs shows at each frame edge.
    def frame_at(starts, t):
        at = bisect.bisect_right(starts[1], t)
        return starts[0][at - 1] if at > 0 else None

    sorted_starts = []
    for starts in (ltc, artnet, mtc):
        shown = sorted(((t, f) for f, t in starts.items() if f in common))
        sorted_starts.append(([f for _, f in shown], [t for t, _ in shown]))
    middles = [(f, timeline_at(f + 0.5)) for f in common[1:-1] if f + 1 in common]
    same = sum(1 for f, t in middles if all(frame_at(s, t) == f for s in sorted_starts))
    moments = [timeline_at(common[0]) + 0.02 + i * 0.005
               for i in range(int((timeline_at(common[-1]) - timeline_at(common[0]) - 0.04) / 0.005))]
    agree = sum(1 for t in moments if len({frame_at(s, t) for s in sorted_starts}) == 1)
    print(f"{name}: all three say the frame in the middle of {same} of {len(middles)} frames, and the same frame "
          f"at {agree} of {len(moments)} moments 5 ms apart ({100.0 * agree / max(len(moments), 1):.1f} %)")

    e2e.check(same >= 0.98 * len(middles), f"{name}: the outputs say the same frame in the middle of only {same} "
                                           f"of {len(middles)} frames")
    # The network and MIDI outputs, which no recorder's latency separates, agree to a millisecond.
    mtc_artnet = statistics.median(differences[("MTC", "Art-Net")])
    e2e.check(abs(mtc_artnet) < 1.0, f"{name}: MTC and Art-Net differ by a median of {mtc_artnet:+.3f} ms")
    # Each pair moves together frame by frame: a frame late or skipped stands out by a frame.
    for (a, b), values in differences.items():
        centre = statistics.median(values)
        spread = percentile([abs(v - centre) for v in values], 0.99)
        e2e.check(spread < frame_ms / 4, f"{name}: {a} minus {b} strays {spread:.3f} ms from its median at p99")
    return error["Art-Net"]


def quarter_frames(events):
    return sum(1 for _, data in events if len(data) == 2 and data[0] == 0xF1)


def late_port(args, work, processes, jack_server):
    """--mtc names a port that appears 3 s after the start, goes away and comes back."""
    service, _ = locked.start_service(args, os.path.join(work, "service-late.jsonl"), ["--each-frame"], 25)
    processes.append(service)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    config_home = os.path.join(work, "config-late")
    runtime_dir = os.path.join(work, "runtime-late")
    os.makedirs(runtime_dir, mode=0o700)
    env.update(XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=config_home + "-state", XDG_RUNTIME_DIR=runtime_dir, JACK_DEFAULT_SERVER=jack_server)
    write_settings(config_home, {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127",
                                 "gain": 0.8})
    port = "e2e_late_mtc:in"
    program = Program(args.app, ["--headless", "--mtc", port], env, os.path.join(args.artifacts, "outputs-late.log"))
    processes.append(program.process)
    program.wait_for("output: Locked · 25 fps", 60)
    program.wait_for(f"waiting for the MIDI port {port} to appear", 10)
    time.sleep(3.0)
    for round_ in (1, 2):
        recorder = MtcRecorder(jack_server, "e2e_late_mtc")
        appeared = time.monotonic()
        try:
            e2e.eventually(lambda: program.text().count(f"MIDI timecode to {port}") == round_, 10,
                           f"the MIDI timecode to reach the port that appeared (round {round_})")
            taken_s = time.monotonic() - appeared
            program.wait_for(f"MTC to {port}", 10)
            time.sleep(1.0)
        finally:
            events = recorder.stop()
        count = quarter_frames(events)
        print(f"late MIDI port, round {round_}: taken {taken_s:.2f} s after it appeared, {count} quarter-frames "
              f"in the {time.monotonic() - appeared:.1f} s it was there")
        e2e.check(count > 50, f"late MIDI port, round {round_}: only {count} quarter-frames arrived")
        if round_ == 1:
            e2e.eventually(lambda: program.text().count(f"waiting for the MIDI port {port} to appear") == 2, 10,
                           "the program to wait for the MIDI port that went away")
    program.signal(signal.SIGTERM)
    status = program.wait(30)
    e2e.check(status == 0, f"late MIDI port: the program ended with {status}")
    service.terminate()


def run_with_jack(scenario, prefix):
    """Runs `scenario(args, work, processes, jack_server)` in a fresh work folder; the exit status (77:
    skipped without the test audio server or the test JACK server)."""
    args = e2e.argument_parser().parse_args()
    if not e2e.use_test_audio_server():
        return 77
    jack_server = os.environ.get("TESSALINE_TEST_JACK_SERVER")
    if not jack_server:
        print("skipped: TESSALINE_TEST_JACK_SERVER is not set (scripts/test-services/jack.sh starts it)")
        return 77
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix=prefix)
    processes = []
    try:
        scenario(args, work, processes, jack_server)
        return 0
    except (e2e.Failure, AssertionError) as failure:
        print("FAILED:", failure)
        return 1
    finally:
        e2e.stop_processes(processes)


def agree(args, work, processes, jack_server):
    for rate in RATES:
        run_rate(args, work, processes, jack_server, *rate)
    late_port(args, work, processes, jack_server)
    print("outputs agree: LTC, Art-Net and MIDI timecode say the same frame at 25 and 29.97 fps")


def main():
    return run_with_jack(agree, "tessaline-outputs-")


if __name__ == "__main__":
    sys.exit(main())

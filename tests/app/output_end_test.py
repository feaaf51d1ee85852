#!/usr/bin/python3
"""How the outputs end: the real program without a window (--headless) against the QUIC timecode service on
loopback, playing LTC on the test audio server's stereo sink (its monitor recorded and decoded), Art-Net to
a listener on 127.0.0.1 and MIDI timecode to a recorder's port on the test's dummy JACK server.

Rows: SIGTERM with a hold-over of 0 and of 30 s, each with "silence" and with "still" as the stopped output;
then the window under Xvfb with a hold-over of 30 s, Disconnect pressed in its options panel with real keys.
A stop the user asked for ends every output within 200 ms of the signal whatever the hold-over: the last
Art-Net packet the listener heard and the last quarter-frame the recorder heard; the LTC's last edge in the
recording within that and one frame more, since its last frame ends whole. Before the process ends the
stream finishes the frame it plays (moving or still) and lets it play out on the device, so the recording
ends on a whole frame, decoded, with nothing after it but the edge that closes its last bit cell, and no
frame decoded after the stop carries another label; the process ends within 400 ms of the signal. The rows with a hold-over of 0 first meet a pause of the
service's datagrams, which keeps the process alive: the outputs stop within 200 ms after the freshness
limit (the LTC's moving frames, which leave the program ahead by the stream's latency, end there too), and
the LTC goes silent or plays its still frame (one label, every frame whole) until fresh timecode comes
again.

Same arguments as end_to_end_test.py; exit status 77 (skipped) without the test audio server or the test
JACK server. Run with the system Python, which has the JACK binding.
"""

import array
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import end_to_end_test as e2e  # noqa: E402
import locked_ltc_test as locked  # noqa: E402
from headless_test import Program, write_settings  # noqa: E402
from outputs_agree_test import run_with_jack  # noqa: E402
from timecode_listeners import ArtNetListener, MtcRecorder  # noqa: E402

FPS = 25
FRAME_SAMPLES = e2e.RATE // FPS
STOP_LIMIT_S = 0.2
EXIT_LIMIT_S = 0.4
WHOLE_TAIL_MS = 2.0  # the closing half bit cell (0.25 ms) and the millisecond blocks of the signal
FRESHNESS_S = 0.2  # the program's freshness limit: timecode older than this is not fresh
PAUSE_AFTER_S, PAUSE_S = 0.5, 2.0  # the service's datagrams pause this long, from this long after the command
ROWS = [(0, "silence"), (0, "still"), (30, "silence"), (30, "still")]


class Ltc:
    """What the recording shows: each decoded frame (start instant, label index, start and end sample) and
    the instants of the blocks of a millisecond that carry signal."""

    def __init__(self, recording, path, ltc_scan):
        start = recording.stop(path)
        e2e.check(start is not None, "parec recorded nothing")
        # The null sink runs on this machine's clock: the recording's start and the sample rate place each sample.
        self.instant_of = lambda n: start + n / e2e.RATE
        output = subprocess.run([ltc_scan, path, "2", str(FPS)], check=True, capture_output=True, text=True,
                                timeout=120).stdout
        self.frames = []
        for line in output.splitlines():
            words = line.split()
            if words[0] == "frame" and words[1] == "0":
                first, last = int(words[2]), int(words[-2])
                self.frames.append((self.instant_of(first), int(words[3]), first, last))
        samples = array.array("f")
        with open(path, "rb") as source:
            samples.frombytes(source.read())
        left = samples[0::2]
        block = e2e.RATE // 1000
        self.loud = [self.instant_of(at + block) for at in range(0, len(left) - block, block)
                     if max(abs(x) for x in left[at:at + block]) > 0.05]

    def last_loud(self, before):
        heard = [t for t in self.loud if t < before]
        return heard[-1] if heard else None

    def end_of(self, frame):
        return self.instant_of(frame[3])


def label(index):
    seconds, frame = divmod(index, FPS)
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}:{frame:02d}"


def judge_still(name, ltc, since, until):
    """The LTC's frames that start between `since` and `until`: frames that move, then one label repeated,
    each frame whole and right after the one before. The instant the moving LTC ended, the label, the
    number of still frames and the signal after the last whole frame (ms)."""
    frames = [f for f in ltc.frames if since <= f[0] < until]
    e2e.check(frames, f"{name}: no LTC frame decoded")
    still = frames[-1][1]
    first = next(i for i, f in enumerate(frames) if f[1] == still)
    for previous, current in zip(frames[:first], frames[1:first + 1]):
        e2e.check(current[1] == previous[1] + 1, f"{name}: {label(previous[1])} then {label(current[1])}")
    for previous, current in zip(frames[first:], frames[first + 1:]):
        e2e.check(current[1] == still, f"{name}: {label(current[1])} after the still {label(still)}")
        e2e.check(abs(current[2] - previous[2] - FRAME_SAMPLES) <= FRAME_SAMPLES * 0.02,
                  f"{name}: still frames {current[2] - previous[2]} samples apart")
    for frame in frames[first:]:
        e2e.check(abs(frame[3] - frame[2] + 1 - FRAME_SAMPLES) <= FRAME_SAMPLES * 0.03,
                  f"{name}: a still frame of {frame[3] - frame[2] + 1} samples, not whole")
    last_loud = ltc.last_loud(until)
    tail_ms = max(0.0, (last_loud - ltc.end_of(frames[-1])) * 1e3) if last_loud else 0.0
    return ltc.end_of(frames[first]), label(still), len(frames) - first - 1, tail_ms


def last_before(instants, before):
    heard = [t for t in instants if t < before]
    return heard[-1] if heard else None


def judge_pause(name, stopped_output, ltc, artnet, mtc, fresh_until, resumed):
    """The outputs during the service's pause: each stops within the limit after the freshness limit."""
    resumed -= 0.02  # the recorder's clock reads a little early; the LTC that comes back is not judged here
    figures = {}
    for output, instants in (("Art-Net", artnet), ("MTC", mtc)):
        last = last_before(instants, resumed)
        e2e.check(last is not None, f"{name}: no {output} before the pause")
        figures[output] = last - fresh_until
        e2e.check(any(t > resumed for t in instants), f"{name}: {output} did not come back after the pause")
    if stopped_output == "still":
        moved_until, still, count, tail_ms = judge_still(name, ltc, fresh_until - 1.0, resumed)
        e2e.check(count >= (resumed - fresh_until) * FPS * 0.8, f"{name}: only {count} still frames in the pause")
        figures["LTC"] = moved_until - fresh_until
        print(f"{name}: the still frame {still} repeated {count} times")
    else:
        figures["LTC"] = ltc.last_loud(resumed) - fresh_until
    e2e.check(any(f[0] > resumed + 0.3 for f in ltc.frames), f"{name}: the LTC did not come back after the pause")
    print(f"{name}: stopped after the freshness limit: " + ", ".join(f"{o} {s * 1e3:+.1f} ms" for o, s in figures.items()))
    for output, stopped_s in figures.items():
        e2e.check(stopped_s < STOP_LIMIT_S, f"{name}: {output} stopped {stopped_s * 1e3:.1f} ms after the freshness limit")
    return figures


def run_row(args, work, processes, jack_server, service, started, hold_over_s, stopped_output):
    name = f"hold-over {hold_over_s} s, {stopped_output}"
    tag = f"{hold_over_s}-{stopped_output}"
    listener = ArtNetListener()
    recorder = MtcRecorder(jack_server, f"end_mtc_{hold_over_s}_{stopped_output}")
    recording = None
    try:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        config_home = os.path.join(work, f"config-{tag}")
        runtime_dir = os.path.join(work, f"runtime-{tag}")
        os.makedirs(runtime_dir, mode=0o700)
        env.update(XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=config_home + "-state", XDG_RUNTIME_DIR=runtime_dir,
                   JACK_DEFAULT_SERVER=jack_server)
        write_settings(config_home, {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127",
                                     "gain": 0.8})
        artnet_to = f"127.0.0.1:{listener.port}"
        program = Program(args.app, ["--headless", "--artnet", artnet_to, "--mtc", recorder.port_name,
                                     "--hold-over", str(hold_over_s), "--stopped-output", stopped_output], env,
                          os.path.join(args.artifacts, f"output-end-{tag}.log"))
        processes.append(program.process)
        program.wait_for(f"Art-Net to {artnet_to} · MTC to {recorder.port_name}", 60)
        recording = e2e.Recording(os.environ["TESSALINE_TEST_SINK_STEREO"], 2, "front-left,front-right")
        time.sleep(3.5)  # the sink's pickup of the recorder, then steady playing
        pause = None
        if hold_over_s == 0:
            # The pause begins in the middle of a frame, so that the last envelope before it is that frame's,
            # however late the service's loop runs.
            phase = (time.monotonic() + PAUSE_AFTER_S - started) * FPS % 1.0
            time.sleep(((0.5 - phase) % 1.0) / FPS)
            sent = time.monotonic()
            service.stdin.write(f"gap {PAUSE_S} {PAUSE_AFTER_S + PAUSE_S}\n")
            service.stdin.flush()
            e2e.check(service.stdout.readline().startswith("done gap"), f"{name}: the service took no gap")
            # Each frame's envelope leaves as the frame begins: the last before the pause is the last frame
            # start before it.
            paused = sent + PAUSE_AFTER_S
            last_envelope = started + int((paused - started) * FPS) / FPS
            pause = (last_envelope + FRESHNESS_S, paused + PAUSE_S)
            time.sleep(PAUSE_AFTER_S + PAUSE_S + 0.1)
            service.stdin.write("gap 0 0\n")
            service.stdin.flush()
            service.stdout.readline()
            time.sleep(2.0)  # steady playing again
        jack_offset_us = recorder.jack_minus_monotonic_us()
        signalled = time.monotonic()
        program.signal(signal.SIGTERM)
        while program.process.poll() is None and time.monotonic() - signalled < 30:
            time.sleep(0.002)
        ended = time.monotonic()
        e2e.check(program.process.returncode == 0, f"{name}: the program ended with {program.process.returncode}")
        time.sleep(2.2)  # the recorder's last reads come in a burst of their own
    finally:
        packets = listener.stop()
        events = recorder.stop()
        ltc = Ltc(recording, os.path.join(work, f"ltc-{tag}.raw"), args.ltc_scan) if recording else None

    artnet = [arrived_ns / 1e9 for arrived_ns, _ in packets]
    quarters = [(at_us - jack_offset_us) / 1e6 for at_us, data in events if len(data) == 2 and data[0] == 0xF1]
    later = [data.hex() for at_us, data in events if (at_us - jack_offset_us) / 1e6 > max(quarters, default=0)]
    if later:
        print(f"{name}: MIDI after the last quarter-frame: {later}")
    if pause:
        judge_pause(f"{name}, pause", stopped_output, ltc, artnet, quarters, *pause)

    # SIGTERM: each output's last moment against the signal (the LTC's last edge in the recording).
    last_ltc = ltc.last_loud(ended + 2.0)
    figures = {"Art-Net": artnet[-1] - signalled, "MTC": quarters[-1] - signalled, "LTC": last_ltc - signalled}
    if stopped_output == "still":
        _, still, count, _ = judge_still(name, ltc, signalled - 0.8, ended + 1.0)
        print(f"{name}: after SIGTERM the still frame {still} repeated {count} times while the program closed")
    # The last frame is whole: after it only the half bit cell that closes it (within the recording's
    # millisecond blocks), never part of another frame.
    tail_ms = (last_ltc - ltc.end_of(ltc.frames[-1])) * 1e3
    e2e.check(tail_ms < WHOLE_TAIL_MS, f"{name}: {tail_ms:.1f} ms of signal after the last whole frame")
    e2e.check(ended - signalled < EXIT_LIMIT_S, f"{name}: the program ended {(ended - signalled) * 1e3:.0f} ms "
              "after SIGTERM")
    print(f"{name}: stopped after SIGTERM: " + ", ".join(f"{o} {s * 1e3:+.1f} ms" for o, s in figures.items()) +
          f"; the program ended {(ended - signalled) * 1e3:.0f} ms after it; {max(tail_ms, 0.0):.1f} ms of "
          "signal after the last whole frame")
    for output, stopped_s in figures.items():
        limit_s = STOP_LIMIT_S + (1.0 / FPS if output == "LTC" else 0.0)
        e2e.check(stopped_s < limit_s, f"{name}: {output} stopped {stopped_s * 1e3:.1f} ms after SIGTERM")
    return figures


def judge_end(name, what, pressed, ltc, artnet, quarters, until):
    """Each output's last moment before `until` against `pressed`; the LTC's last frame whole. The figures."""
    last_ltc = ltc.last_loud(until)
    e2e.check(last_ltc and artnet and quarters, f"{name}: an output never played")
    figures = {"Art-Net": artnet[-1] - pressed, "MTC": quarters[-1] - pressed, "LTC": last_ltc - pressed}
    tail_ms = (last_ltc - ltc.end_of(ltc.frames[-1])) * 1e3
    print(f"{name}: stopped after {what}: " + ", ".join(f"{o} {s * 1e3:+.1f} ms" for o, s in figures.items()) +
          f"; {max(tail_ms, 0.0):.1f} ms of signal after the last whole frame")
    e2e.check(tail_ms < WHOLE_TAIL_MS, f"{name}: {tail_ms:.1f} ms of signal after the last whole frame")
    for output, stopped_s in figures.items():
        limit_s = STOP_LIMIT_S + (1.0 / FPS if output == "LTC" else 0.0)
        e2e.check(stopped_s < limit_s, f"{name}: {output} stopped {stopped_s * 1e3:.1f} ms after {what}")
    return figures


def window_disconnect(args, work, processes, jack_server):
    """The window under Xvfb with a hold-over of 30 s: Disconnect pressed in the options panel. The Connect
    button turns red, and LTC, Art-Net and MTC stop as after SIGTERM, not 30 s later."""
    name = "window, hold-over 30 s, Disconnect"
    listener = ArtNetListener()
    recorder = MtcRecorder(jack_server, "end_mtc_window")
    recording = None
    try:
        xvfb, display = e2e.start_xvfb(open(os.path.join(args.artifacts, "output-end-xvfb.log"), "w"))
        processes.append(xvfb)
        artnet_to = f"127.0.0.1:{listener.port}"
        settings = {"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 0.8,
                    "hold_over_s": 30.0, "artnet_target": artnet_to, "mtc_port": recorder.port_name}
        os.environ["JACK_DEFAULT_SERVER"] = jack_server
        app, window_id = e2e.start_program(args, display, os.path.join(work, "config-window"), settings,
                                           "output-end-window.log")
        processes.append(app)
        screen = e2e.Screen(display, window_id, args.artifacts)
        screen.click(*e2e.connect_button(screen))
        e2e.eventually(lambda: e2e.count_colour(screen.shot("output-end-connected"), e2e.connect_button_box(screen),
                                                e2e.GREEN) > 50, 30, "the program to connect")
        e2e.eventually(lambda: listener.received and recorder.events, 30, "Art-Net and MTC to play")
        recording = e2e.Recording(os.environ["TESSALINE_TEST_SINK_STEREO"], 2, "front-left,front-right")
        time.sleep(3.5)  # the sink's pickup of the recorder, then steady playing
        jack_offset_us = recorder.jack_minus_monotonic_us()
        # Disconnect is in the options panel (the button at the window's lower right), seven stops of the Tab
        # key on from the hold-over it opens on (the screenshot shows where the focus came to).
        screen.click(screen.width - 30, screen.height - 8)
        time.sleep(0.5)
        for _ in range(7):
            screen.keys("Tab")
        screen.shot("output-end-disconnect-focused")
        pressed = time.monotonic()  # the key lands a little later: the figures are on the safe side
        screen.keys("Return")
        time.sleep(0.3)
        screen.keys("Escape")
        time.sleep(2.2)
        e2e.check(e2e.count_colour(screen.shot("output-end-disconnected"), e2e.connect_button_box(screen),
                                   e2e.RED) > 50, f"{name}: the button is not red after Disconnect")
        until = time.monotonic()
    finally:
        packets = listener.stop()
        events = recorder.stop()
        ltc = Ltc(recording, os.path.join(work, "ltc-window.raw"), args.ltc_scan) if recording else None
    e2e.close_window_and_wait(display, window_id, app, 60)
    artnet = [arrived_ns / 1e9 for arrived_ns, _ in packets if arrived_ns / 1e9 < until]
    quarters = [(at_us - jack_offset_us) / 1e6 for at_us, data in events if len(data) == 2 and data[0] == 0xF1]
    judge_end(name, "Disconnect", pressed, ltc, artnet, quarters, until)


def run(args, work, processes, jack_server):
    service, started = locked.start_service(args, os.path.join(work, "service.jsonl"), ["--each-frame"], FPS)
    processes.append(service)
    for hold_over_s, stopped_output in ROWS:
        run_row(args, work, processes, jack_server, service, started, hold_over_s, stopped_output)
    window_disconnect(args, work, processes, jack_server)
    print("output end: every output ends within 200 ms of SIGTERM, of Disconnect and of the freshness limit")


def main():
    return run_with_jack(run, "tessaline-output-end-")


if __name__ == "__main__":
    sys.exit(main())

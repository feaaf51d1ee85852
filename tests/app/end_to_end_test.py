#!/usr/bin/env python3
"""The real program, driven as a person would: under Xvfb with xdotool, against the QUIC timecode service on
loopback and the test PulseAudio, with the LTC it plays recorded from the sinks' monitors and decoded.

Stages (a screenshot of each goes to the artifacts folder as e2e-<stage>.png):
  restored      the prepared settings file: saved device, mask and gain play; the saved live code connects
  connected     Connect turns the button green, the read-out moves, LTC matches the service on the mask only;
                the status endpoint the settings ask for says the same
  channels      toggling channels moves the LTC and the saved mask
  gain          the slider moves the level and the saved gain
  muted/unmuted mute silences every channel; unmute brings the LTC back
  device        another device from the drop-down plays on its first channel; the old one goes silent
  closed        the service closes the connection: the button turns red, the output falls silent
  typed         a typed live code is saved
  exit          closing the window ends the program with status 0

It runs against the test PulseAudio, or with TESSALINE_TEST_AUDIO_SERVER=pipewire against PipeWire's PulseAudio
service at TESSALINE_TEST_PIPEWIRE_SERVER. Exit status 77 (skipped) when that server is not running.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from x_display import Failure, ask_window_to_close, close_window_and_wait, start_xvfb  # noqa: E402

RATE = 48000
FPS = 25
STEREO_TEXT = "Tessaline Test Stereo"
EIGHT_TEXT = "Tessaline Test 8ch"
GREEN = (0x00, 0xC8, 0x00)
RED = (0xC8, 0x00, 0x00)
CELL_ON = (0x32, 0xC8, 0x32)
# How far the played LTC may be from the service's timecode: the output latency, at most a fifth of a second
# that catch-up may queue, and a loaded machine. A stream that stalls while its device wakes up (a new
# stream on an idle sink) must come back to the live timecode, not play on behind it.
LTC_LIMIT_S = 0.35


def check(condition, message):
    if not condition:
        raise Failure(message)


def eventually(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out after {timeout} s waiting for: {what}")


class Screen:
    """The program's window as a person sees it: clicks, keys and screenshots."""

    def __init__(self, display, window_id, artifacts):
        self.env = dict(os.environ, DISPLAY=display)
        self.window_id = window_id
        self.artifacts = artifacts
        geometry = self.xdotool("getwindowgeometry", "--shell", str(window_id))
        values = dict(line.split("=", 1) for line in geometry.split())
        self.width, self.height = int(values["WIDTH"]), int(values["HEIGHT"])

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=30).stdout

    def click(self, x, y):
        self.xdotool("mousemove", "--window", str(self.window_id), str(int(x)), str(int(y)), "click", "1")
        time.sleep(0.3)

    def keys(self, *keys):
        self.xdotool("key", "--window", str(self.window_id), *keys)

    def type(self, text):
        self.xdotool("type", "--window", str(self.window_id), "--delay", "80", text)

    def shot(self, stage):
        """Saves the window as e2e-<stage>.png and returns its pixels as rows of RGB tuples."""
        ppm = subprocess.run(["import", "-window", str(self.window_id), "-depth", "8", "ppm:-"], env=self.env, check=True,
                             capture_output=True, timeout=30).stdout
        subprocess.run(["convert", "ppm:-", os.path.join(self.artifacts, f"e2e-{stage}.png")], input=ppm,
                       check=True, timeout=30)
        return parse_ppm(ppm)


def parse_ppm(data):
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at:at + width * height * 3]
    return [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)] for y in range(height)]


def count_colour(image, box, colour, tolerance=40):
    x0, y0, x1, y1 = box
    return sum(1 for row in image[y0:y1] for pixel in row[x0:x1]
               if all(abs(a - b) <= tolerance for a, b in zip(pixel, colour)))


# ---- the window's layout (the window's own QML: 50 px header, then 10 px padding and rows) -------------

def connect_button(screen):
    return screen.width - 60, 25


def connect_button_box(screen):
    return screen.width - 110, 10, screen.width - 10, 40


def device_drop_down(_screen):
    return 60, 75


def device_row(_screen, row):
    return 60, 90 + 30 * row + 15


def gain_slider_at(screen, fraction):
    return 10 + fraction * (screen.width - 20), 110


def channel_cell(screen, index, count):
    cell_width = (screen.width - 20 - 4 * (count - 1)) / count
    return 10 + index * (cell_width + 4) + cell_width / 2, 142


def channel_cell_box(screen, index, count):
    x, y = channel_cell(screen, index, count)
    return int(x - 8), int(y - 8), int(x + 8), int(y + 8)


def channels_shown_on(screen, image, count):
    """Which of `count` channel cells are drawn switched on (green)."""
    return {i for i in range(count) if count_colour(image, channel_cell_box(screen, i, count), CELL_ON, 20) > 100}


def mute_button(screen):
    return screen.width / 2, 176


def code_field(_screen):
    return 150, 25


READOUT_BOX_TOP = 200


# ---- audio ----------------------------------------------------------------------------------------

class Recording:
    """parec on a sink's monitor in the sink's own channel map; each read is stamped with the monotonic clock
    so that a sample's instant can be told afterwards."""

    def __init__(self, sink, channels, channel_map):
        self.channels = channels
        self.chunks = []
        self.stamps = []  # (monotonic time of the read, samples per channel received up to then)
        self.process = subprocess.Popen(
            ["parec", f"--device={sink}.monitor", "--format=float32le", f"--rate={RATE}", f"--channels={channels}",
             f"--channel-map={channel_map}", "--raw", "--latency-msec=20"], stdout=subprocess.PIPE)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        received = 0
        while True:
            data = self.process.stdout.read1(65536)
            if not data:
                return
            now = time.monotonic()
            self.chunks.append(data)
            received += len(data)
            self.stamps.append((now, received // (4 * self.channels)))

    def stop(self, path):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.thread.join(timeout=10)
        with open(path, "wb") as out:
            data = b"".join(self.chunks)
            out.write(data[:len(data) - len(data) % (4 * self.channels)])
        # A read comes at the earliest when its last sample has been captured: the smallest estimate of the
        # first sample's instant is the closest.
        start = min((t - n / RATE for t, n in self.stamps), default=None)
        return start


def record(sink, channels, channel_map, seconds, ltc_scan, path):
    """Records `seconds` of the steady signal (an idle null sink takes up to ~2 s to pick up a new client,
    so the first 2.5 s are dropped) and returns per channel the peak level and [(instant, frame index)]."""
    recording = Recording(sink, channels, channel_map)
    time.sleep(2.5 + seconds)
    start = recording.stop(path)
    check(start is not None, f"parec recorded nothing from {sink}")
    output = subprocess.run([ltc_scan, path, str(channels), str(FPS)], check=True, capture_output=True, text=True,
                            timeout=60).stdout
    skip = int(2.5 * RATE)
    frames = [[] for _ in range(channels)]
    for line in output.splitlines():
        words = line.split()
        if words[0] == "frame" and int(words[2]) >= skip:
            frames[int(words[1])].append((start + int(words[2]) / RATE, int(words[3])))
    return steady_peak_levels(path, channels, skip), frames


def steady_peak_levels(path, channels, skip):
    import array
    samples = array.array("f")
    with open(path, "rb") as source:
        samples.frombytes(source.read())
    peaks = [0.0] * channels
    for i in range(skip * channels, len(samples)):
        value = abs(samples[i])
        channel = i % channels
        if value > peaks[channel]:
            peaks[channel] = value
    return peaks


def judge_ltc(stage, result, playing, service_clock, limit_s=LTC_LIMIT_S):
    """LTC on exactly the `playing` channels, counting up frame by frame at a stable offset from the service's
    own timecode, within `limit_s` of it; digital silence on the others."""
    peaks, frames = result
    offsets = {}
    for channel, decoded in enumerate(frames):
        if channel not in playing:
            check(peaks[channel] < 1e-4, f"{stage}: channel {channel + 1} should be silent, peak {peaks[channel]}")
            check(not decoded, f"{stage}: LTC decoded on channel {channel + 1}, which is not selected")
            continue
        check(len(decoded) >= FPS, f"{stage}: only {len(decoded)} LTC frames on channel {channel + 1}")
        # The longest run of frames that follow each other one by one.
        best, run = [], [decoded[0]]
        for previous, current in zip(decoded, decoded[1:]):
            if current[1] == previous[1] + 1:
                run.append(current)
            else:
                best, run = max(best, run, key=len), [current]
        best = max(best, run, key=len)
        check(len(best) >= FPS, f"{stage}: channel {channel + 1}: no second of consecutive LTC frames "
                                f"(longest run {len(best)})")
        service_started, service_fps = service_clock
        # How far the played timecode is ahead of the service's timecode at the instant it was captured.
        ahead = [index / FPS - (10 * 3600 + (instant - service_started)) for instant, index in best]
        spread = max(ahead) - min(ahead)
        check(service_fps == FPS, "the service runs at another rate")
        check(spread < 0.2, f"{stage}: channel {channel + 1}: offset to the service wanders by {spread:.3f} s")
        offsets[channel] = statistics.median(ahead)
        check(abs(offsets[channel]) < limit_s, f"{stage}: channel {channel + 1}: LTC is {offsets[channel]:+.3f} s "
                                               f"from the service's timecode (limit {limit_s} s)")
    print(f"{stage}: LTC ahead of the service by " +
          ", ".join(f"{offset:+.3f} s on channel {channel + 1}" for channel, offset in offsets.items()))
    return offsets


# ---- the scenario ---------------------------------------------------------------------------------

def read_settings(config_home):
    with open(os.path.join(config_home, "TessalineConnector", "settings.json")) as source:
        return json.load(source)


# ---- what the end-to-end tests share --------------------------------------------------------------

def argument_parser():
    """The program, its peers and where the pictures go, as CMake passes them."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--ltc-scan", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--artifacts", required=True)
    return parser


def stop_processes(processes):
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()  # lets Xvfb remove its lock file and socket
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def start_program(args, display, config_home, settings, log_name):
    """The program with `settings` as its saved state, under `display`; returns it and its window."""
    os.makedirs(os.path.join(config_home, "TessalineConnector"))
    with open(os.path.join(config_home, "TessalineConnector", "settings.json"), "w") as out:
        json.dump(settings, out)
    app_log = open(os.path.join(args.artifacts, log_name), "w")
    app_env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=config_home,
                   XDG_STATE_HOME=config_home + "-state", QT_QPA_PLATFORM="xcb")
    app = subprocess.Popen([args.app], env=app_env, stdout=app_log, stderr=subprocess.STDOUT)
    window_id = int(eventually(
        lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessaline Connector$"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True,
                               text=True).stdout.split()[:1],
        120, "the window to appear")[0])
    return app, window_id


def start_service(args, record_path, processes):
    """The timecode service on loopback, recording its events; returns it and its clock (start, rate)."""
    service = subprocess.Popen(
        [args.python, args.service, "serve", "--pki", args.pki, "--port", str(args.port), "--rate", "50",
         "--fps", str(FPS), "--record", record_path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    processes.append(service)
    ready = service.stdout.readline()
    check(ready.startswith("ready"), f"the service did not start on UDP port {args.port}: {ready!r}")
    with open(record_path) as source:
        clock = next(json.loads(line) for line in source if '"clock"' in line)
    return service, (clock["started"], clock["fps"])


def use_test_audio_server():
    """Points PULSE_SERVER at the test audio server this run is for; False (skip) when it is not running."""
    if os.environ.get("TESSALINE_TEST_AUDIO_SERVER") == "pipewire":
        if not os.environ.get("TESSALINE_TEST_PIPEWIRE_SERVER"):
            print("skipped: TESSALINE_TEST_PIPEWIRE_SERVER is not set (scripts/test-services/pipewire.sh starts it)")
            return False
        # The program, pactl and parec all reach the server through PULSE_SERVER.
        os.environ["PULSE_SERVER"] = os.environ["TESSALINE_TEST_PIPEWIRE_SERVER"]
    for name in ("PULSE_SERVER", "TESSALINE_TEST_SINK_STEREO", "TESSALINE_TEST_SINK_8CH",
                 "TESSALINE_TEST_SINK_8CH_MAP"):
        if not os.environ.get(name):
            print(f"skipped: {name} is not set (scripts/test-services/pulseaudio.sh starts the test audio server)")
            return False
    return True


# ---- the scenario ---------------------------------------------------------------------------------

def main():
    args = argument_parser().parse_args()

    if not use_test_audio_server():
        return 77
    server = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    on_pipewire = "on PipeWire" in server
    if on_pipewire != (os.environ.get("TESSALINE_TEST_AUDIO_SERVER") == "pipewire"):
        print(f"FAILED: the audio server is not the one this run is for:\n{server}", file=sys.stderr)
        return 1
    print("audio server:", "PipeWire" if on_pipewire else "PulseAudio")
    stereo_sink, eight_sink = os.environ["TESSALINE_TEST_SINK_STEREO"], os.environ["TESSALINE_TEST_SINK_8CH"]
    eight_map, stereo_map = os.environ["TESSALINE_TEST_SINK_8CH_MAP"], "front-left,front-right"

    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-e2e-")
    processes = []

    def stop_all():
        stop_processes(processes)

    try:
        xvfb, display = start_xvfb(open(os.path.join(args.artifacts, "e2e-xvfb.log"), "w"))
        processes.append(xvfb)

        service, service_clock = start_service(args, os.path.join(work, "service.jsonl"), processes)

        # The prepared settings: the 8-channel device, channels 1 and 3, gain 0.8, the live code of loopback.
        config_home = os.path.join(work, "config")
        app, window_id = start_program(args, display, config_home, {"device_name": EIGHT_TEXT, "channel_mask": 5,
                                                                    "tc_live_code": "127", "gain": 0.8,
                                                                    "status_listen": "127.0.0.1:0"},
                                       "e2e-app.log")
        processes.append(app)
        screen = Screen(display, window_id, args.artifacts)
        check(screen.width >= 400 and screen.height == 280, f"window is {screen.width}x{screen.height}")
        time.sleep(1.0)

        # Restored: not connected yet (red).
        image = screen.shot("restored")
        check(count_colour(image, connect_button_box(screen), RED) > 50, "the Connect button is not red at start")
        # The saved 8-channel device's stream is open (eight cells) with the saved channels 1 and 3 on.
        check(channels_shown_on(screen, image, 8) == {0, 2},
              f"restored: channels shown on: {sorted(channels_shown_on(screen, image, 8))}")
        # Nothing to play before a timecode arrives: the restored stream is silent. (That it is the saved
        # device, mask and gain shows once connected, without any other click.)
        restored = record(eight_sink, 8, eight_map, 1.0, args.ltc_scan, os.path.join(work, "restored.raw"))
        check(max(restored[0]) < 1e-4, f"restored: plays before any timecode arrived: {restored[0]}")

        # Connect with the restored live code: green, the read-out moves, LTC follows the service.
        screen.click(*connect_button(screen))
        eventually(lambda: count_colour(screen.shot("connected"), connect_button_box(screen), GREEN) > 50, 60,
                   "the Connect button to turn green")
        first = screen.shot("connected")
        time.sleep(0.5)
        second = screen.shot("connected")
        check(first[READOUT_BOX_TOP:] != second[READOUT_BOX_TOP:], "the read-out does not move while connected")
        connected = record(eight_sink, 8, eight_map, 3.0, args.ltc_scan, os.path.join(work, "connected.raw"))
        judge_ltc("connected", connected, {0, 2}, service_clock)
        gain_before = connected[0][0]
        # The window's status endpoint (any free port, named in the log) says what the window shows.
        with open(os.path.join(args.artifacts, "e2e-app.log")) as source:
            port = int(source.read().split("status endpoint on 127.0.0.1:", 1)[1].split()[0])
        told = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5).read())
        check(told["state"] == "locked" and told["outputs"]["ltc"]["channels"] == [1, 3] and
              told["outputs"]["ltc"]["device"] == EIGHT_TEXT and told["link"]["state"] == "connected",
              f"connected: the status endpoint says {told}")

        # Channels: 2 on, 1 off → channels 2 and 3, saved as mask 6.
        screen.click(*channel_cell(screen, 1, 8))
        screen.click(*channel_cell(screen, 0, 8))
        eventually(lambda: read_settings(config_home)["channel_mask"] == 6, 20, "the saved mask to become 6")
        check(channels_shown_on(screen, screen.shot("channels"), 8) == {1, 2}, "the cells do not show channels 2 and 3")
        judge_ltc("channels", record(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "ch.raw")),
                  {1, 2}, service_clock)

        # Gain: a click at 40 % of the slider; the level follows the saved value.
        screen.click(*gain_slider_at(screen, 0.4))
        gain = eventually(lambda: (lambda g: g if abs(g - 0.8) > 0.05 else None)(read_settings(config_home)["gain"]),
                          20, "the saved gain to change")
        check(0.2 < gain < 0.6, f"a click at 40 % of the slider saved gain {gain}")
        screen.shot("gain")
        quieter = record(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "gain.raw"))
        judge_ltc("gain", quieter, {1, 2}, service_clock)
        ratio = quieter[0][1] / gain_before
        check(abs(ratio - gain / 0.8) < 0.05, f"level ratio {ratio:.3f} after gain 0.8 → {gain}")

        # Mute silences every channel; unmute brings the LTC back.
        screen.click(*mute_button(screen))
        screen.shot("muted")
        muted = record(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "muted.raw"))
        check(max(muted[0]) < 1e-4, f"muted: not silent: {muted[0]}")
        screen.click(*mute_button(screen))
        screen.shot("unmuted")
        judge_ltc("unmuted", record(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "unmuted.raw")),
                  {1, 2}, service_clock)

        # Another device: the stereo sink plays on its first channel, the 8-channel sink falls silent.
        rows = [line.split("\t")[1] for line in subprocess.run(["pactl", "list", "short", "sinks"], check=True,
                                                               capture_output=True, text=True).stdout.splitlines()]
        check(stereo_sink in rows, f"the stereo sink is not listed: {rows}")
        screen.click(*device_drop_down(screen))
        screen.shot("device-list")
        screen.click(*device_row(screen, rows.index(stereo_sink)))
        eventually(lambda: read_settings(config_home)["device_name"] == STEREO_TEXT, 20,
                   "the saved device to become the stereo sink")
        check(read_settings(config_home)["channel_mask"] == 1, "a new device starts on its first channel")
        check(channels_shown_on(screen, screen.shot("device"), 2) == {0}, "the stereo device does not show channel 1 on")
        # The new stream joins an idle sink: give it the same pickup time as the recorder.
        time.sleep(2.0)
        judge_ltc("device", record(stereo_sink, 2, stereo_map, 3.0, args.ltc_scan, os.path.join(work, "st.raw")),
                  {0}, service_clock)
        old = record(eight_sink, 8, eight_map, 1.0, args.ltc_scan, os.path.join(work, "old.raw"))
        check(max(old[0]) < 1e-4, f"the previous device still plays: {old[0]}")

        # The service closes the connection: red.
        service.stdin.write("close 0 done\n")
        service.stdin.flush()
        eventually(lambda: count_colour(screen.shot("closed"), connect_button_box(screen), RED) > 50, 60,
                   "the Connect button to turn red after the service closed")
        # With no timecode arriving any more the output falls silent instead of running on.
        stale = record(stereo_sink, 2, stereo_map, 1.0, args.ltc_scan, os.path.join(work, "stale.raw"))
        check(max(stale[0]) < 1e-4, f"closed: still playing after the service closed: {stale[0]}")

        # A typed live code is saved.
        screen.click(*code_field(screen))
        screen.keys("ctrl+a")
        screen.type("128")
        eventually(lambda: read_settings(config_home)["tc_live_code"] == "128", 20, "the typed live code to be saved")
        screen.shot("typed")

        # The person closes the window: the program ends cleanly.
        close_window_and_wait(display, window_id, app, 60)
        final = read_settings(config_home)
        check(final == {"device_name": STEREO_TEXT, "channel_mask": 1, "tc_live_code": "128", "gain": gain,
                        "status_listen": "127.0.0.1:0"},
              f"settings at exit: {final}")
        print("end to end: every stage passed; screenshots in", args.artifacts)
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

#!/usr/bin/env python3
"""The LTC's user bits from the real program without a window: against the QUIC timecode service on loopback
and the test audio server, recorded from the sink's monitor and decoded.

Stages:
  machine zone  --user-bits date: every frame carries this machine's date and time zone (SMPTE 309), the binary
                group flags for a date, no clock-time flag (the service's labels run from 10:00:00:00, not the
                time of day); the status line in the log says the same
  other zone    the same under TZ=Asia/Kolkata: +0530, the zone the program finds on the machine
  fixed zone    --user-bits date:-0930 whatever the machine's zone
  text          --user-bits text:CAM1: the four characters, the flag for 8-bit characters
  reloaded      settings.json given "text:CAM2" and SIGHUP: the LTC carries CAM2 (the file's edit over the option)
  clock time    the service jumps onto this machine's time of day: the frames carry the clock-time flag too

Same arguments as end_to_end_test.py; exit status 77 (skipped) when the audio server is not running.
"""

import datetime
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end_test import EIGHT_TEXT, FPS, RATE, Recording, check, start_service  # noqa: E402
from headless_test import Program, run_scenario, write_settings  # noqa: E402


def recorded_frames(sink, channels, channel_map, seconds, ltc_scan, path):
    """The frames on the first channel after the sink has settled: (label index, user bits, flag bits 27, 43,
    58, 59, date, zone)."""
    recording = Recording(sink, channels, channel_map)
    time.sleep(2.5 + seconds)
    recording.stop(path)
    output = subprocess.run([ltc_scan, path, str(channels), str(FPS)], check=True, capture_output=True, text=True,
                            timeout=60).stdout
    frames = []
    for line in output.splitlines():
        words = line.split()
        if words[0] == "frame" and words[1] == "0" and int(words[2]) >= int(2.5 * RATE):
            frames.append((int(words[3]), words[4], words[5], words[6], words[7]))
    check(len(frames) >= FPS * seconds * 0.8, f"only {len(frames)} LTC frames recorded from {sink}")
    return frames


def zone_text(offset_s):
    sign = "-" if offset_s < 0 else "+"
    minutes = abs(offset_s) // 60
    return f"{sign}{minutes // 60:02d}{minutes % 60:02d}"


def run(args, work, processes):
    eight_sink, eight_map = os.environ["TESSALINE_TEST_SINK_8CH"], os.environ["TESSALINE_TEST_SINK_8CH_MAP"]
    base_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    base_env.update(XDG_CONFIG_HOME=os.path.join(work, "config"))
    runtime_dir = os.path.join(work, "runtime")
    os.makedirs(runtime_dir, mode=0o700)
    base_env["XDG_RUNTIME_DIR"] = runtime_dir
    service, (service_started, _) = start_service(args, os.path.join(work, "service.jsonl"), processes)

    def play(stage, user_bits, tz=None, then=None):
        """`then`, if given, is done while the program still plays, with the program; its result is returned
        too."""
        env = dict(base_env)
        if tz is not None:
            env["TZ"] = tz
        program = Program(args.app, ["--headless", "--device", EIGHT_TEXT, "--channels", "1", "--live-code", "127",
                                     "--user-bits", user_bits], env,
                          os.path.join(args.artifacts, f"user-bits-{stage.replace(' ', '-')}.log"))
        processes.append(program.process)
        try:
            program.wait_for("output: Locked", 60)
            frames = recorded_frames(eight_sink, 8, eight_map, 2.0, args.ltc_scan,
                                     os.path.join(work, f"{stage.replace(' ', '-')}.raw"))
            if then is not None:
                frames = (frames, then(program))
            log = program.text()
        finally:
            program.signal(signal.SIGTERM)
            status = program.wait(30)
        check(status == 0, f"{stage}: status {status}")
        return frames, log

    def machine_date_and_zone(tz):
        """This machine's date and zone as the program's environment names them, asked of another process."""
        env = dict(os.environ)
        if tz is not None:
            env["TZ"] = tz
        else:
            env.pop("TZ", None)
        shown = subprocess.run(["date", "+%y-%m-%d %z %Y-%m-%d"], env=env, capture_output=True, text=True,
                               check=True, timeout=30).stdout.split()
        return shown[0], shown[1], shown[2]

    for stage, tz in (("machine zone", None), ("other zone", "Asia/Kolkata")):
        before = machine_date_and_zone(tz)
        frames, log = play(stage, "date", tz)
        dates = {frame[3] for frame in frames}
        zones = {frame[4] for frame in frames}
        # The date is the label day's: the zone's midnight nearest the instant the labels' own midnight fell
        # on. Labels from 10:00 played after 22:00 stand in tomorrow; the machine's date is not always it.
        label_s = frames[-1][0] / FPS
        offset_s = int(before[1][0] + "1") * (int(before[1][1:3]) * 3600 + int(before[1][3:]) * 60)
        label_day = datetime.date(1970, 1, 1) + datetime.timedelta(
            days=round((time.time() + offset_s - label_s % 86400) / 86400))
        # Flag bits at 25 fps: BGF0 in 27, BGF2 in 43, BGF1 in 58; the parity in 59 is whatever it must be.
        flags = {frame[2][:3] for frame in frames}
        print(f"{stage}: dates {sorted(dates)}, zones {sorted(zones)}, flag bits 27/43/58 {sorted(flags)}, "
              f"the machine says {before[0]} {before[1]}")
        check(dates == {label_day.strftime("%y-%m-%d")},
              f"{stage}: the LTC's dates {sorted(dates)}, the label day {label_day}, the machine's {before[0]}")
        check(zones == {before[1]}, f"{stage}: the LTC's zones {sorted(zones)}, the machine's {before[1]}")
        # Clock time only if the service's labels (from 10:00:00:00 at its start) happen to be this zone's time
        # of day; near the program's 30 s limit either is right.
        now = time.time() + (int(before[1][0] + "1") * (int(before[1][1:3]) * 3600 + int(before[1][3:]) * 60))
        apart = abs((label_s - now % 86400 + 43200) % 86400 - 43200)
        if not 20 < apart < 40:
            want = "011" if apart <= 30 else "010"
            check(flags == {want}, f"{stage}: flag bits 27, 43, 58 {sorted(flags)}, labels {apart:.0f} s from the "
                                   f"zone's clock: {want} expected")
        if tz is not None:
            check(before[1] == "+0530", f"{stage}: TZ={tz} gives {before[1]}")
        check(f"UB date {label_day.isoformat()} {before[1]}" in log,
              f"{stage}: the status line does not say the date:\n{log}")

    frames, log = play("fixed zone", "date:-0930")
    zones = {frame[4] for frame in frames}
    check(zones == {"-0930"}, f"fixed zone: the LTC's zones {sorted(zones)}")
    print(f"fixed zone: zones {sorted(zones)}, dates {sorted({frame[3] for frame in frames})}")

    # text, then reloaded: the file's new choice on SIGHUP, over the command line's.
    write_settings(base_env["XDG_CONFIG_HOME"], {"device_name": EIGHT_TEXT, "channel_mask": 1, "tc_live_code": "127",
                                                 "gain": 1.0})

    def reload_with_other_characters(program):
        write_settings(base_env["XDG_CONFIG_HOME"], {"device_name": EIGHT_TEXT, "channel_mask": 1,
                                                     "tc_live_code": "127", "gain": 1.0, "user_bits": "text:CAM2"})
        program.signal(signal.SIGHUP)
        program.wait_for("settings re-read: user bits", 20)
        time.sleep(0.5)  # the stream's buffer
        return recorded_frames(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "reloaded.raw"))

    (frames, reloaded), log = play("text", "text:CAM1", then=reload_with_other_characters)
    reloaded_bits = {frame[1] for frame in reloaded}
    check(reloaded_bits == {"43414D32"}, f"reloaded: user bits {sorted(reloaded_bits)}, not CAM2")
    check('UB text "CAM2"' in log, f"reloaded: the status line does not say the new characters:\n{log}")
    print(f"reloaded: user bits {sorted(reloaded_bits)} after SIGHUP")
    bits = {frame[1] for frame in frames}
    flags = {frame[2][:3] for frame in frames}
    check(bits == {"43414D31"} and flags == {"100"}, f"text: user bits {sorted(bits)}, flag bits {sorted(flags)}")
    check('UB text "CAM1"' in log, f"text: the status line does not say the characters:\n{log}")
    labels = [frame[0] for frame in frames]
    check(all(b == a + 1 for a, b in zip(labels, labels[1:])), "text: the labels do not follow one another")
    print(f"text: user bits {sorted(bits)}, flag bits 27/43/58 {sorted(flags)}, {len(frames)} frames in order")
    # clock time: the service jumps onto this machine's time of day while the program plays.
    def jump_onto_the_time_of_day(program):
        local = time.localtime()
        time_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + time.time() % 1.0
        labels_now = 10 * 3600 + (time.monotonic() - service_started)
        service.stdin.write(f"jump {(time_of_day - labels_now) % 86400:.3f}\n")
        service.stdin.flush()
        program.wait_for("clock time", 20)
        time.sleep(0.5)  # the stream's buffer
        return recorded_frames(eight_sink, 8, eight_map, 2.0, args.ltc_scan, os.path.join(work, "clock.raw"))

    before = machine_date_and_zone(None)
    (_, frames), log = play("clock time", "date", then=jump_onto_the_time_of_day)
    dates = {frame[3] for frame in frames}
    flags = {frame[2][:3] for frame in frames}
    after = machine_date_and_zone(None)
    print(f"clock time: dates {sorted(dates)}, flag bits 27/43/58 {sorted(flags)} once the labels are the time of day")
    check(flags == {"011"}, f"clock time: flag bits 27, 43, 58 {sorted(flags)}: a date, and clock time")
    check(dates <= {before[0], after[0]} and len(dates) == 1, f"clock time: dates {sorted(dates)}, the machine's "
                                                               f"{before[0]}")
    check(f"UB date {before[2]} {before[1]} clock time" in log or f"UB date {after[2]} {after[1]} clock time" in log,
          f"clock time: the status line does not say so:\n{log}")
    print("user bits: every stage passed on", datetime.date.today().isoformat())


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run_scenario(run, "tessaline-user-bits-"))

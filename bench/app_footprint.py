#!/usr/bin/env python3
"""What the running program costs: start-up to its first rendered frame, and its CPU share and resident
memory while idle (window up, saved device open, not connected) and while connected and playing LTC at
48 kHz. Prints figures; judges nothing.

The program must be a test build that reaches the live code "127" at 127.0.0.1 on --port and trusts the CA
in --pki (scripts/measure-app.sh builds one with optimisation). Needs the test audio server
(scripts/test-services/pulseaudio.sh) and Xvfb.

  app_footprint.py --app PROGRAM --service timecode_service.py --python VENV_PYTHON --pki DIR --port N
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import end_to_end_test as e2e  # noqa: E402  (the window helpers of the end-to-end test)

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as source:
        fields = source.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND  # utime + stime


def resident_mb(pid):
    with open(f"/proc/{pid}/statm") as source:
        return int(source.read().split()[1]) * PAGE_SIZE / 1e6


def thread_cpu_seconds(pid):
    """CPU seconds per thread name (threads of one name summed)."""
    totals = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as source:
                text = source.read()
        except OSError:
            continue  # the thread ended
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        totals[name] = totals.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND
    return totals


def resident_by_mapping(pid, top=6):
    """The largest resident contributors, by mapped file (anonymous memory as one entry)."""
    totals, current = {}, None
    with open(f"/proc/{pid}/smaps") as source:
        for line in source:
            words = line.split()
            if "-" in words[0] and len(words) >= 5 and ":" in words[3]:
                current = os.path.basename(words[5]) if len(words) > 5 else "[anonymous]"
            elif words[0] == "Rss:":
                totals[current] = totals.get(current, 0) + int(words[1])
    return sorted(totals.items(), key=lambda item: -item[1])[:top]


def sample(pid, seconds):
    """CPU share of one core over `seconds`, and resident memory (mean and peak of 1 s samples)."""
    wall, cpu = time.monotonic(), cpu_seconds(pid)
    resident = []
    for _ in range(int(seconds)):
        time.sleep(1.0)
        resident.append(resident_mb(pid))
    share = (cpu_seconds(pid) - cpu) / (time.monotonic() - wall)
    return 100.0 * share, sum(resident) / len(resident), max(resident)


def report(label, pid, seconds):
    threads_before, wall = thread_cpu_seconds(pid), time.monotonic()
    share, mean, peak = sample(pid, seconds)
    elapsed = time.monotonic() - wall
    threads_after = thread_cpu_seconds(pid)
    print(f"{label}: {share:.2f} % of one core, resident {mean:.1f} MB (peak {peak:.1f} MB) over {seconds:.0f} s")
    per_thread = sorted(((100.0 * (threads_after[name] - threads_before.get(name, 0.0)) / elapsed, name)
                         for name in threads_after), reverse=True)
    print("  by thread: " + ", ".join(f"{name} {value:.2f} %" for value, name in per_thread if value > 0.05))
    print("  largest resident parts: " + ", ".join(f"{name} {kb / 1000:.1f} MB"
                                                  for name, kb in resident_by_mapping(pid)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--logs", required=True, help="folder for the program's and Xvfb's output")
    args = parser.parse_args()
    if not os.environ.get("PULSE_SERVER"):
        print("app_footprint: skipped, the test audio server is not running")
        return 0

    work = tempfile.mkdtemp(prefix="tessaline-footprint-")
    processes = []
    try:
        os.makedirs(args.logs, exist_ok=True)
        xvfb, display = e2e.start_xvfb(open(os.path.join(args.logs, "footprint-xvfb.log"), "w"))
        processes.append(xvfb)
        service = subprocess.Popen([args.python, args.service, "serve", "--pki", args.pki, "--port", str(args.port),
                                    "--rate", "50", "--fps", "25"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        processes.append(service)
        if not service.stdout.readline().startswith("ready"):
            raise e2e.Failure(f"the service did not start on UDP port {args.port}")

        config_home = os.path.join(work, "config")
        os.makedirs(os.path.join(config_home, "TessalineConnector"))
        with open(os.path.join(config_home, "TessalineConnector", "settings.json"), "w") as out:
            json.dump({"device_name": e2e.STEREO_TEXT, "channel_mask": 3, "tc_live_code": "127", "gain": 0.8}, out)

        env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=config_home,
                   XDG_STATE_HOME=config_home + "-state", QT_QPA_PLATFORM="xcb")

        def find_window():
            return int(e2e.eventually(
                lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessaline Connector$"],
                                       env=dict(os.environ, DISPLAY=display), capture_output=True,
                                       text=True).stdout.split()[:1], 60, "the window")[0])

        # Start-up, three times: the scene graph's render loop reports each frame it renders, and the first
        # report is the first frame. (Those reports cost time themselves, so the load is measured apart.)
        startups = []
        for _ in range(3):
            first_frame = []
            started = time.monotonic()
            probe = subprocess.Popen([args.app], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     env=dict(env, QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true"))
            processes.append(probe)
            for line in probe.stderr:
                if "frame rendered" in line.lower():
                    first_frame.append(time.monotonic())
                    break
            if not first_frame:
                raise e2e.Failure("the program rendered no frame")
            startups.append(1000 * (first_frame[0] - started))
            threading.Thread(target=probe.stderr.read, daemon=True).start()
            e2e.ask_window_to_close(display, find_window())
            probe.wait(timeout=60)
        startups.sort()

        app_log = os.path.join(args.logs, "footprint-app.log")
        app = subprocess.Popen([args.app], env=env, stdout=open(app_log, "w"), stderr=subprocess.STDOUT)
        processes.append(app)
        window_id = find_window()
        screen = e2e.Screen(display, window_id, work)
        time.sleep(3.0)
        print("== Program footprint (optimised test build, Xvfb, software rendering, test PulseAudio)")
        print(f"start-up to first rendered frame: median {startups[1]:.0f} ms of "
              f"{', '.join(f'{ms:.0f}' for ms in startups)} ms")
        report("idle (window up, stereo output open, not connected)", app.pid, args.seconds)

        screen.click(*e2e.connect_button(screen))
        e2e.eventually(lambda: e2e.count_colour(screen.shot("connected"), e2e.connect_button_box(screen), e2e.GREEN)
                       > 50, 60, "the Connect button to turn green")
        inputs = subprocess.run(["pactl", "list", "short", "sink-inputs"], capture_output=True, text=True).stdout
        time.sleep(3.0)
        report("connected, LTC playing at 48 kHz on 2 channels", app.pid, args.seconds)

        e2e.ask_window_to_close(display, window_id)
        status = app.wait(timeout=60)

        print(f"audio streams open while connected: {len(inputs.splitlines())}; exit status {status}")

        # Without a window: the same device and session, connected from the start.
        headless_env = {k: v for k, v in env.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
        headless_log = os.path.join(args.logs, "footprint-headless.log")
        headless = subprocess.Popen([args.app, "--headless"], env=headless_env, stdout=open(headless_log, "w"),
                                    stderr=subprocess.STDOUT)
        processes.append(headless)
        e2e.eventually(lambda: "output: Locked" in open(headless_log).read(), 60, "the headless run to lock")
        time.sleep(3.0)
        report("without a window (--headless), connected, LTC playing at 48 kHz on 2 channels", headless.pid,
               args.seconds)
        headless.terminate()
        headless.wait(timeout=60)
        return 0
    except e2e.Failure as failure:
        print(f"app_footprint: could not measure: {failure} (output in {args.logs})", file=sys.stderr)
        return 1
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    sys.exit(main())

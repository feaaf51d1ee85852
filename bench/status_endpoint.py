#!/usr/bin/env python3
"""What the status endpoint costs the running program without a window, playing LTC from the test service on the
test PulseAudio: its CPU share with the endpoint off and with it on and scraped once every 5 s (alternating, three
times each), the latency of /status at about 100 requests a second from 10 clients (wrk, each connection pausing
100 ms after each answer), and the LTC's frame edges against the service's timeline without requests and under
that load. Prints figures; judges nothing.

The program must be a test build that reaches the live code "127" at 127.0.0.1 on --port and trusts the CA in
--pki (scripts/measure-app.sh builds one with optimisation). Needs the test audio server and wrk.

  status_endpoint.py --app PROGRAM --ltc-scan LTC_SCAN --service timecode_service.py --python VENV_PYTHON
                     --pki DIR --port N --logs DIR
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import end_to_end_test as e2e  # noqa: E402

FPS = 25
PACED_SCRIPT = "function delay()\n  return 100\nend\n"


def cpu_seconds(pid):
    """The CPU time of every thread, to the nanosecond (schedstat; the clock ticks of /proc/PID/stat are too coarse
    for a difference of a hundredth of a percent)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as source:
                total += int(source.read().split()[0])
        except OSError:
            continue  # the thread ended
    return total / 1e9


def cpu_share(pid, seconds, scrape_port=None):
    """Percent of one core over `seconds`; with a port, /metrics is fetched every 5 s meanwhile."""
    wall, cpu = time.monotonic(), cpu_seconds(pid)
    end = wall + seconds
    while time.monotonic() < end:
        if scrape_port:
            urllib.request.urlopen(f"http://127.0.0.1:{scrape_port}/metrics", timeout=5).read()
        time.sleep(min(5.0, max(0.0, end - time.monotonic())))
    return 100.0 * (cpu_seconds(pid) - cpu) / (time.monotonic() - wall)


def start(args, env, log_name, extra):
    log = open(os.path.join(args.logs, log_name), "w")
    process = subprocess.Popen([args.app, "--headless", *extra], env=env, stdout=log, stderr=subprocess.STDOUT)
    path = os.path.join(args.logs, log_name)
    e2e.eventually(lambda: "output: Locked" in open(path).read(), 60, f"the lock ({path})")
    text = open(path).read()
    port = None
    if "status endpoint on 127.0.0.1:" in text:
        port = int(text.split("status endpoint on 127.0.0.1:", 1)[1].split()[0].rstrip(","))
    return process, port


def stop(process):
    process.terminate()
    process.wait(timeout=30)


def edge_errors(frames, service_started):
    """Each decoded frame's start minus where the service's timeline puts it, in ms."""
    return [1000 * (instant - (service_started + (index - 10 * 3600 * FPS) / FPS)) for instant, index in frames]


def describe(errors):
    ordered = sorted(errors)
    median = statistics.median(ordered)
    spread = sorted(abs(e - median) for e in ordered)
    return median, spread[int(0.99 * (len(spread) - 1))]


def main():
    parser = argparse.ArgumentParser()
    for name in ("--app", "--ltc-scan", "--service", "--python", "--pki", "--logs"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    if not os.environ.get("PULSE_SERVER") or not shutil.which("wrk"):
        print("status_endpoint: skipped, the test audio server is not running or wrk is missing")
        return 0
    os.makedirs(args.logs, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-status-bench-")
    service = None
    try:
        record_path = os.path.join(work, "service.jsonl")
        service = subprocess.Popen([args.python, args.service, "serve", "--pki", args.pki, "--port", str(args.port),
                                    "--fps", str(FPS), "--each-frame", "--record", record_path],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not service.stdout.readline().startswith("ready"):
            raise e2e.Failure(f"the service did not start on UDP port {args.port}")
        with open(record_path) as source:
            service_started = next(json.loads(line) for line in source if '"clock"' in line)["started"]
        config_home = os.path.join(work, "config")
        os.makedirs(os.path.join(config_home, "TessalineConnector"))
        with open(os.path.join(config_home, "TessalineConnector", "settings.json"), "w") as out:
            json.dump({"device_name": e2e.STEREO_TEXT, "channel_mask": 1, "tc_live_code": "127", "gain": 0.5}, out)
        runtime_dir = os.path.join(work, "runtime")
        os.makedirs(runtime_dir, mode=0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET")}
        env.update(XDG_CONFIG_HOME=config_home, XDG_RUNTIME_DIR=runtime_dir)

        print("== Status endpoint (optimised test build, headless, LTC at 48 kHz on the test PulseAudio)")
        shares = {"off": [], "on, one scrape every 5 s": []}
        for _ in range(3):
            for label, extra in (("off", []), ("on, one scrape every 5 s", ["--status-listen", "127.0.0.1:0"])):
                process, port = start(args, env, "status-bench-app.log", extra)
                time.sleep(3.0)
                shares[label].append(cpu_share(process.pid, args.seconds, port))
                stop(process)
        for label, values in shares.items():
            print(f"CPU, endpoint {label}: {statistics.fmean(values):.3f} % of one core "
                  f"({', '.join(f'{v:.3f}' for v in values)}; {args.seconds:.0f} s each)")
        print(f"difference: {statistics.fmean(shares['on, one scrape every 5 s']) - statistics.fmean(shares['off']):+.3f}"
              " % of one core")

        process, port = start(args, env, "status-bench-load.log", ["--status-listen", "127.0.0.1:0"])
        time.sleep(15.0)  # the steady steering settles the edges over the first seconds
        sink = os.environ["TESSALINE_TEST_SINK_STEREO"]
        quiet = e2e.record(sink, 2, "front-left,front-right", 8.0, args.ltc_scan, os.path.join(work, "quiet.raw"))
        script = os.path.join(work, "paced.lua")
        with open(script, "w") as out:
            out.write(PACED_SCRIPT)
        load = {}

        def run_wrk():
            load["text"] = subprocess.run(["wrk", "-t", "10", "-c", "10", "-d", "14s", "--latency", "-s", script,
                                           f"http://127.0.0.1:{port}/status"], capture_output=True, text=True,
                                          timeout=60).stdout

        loader = threading.Thread(target=run_wrk)
        loader.start()
        time.sleep(0.5)
        loaded = e2e.record(sink, 2, "front-left,front-right", 8.0, args.ltc_scan, os.path.join(work, "loaded.raw"))
        loader.join()
        again = e2e.record(sink, 2, "front-left,front-right", 8.0, args.ltc_scan, os.path.join(work, "again.raw"))
        stop(process)
        lines = load["text"].splitlines()
        rate = next((line.split()[1] for line in lines if line.startswith("Requests/sec")), "?")
        percentiles = {line.split()[0]: line.split()[1] for line in lines
                       if line.strip().split()[:1] and line.strip().split()[0] in ("50%", "75%", "90%", "99%")}
        print(f"/status under load: {rate} requests/s from 10 connections (each pausing 100 ms after an answer); "
              f"latency p50 {percentiles.get('50%', '?')}, p90 {percentiles.get('90%', '?')}, "
              f"p99 {percentiles.get('99%', '?')}")
        errors = {}
        for label, result in (("without requests", quiet), ("under that load", loaded),
                              ("without requests again", again)):
            frames = result[1][0]
            errors[label] = describe(edge_errors(frames, service_started))
            median, p99 = errors[label]
            print(f"LTC edges {label}: {len(frames)} frames, median {median:+.3f} ms from the service's timeline "
                  f"(the recorder's own bias included), p99 distance from that median {p99:.3f} ms")
        print(f"median moved by {errors['under that load'][0] - errors['without requests'][0]:+.3f} ms under load, "
              f"by {errors['without requests again'][0] - errors['without requests'][0]:+.3f} ms between the two "
              "recordings without (the recorder's own spread)")
        return 0
    except e2e.Failure as failure:
        print(f"status_endpoint: could not measure: {failure} (output in {args.logs})", file=sys.stderr)
        return 1
    finally:
        if service and service.poll() is None:
            service.terminate()
            service.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

"""A private X server and what a window manager would do to a window, for the tests that run a real
program under Xvfb (the end-to-end test, the installed-package test)."""

import ctypes
import os
import subprocess
import time


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def start_xvfb(log):
    """A private X server on a free display. The display number is tried rather than taken from the lock
    files: a server of another user or namespace may hold a number whose lock file is not visible here."""
    first = 100 + os.getpid() % 400
    for number in range(first, first + 40):
        display = f":{number}"
        if os.path.exists(f"/tmp/.X{number}-lock") or subprocess.run(
                ["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
                capture_output=True).returncode == 0:
            continue  # taken
        # -noreset: by default the server resets when its last client leaves, and a program that connects
        # in that moment (after a start-up probe closed, say) is refused.
        process = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x400x24", "-nolisten", "tcp", "-noreset"],
                                   stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while process.poll() is None and time.monotonic() < deadline:
            answer = subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
                                    capture_output=True)
            if answer.returncode == 0:
                # Another server may hold the number and have answered while ours was still failing to
                # start on it: the display is ours only if our server is still running.
                time.sleep(0.5)
                if process.poll() is None:
                    return process, display
                break
            time.sleep(0.2)
        if process.poll() is None:
            process.kill()
        process.wait()
    raise Failure("no free display for Xvfb")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def open_display(display):
    """libX11 with the calls used here typed, and a connection to the display: (library, connection)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
        ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    check(connection, f"cannot open display {display}")
    return x11, connection


def ask_window_to_close(display, window_id):
    """What a window manager sends when the person clicks the close box: WM_DELETE_WINDOW."""
    x11, connection = open_display(display)
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window_id
    event.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    check(x11.XSendEvent(connection, window_id, 0, 0, ctypes.byref(event)) != 0, "XSendEvent failed")
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


def close_window_and_wait(display, window_id, process, timeout, name="the program"):
    """Asks the window to close as a window manager would and checks that its program then ends with
    status 0 within `timeout` seconds."""
    ask_window_to_close(display, window_id)
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"{name} did not end after its window was asked to close")
    check(status == 0, f"{name} ended with status {status}")


def find_window(display, title, timeout):
    """The id of the first visible window with this exact title, waiting for it up to `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, text=True).stdout.split()
        if found:
            return int(found[0])
        time.sleep(0.2)
    raise Failure(f"no window \"{title}\" after {timeout} s")


def window_icon_sizes(display, window_id):
    """The sizes (width, height) of the icons in the window's _NET_WM_ICON property."""
    x11, connection = open_display(display)
    actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
    count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    status = x11.XGetWindowProperty(connection, window_id, x11.XInternAtom(connection, b"_NET_WM_ICON", 0), 0,
                                    1 << 22, 0, 0, ctypes.byref(actual_type), ctypes.byref(actual_format),
                                    ctypes.byref(count), ctypes.byref(left), ctypes.byref(data))
    sizes = []
    if status == 0 and data.value and actual_format.value == 32:
        # Format 32 comes back as C longs: width, height, then width x height pixels, icon after icon.
        values = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
        i = 0
        while i + 2 <= count.value:
            width, height = values[i], values[i + 1]
            sizes.append((width, height))
            i += 2 + width * height
    if data.value:
        x11.XFree(data)
    x11.XCloseDisplay(connection)
    return sizes

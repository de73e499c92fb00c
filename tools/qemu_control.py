"""A small client of QEMU's machine protocol (QMP, -qmp
unix:PATH,server=on,wait=off), Python standard library only: it starts a
guest that QEMU holds at its start (-S) and reads the events on a thread of
its own, so that the end of a run can be told apart: a guest reset (a
triple fault, under -no-reboot) from a power-off.
"""
import json
import os
import socket
import threading
import time


class ControlError(RuntimeError):
    """QEMU's machine protocol answered unexpectedly, or its socket
    closed."""


def connect_unix(path, timeout, process=None):
    """A socket connected to `path`, retried until QEMU has opened it (or
    the QEMU `process` has ended, or `timeout` seconds have passed)."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError as error:
            sock.close()
            if process is not None and process.poll() is not None:
                raise ControlError(f"QEMU ended before it opened {os.path.basename(path)}") from error
            if time.monotonic() > deadline:
                raise ControlError(f"QEMU did not open {os.path.basename(path)} "
                                   f"within {timeout:g} s") from error
            time.sleep(0.02)


class QmpEvents:
    """Collects QEMU's machine-protocol events on a thread. shutdown_reason
    is the "reason" of the SHUTDOWN event ("guest-reset" for a triple
    fault under -no-reboot, "guest-shutdown" for a power-off, "host-signal"
    ...), or None while there was none."""

    def __init__(self, path, timeout, process=None):
        self.sock = connect_unix(path, timeout, process)
        self.file = self.sock.makefile("rwb")
        self.shutdown_reason = None
        greeting = self._message()
        if "QMP" not in greeting:
            raise ControlError(f"QMP greeting {greeting!r}")
        self.file.write(b'{"execute": "qmp_capabilities"}\n')
        self.file.flush()
        self._wait_return()
        self.thread = threading.Thread(target=self._read_events, daemon=True)
        self.thread.start()

    def _wait_return(self):
        while True:
            message = self._message()
            if "return" in message:
                return
            if "error" in message:
                raise ControlError(f"QMP: {message['error'].get('desc', message)}")

    def resume(self):
        """Starts the guest of a QEMU begun with -S."""
        self.file.write(b'{"execute": "cont"}\n')
        self.file.flush()

    def quit(self):
        """Asks QEMU to end (it writes out its logs first)."""
        try:
            self.file.write(b'{"execute": "quit"}\n')
            self.file.flush()
        except OSError:
            pass

    def _message(self):
        line = self.file.readline()
        if not line:
            raise ControlError("QMP closed its socket")
        return json.loads(line)

    def _read_events(self):
        try:
            while True:
                message = self._message()
                if message.get("event") == "SHUTDOWN":
                    self.shutdown_reason = message.get("data", {}).get("reason")
        except (ControlError, OSError, ValueError):
            pass

    def close(self, wait=2.0):
        """Waits briefly for the events still in flight, then closes."""
        self.thread.join(wait)
        self.sock.close()

"""One QEMU process run through its resets, as a real machine keeps its RAM
across a warm reset: QMP's RESET events mark the boots, and the run ends when
the guest powers off, or with QMP quit at a deadline or after too many resets."""

import json
import os
import select
import socket
import subprocess
import tempfile
import time


class QmpMachine:
    def __init__(self, command, log_path):
        self.command = command
        self.log_path = log_path

    def run(self, timeout, max_resets):
        """[(seconds since start, event name, data)], and QEMU's exit code."""
        folder = tempfile.mkdtemp(prefix="qmp-")  # a socket path must stay short
        path = os.path.join(folder, "qmp.sock")
        events = []
        started = time.monotonic()
        with open(self.log_path, "w") as log:
            process = subprocess.Popen(self.command + ["-qmp", f"unix:{path},server=on,wait=on"],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            connection = self._connect(path, process)
            lines = self._lines(connection)
            json.loads(next(lines))  # the greeting
            connection.sendall(b'{"execute": "qmp_capabilities"}\n')
            quitting = None
            for line in lines:
                if line:
                    message = json.loads(line)
                    if "event" in message:
                        events.append((time.monotonic() - started, message["event"], message.get("data", {})))
                resets = sum(1 for _, name, _ in events if name == "RESET")
                overdue = time.monotonic() - started > timeout
                if quitting is None and (overdue or resets > max_resets):
                    events.append((time.monotonic() - started, "TIMEOUT" if overdue else "TOO_MANY_RESETS", {}))
                    connection.sendall(b'{"execute": "quit"}\n')
                    quitting = time.monotonic()
                elif quitting is not None and time.monotonic() - quitting > 30:
                    break  # QEMU ignores quit: the process is killed below
            connection.close()
            code = process.wait(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            if os.path.exists(path):
                os.remove(path)
            os.rmdir(folder)
        return events, code

    @staticmethod
    def _lines(connection):
        """QMP's messages one line each, and an empty line each second of silence."""
        buffered = b""
        while True:
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                yield line.decode()
            ready, _, _ = select.select([connection], [], [], 1)
            if not ready:
                yield ""
                continue
            chunk = connection.recv(65536)
            if not chunk:
                return
            buffered += chunk

    @staticmethod
    def _connect(path, process):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"qemu exited ({process.returncode}) before QMP was up")
            if os.path.exists(path):
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    connection.connect(path)
                    return connection
                except OSError:
                    connection.close()
            time.sleep(0.05)
        raise RuntimeError("QMP socket never appeared")

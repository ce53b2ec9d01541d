"""Starts an emulator process and drives its control endpoint, for tests and scripts.

    with Emulator(["--key", "id:secret", "--bucket", "bkt"]) as emu:
        emu.control.add_fault("error", status=503, code="ServiceUnavailable", count=1)
        ... requests to 127.0.0.1:emu.port with Host bkt.zel.test ...
"""

import json
import os
import subprocess
import sys
import tempfile
import urllib.request

_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Control:
    """The control endpoint: faults and credential rotation."""

    def __init__(self, port, host="127.0.0.1"):
        self.base = "http://%s:%d" % (host, port)

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read() or b"null")

    def add_fault(self, kind, method=None, key_prefix="", count=None, **params):
        """Switches a fault on; see the README for the kinds and their parameters."""
        rule = dict(params, kind=kind, key_prefix=key_prefix)
        if method is not None:
            rule["method"] = method
        if count is not None:
            rule["count"] = count
        return self._call("POST", "/faults", rule)

    def faults(self):
        return self._call("GET", "/faults")

    def clear_faults(self):
        return self._call("DELETE", "/faults")

    def rotate_credentials(self):
        """Ends the current role credentials now and issues the next set."""
        return self._call("POST", "/credentials/rotate")


class Emulator:
    """An emulator process on 127.0.0.1 with ports picked by the kernel."""

    def __init__(self, args, python=sys.executable):
        # Standard error goes to a file: a pipe nobody reads could fill up and stall the server.
        self.stderr = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(
            [python, "-m", "zelsim"] + list(args),
            cwd=_PACKAGE_PARENT,
            stdout=subprocess.PIPE,
            stderr=self.stderr,
            text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("zelsim ready "):
            raise RuntimeError("zelsim did not start: %s%s" % (line, self.stop()))
        ports = dict(field.split("=") for field in line.split()[2:])
        self.port = int(ports["port"])
        self.control_port = int(ports["control_port"])
        self.imds_port = int(ports["imds_port"])
        self.control = Control(self.control_port)

    def stop(self):
        """Ends the process; returns what it wrote to standard error (tracebacks of internal errors)."""
        if self.stderr.closed:
            return ""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        self.stderr.seek(0)
        errors = self.stderr.read()
        self.stderr.close()
        return errors

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

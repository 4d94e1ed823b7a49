"""Clients of another local user against a running program, through
tests/support/hostile_clients.py (see there for the plans). When the tests
run as root the clients run under a uid of their own that no account holds
(OTHER_UID); otherwise they run under
the tests' uid, and the test says so in a warning.

    with OtherClients(program.port, "request", 300, "--path", "/api/oauth2/urls") as clients:
        clients.wait_settled()
    clients.summary    # {"answers": {"503": 292, ...}, "cut": 0, "refused": 0}
"""

import json
import os
import subprocess
import warnings

from conftest import OTHER_UID, SUPPORT_DIR, drop_to_other_uid, raise_own_limit  # noqa: F401


class OtherClients:
    def __init__(self, port, plan, count, *flags):
        root = os.geteuid() == 0
        if not root:
            warnings.warn("not root: the other user's clients run under the tests' own uid")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT_DIR, "hostile_clients.py"), plan, "--port", str(port),
             "--count", str(count), *flags],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=drop_to_other_uid if root else raise_own_limit)
        line = self.process.stdout.readline().decode()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("hostile_clients.py did not start: %r" % line)
        self.opened = int(line.split()[1])
        self.summary = None

    def wait_settled(self):
        """Returns once each connection of the first round has sent all it
        sends at once, or has ended."""
        line = self.process.stdout.readline().decode()
        assert line.strip() == "SETTLED", line

    def stop(self):
        if self.summary is None and self.process.poll() is None:
            self.process.stdin.close()
            out = self.process.stdout.read().decode().strip().splitlines()
            self.process.wait(60)
            self.summary = json.loads(out[-1]) if out else {}
        return self.summary

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

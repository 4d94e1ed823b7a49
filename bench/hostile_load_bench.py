#!/usr/bin/python3
"""The real program under attack from another local user while its own user
works. Each attack runs from processes of their own (under a uid of their
own when the benchmark runs as root, see tests/e2e/other_user.py):

    oauth2    3,000 connections looping GET /api/oauth2/urls, the provider
              a black hole (takes the connection, never answers)
    held      20 bodies of 60 MiB held one byte short (POST /api/oauth/token)
    gzip      24 connections looping 65 KB gzip bodies that inflate to
              64 MiB each (POST /api/oauth/token)
    flood     10 s of anonymous requests as fast as 256 connections go
              (GET /api/keys without a token; wrk when it is installed)
    slow      two processes of 12,000 connections each, more than the
              connection bound: POST /api/keys announcing 60,000,000 bytes,
              then one byte a second, each replaced at once when cut

The program runs with 20,000 descriptors, signed in, with its key pair and an
OAuth login on the SMTP stand-in. During each attack the user's GET (GET
/api/version/ with the bearer token, on a new connection every 50 ms) is
timed, and once the attack is at full strength the user sends an encrypted
and signed message and exports the private key. Measured per attack: the
program's threads at most, its memory growth at most (VmHWM over VmRSS
before) and what is still held 10 s after the attack, the log's growth, the
user's GET p50/p99 and how many went unanswered, the send's and the export's
outcome.

Targets: under 300 threads and 250 MB of growth, the log under 1 MB, p99
under 1 s with none dropped, the send and the export succeed.

    /usr/bin/python3 bench/hostile_load_bench.py [BIN_DIR]

BENCH_ATTACKS (a comma list of the names above) picks attacks, BENCH_SECONDS
(20) sets how long each lasts (the flood lasts 10 s whatever it says).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from conftest import Corvane, DEFAULT_SETTINGS, free_port  # noqa: E402
from other_user import OtherClients, drop_to_other_uid, raise_own_limit  # noqa: E402
from test_send import CLIENT_TOKEN, KEYS, PASS, SUPPORT, SmtpStandin, seed  # noqa: E402
from test_server_hostile import BlackHole  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "20"))
ATTACKS = os.environ.get("BENCH_ATTACKS", "oauth2,held,gzip,flood,slow").split(",")
DESCRIPTORS = 20000
TARGETS = {"threads": 300, "growth_mb": 250, "log_mb": 1.0, "p99_ms": 1000}


def status_field(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def log_size(program):
    folder = os.path.join(program.data_dir, "log")
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)) if os.path.isdir(folder) else 0


class Sampler:
    """The program's threads and resident memory every 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                self.threads = max(self.threads, status_field(self.pid, "Threads"))
            except OSError:
                return
            time.sleep(0.1)

    def stop(self):
        self.stopping = True
        self.thread.join()


class UserGets:
    """The user's GET on a new connection every 50 ms, each given 10 s."""

    def __init__(self, program):
        self.program = program
        self.times = []
        self.connects = []
        self.dropped = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def one(self):
        request = ("GET /api/version/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                   "Connection: close\r\n\r\n" % (self.program.port, CLIENT_TOKEN)).encode()
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.program.port), timeout=10) as s:
                self.connects.append((time.monotonic() - start) * 1000)
                s.sendall(request)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            if answer.startswith(b"HTTP/1.1 200 "):
                self.times.append((time.monotonic() - start) * 1000)
                return
        except OSError:
            pass
        self.dropped += 1
        self.times.append(10000.0)

    def run(self):
        next_at = time.monotonic()
        while not self.stopping:
            self.one()
            next_at += 0.05
            time.sleep(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.stopping = True
        self.thread.join()


def user_work(program):
    """The user's encrypted send and key export: (send status, export status)."""
    form = urllib.parse.urlencode({"to": "bob@example.org", "subject": "Under load", "content": "<p>still here</p>",
                                   "is_encrypted": "1", "is_signed": "1", "passphrase": PASS})
    bearer = {"Authorization": "Bearer " + CLIENT_TOKEN, "Content-Type": "application/x-www-form-urlencoded"}
    try:
        sent = program.request("POST", "/api/emails/send", form, bearer)[0]
    except OSError as e:
        sent = repr(e)
    try:
        exported = program.request("POST", "/api/keys/export_private_key", urllib.parse.urlencode({"passphrase": PASS}),
                                   bearer)[0]
    except OSError as e:
        exported = repr(e)
    return sent, exported


def flood(port, seconds):
    """Anonymous requests as fast as they go, by wrk when there is one."""
    wrk = shutil.which("wrk")
    root = os.geteuid() == 0
    if wrk:
        run = subprocess.run([wrk, "-t4", "-c256", "-d%ds" % seconds, "http://127.0.0.1:%d/api/keys" % port],
                             capture_output=True, text=True, preexec_fn=drop_to_other_uid if root else raise_own_limit)
        lines = [line.strip() for line in run.stdout.splitlines() if "Requests/sec" in line or "Non-2xx" in line]
        return "wrk: " + "; ".join(lines)
    with OtherClients(port, "request", 256, "--path", "/api/keys", "--loop", "--seconds", str(seconds)) as clients:
        pass
    return "python clients: %s" % clients.summary


def start_attack(name, program, hole):
    """The attack's processes, started; returns them and what ends them."""
    port = program.port
    if name == "oauth2":
        return [OtherClients(port, "request", 3000, "--path", "/api/oauth2/urls", "--loop")]
    if name == "held":
        return [OtherClients(port, "held-body", 20, "--path", "/api/oauth/token", "--size", str(60 << 20), "--loop")]
    if name == "gzip":
        return [OtherClients(port, "request", 24, "--path", "/api/oauth/token", "--gzip-of", str(64 << 20), "--loop")]
    if name == "slow":
        return [OtherClients(port, "slow-body", 12000, "--path", "/api/keys", "--size", "60000000", "--loop")
                for _ in range(2)]
    raise ValueError(name)


def run_attack(name, program, hole):
    before_rss = status_field(program.process.pid, "VmRSS")
    before_log = log_size(program)
    with open("/proc/%d/clear_refs" % program.process.pid, "w") as f:
        f.write("5")
    sampler = Sampler(program.process.pid)
    gets = UserGets(program)
    note = ""
    work = None
    if name == "flood":
        result = {}
        flooding = threading.Thread(target=lambda: result.update(note=flood(program.port, 10)))
        flooding.start()
        time.sleep(3)
        work = user_work(program)
        flooding.join()
        note = result.get("note", "")
    else:
        attackers = start_attack(name, program, hole)
        try:
            time.sleep(min(5.0, SECONDS / 3))
            work = user_work(program)
            time.sleep(max(0.0, SECONDS - min(5.0, SECONDS / 3)))
        finally:
            summaries = [a.stop() for a in attackers]
        note = "clients: %s" % summaries
    gets.stop()
    sampler.stop()
    peak = status_field(program.process.pid, "VmHWM")
    time.sleep(10)
    after = status_field(program.process.pid, "VmRSS")
    times = sorted(gets.times)
    p50 = times[len(times) // 2] if times else float("nan")
    p99 = times[min(len(times) - 1, len(times) * 99 // 100)] if times else float("nan")
    growth = (peak - before_rss) / 1024
    log_mb = (log_size(program) - before_log) / 1e6
    print("== %s" % name)
    print("  %s" % note[:600])
    print("  threads at most %d (target < %d)" % (sampler.threads, TARGETS["threads"]))
    print("  memory: %.0f MB before, grew by %.0f MB at most (target < %d), %.0f MB above the start 10 s after"
          % (before_rss / 1024, growth, TARGETS["growth_mb"], (after - before_rss) / 1024))
    print("  log grew by %.3f MB (target < %.0f)" % (log_mb, TARGETS["log_mb"]))
    print("  user's GET: %d measured, p50 %.1f ms, p99 %.1f ms (target < %d), %d without an answer"
          % (len(times), p50, p99, TARGETS["p99_ms"], gets.dropped))
    connects = sorted(gets.connects)
    if connects:
        print("    of which connecting: p50 %.1f ms, p99 %.1f ms" % (
            connects[len(connects) // 2], connects[min(len(connects) - 1, len(connects) * 99 // 100)]))
    print("  user's encrypted send: %s, key export: %s" % work)
    met = (sampler.threads < TARGETS["threads"] and growth < TARGETS["growth_mb"] and log_mb < TARGETS["log_mb"]
           and p99 < TARGETS["p99_ms"] and gets.dropped == 0 and work == (201, 200))
    print("  %s the targets" % ("meets" if met else "misses"))
    return met


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
    if os.geteuid() != 0:
        print("not root: the attacks run under this uid, not another")
    tmp = tempfile.mkdtemp(prefix="corvane-hostile-")
    smtp = SmtpStandin(os.path.join(tmp, "smtp"), "--token", "alice:ya29.good")
    hole = BlackHole()
    program = None
    try:
        settings = dict(DEFAULT_SETTINGS, **{"TLS.CaFile": smtp.ca_file,
                                             "Oauth.Twitter.RequestTokenUrl":
                                                 "https://127.0.0.1:%d/request_token" % hole.port})
        home = os.path.join(tmp, "home")
        os.makedirs(home)

        def start(run):
            port = free_port()
            workdir = os.path.join(tmp, run)
            os.makedirs(workdir)
            path = os.path.join(workdir, "app.conf")
            with open(path, "w") as f:
                for k, v in dict(settings, HTTPPort=str(port)).items():
                    f.write("%s = %s\n" % (k, v))
            return Corvane(home, workdir, port, path, bin_dir, nofile=DESCRIPTORS).wait_ready()

        first = start("first")
        first.stop()
        for _, file in KEYS.values():
            run = subprocess.run([os.path.join(bin_dir, "netPGPclt"), "--import-secret-key", "--passphrase", PASS,
                                  os.path.join(SUPPORT, "keys", file)],
                                 env=dict(os.environ, HOME=home), capture_output=True, text=True)
            assert run.returncode == 0, run.stderr
        seed(first, smtp.port, 9)
        program = start("program")
        program.timeout = 120
        print("program %s, %d descriptors, %d s per attack" % (bin_dir, DESCRIPTORS, SECONDS))
        print("  at rest: %d threads, %.0f MB" % (status_field(program.process.pid, "Threads"),
                                                   status_field(program.process.pid, "VmRSS") / 1024))
        print("  user's encrypted send: %s, key export: %s" % user_work(program))
        results = {name: run_attack(name, program, hole) for name in ATTACKS}
        print("all targets met" if all(results.values()) else
              "targets missed by: " + ", ".join(n for n, ok in results.items() if not ok))
    finally:
        if program:
            program.stop()
        hole.close()
        smtp.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

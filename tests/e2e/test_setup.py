"""The set-up of a fresh machine: `make run` asks apt only for the runtime
group of scripts/install-deps, which the README lists in full."""
import os
import re
import subprocess

from conftest import ROOT


def group(name):
    listed = subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps"), "--list", name],
                            capture_output=True, text=True, check=True)
    return listed.stdout.split()


def test_runtime_group_is_the_readmes_and_holds_no_test_or_bench_package():
    runtime, test, bench = group("runtime"), group("test"), group("bench")
    assert not set(runtime) & (set(test) | set(bench))
    assert not [p for p in runtime if re.search(r"gtest|gmock|pytest|python3|dovecot|aiosmtpd|nginx|wrk|isync", p)]

    # The README's indented block of package names, from build-essential on.
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    build-essential "))
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block += line.split()
    assert sorted(block) == sorted(runtime)

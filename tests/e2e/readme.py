#!/usr/bin/env python3
"""The README's commands as they stand, in a copy of the source tree: the
field quick start's set-up, build and install (into a home folder of its
own, whose ~/.local/bin is on the PATH as after a new login), every rtuhost
command of the field part against rtusim, with the serial device it names
replaced by the simulator's pty, and ./scripts/demo. Every line of every sh
block of the README is one of those or is named in ELSEWHERE with the test
that runs it, so that a command added to the README without a test fails
here.

usage: readme.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER [--socat SOCAT]
CASE: commands
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Failure, check_sanitizers, finish, log, run_cases  # noqa: E402
from fieldtool import SOURCE, run_on_pty  # noqa: E402

# Blocks that other tests run as they stand, by a part of the block, and
# single commands run elsewhere.
BLOCKS_ELSEWHERE = {
    "sim.pty": "e2e_readme (fieldtool.py readme)",
    "--tcp 1502": "e2e_modbustcp_readme",
    "mosquitto": "e2e_gateway_readme",
}
LINES_ELSEWHERE = {"./scripts/test": "the test command itself, which CI runs"}
BUILD_STEPS = ("scripts/setup", "cmake ")
DEVICE = re.compile(r"/dev/tty(USB|S|ACM)\d+")
# The station the field commands find on the line: the pattern, an identity.
SIM_OPTIONS = ["--stations", "1-10", "--pattern", "--identity",
               "Acme Pumps;AP-100;2.07;http://pumps.example;Pump controller;AP-100-24V;line 3"]


def sh_blocks():
    """(section, block text) for every sh block, in order."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    out = []
    for m in re.finditer(r"```sh\n(.*?)```", text, re.S):
        heads = re.findall(r"^#+ (.*)$", text[:m.start()], re.M)
        out.append((heads[-1] if heads else "", m.group(1)))
    return out


def commands_of(block):
    """The block's commands, one a line, comments dropped."""
    lines = [l.split(" #")[0].strip() for l in block.splitlines() if not l.startswith("#")]
    return [l for l in lines if l]


def copy_clone(to):
    """The source tree as a fresh clone has it: no build folders, no git."""
    def ignore(folder, names):
        top = os.path.abspath(folder) == os.path.abspath(SOURCE)
        return [n for n in names if n in (".git", "__pycache__", "corpus-work") or
                (top and (n.startswith("build") or n.endswith(".pty")))]
    shutil.copytree(SOURCE, to, ignore=ignore, symlinks=True)


def case_commands(rig):
    build, field, demo, unknown = [], [], [], []
    commands = []
    for section, block in sh_blocks():
        if not any(part in block for part in BLOCKS_ELSEWHERE):
            commands += [(section, c) for c in commands_of(block)]
    for section, c in commands:
        if any(part in c for part in LINES_ELSEWHERE):
            continue
        if c.startswith(BUILD_STEPS):
            build.append(c)
        elif c == "./scripts/demo":
            demo.append(c)
        elif c.startswith("rtuhost "):
            field.append(c)
        else:
            unknown.append("%s: %s" % (section, c))
    if unknown:
        raise Failure("README commands that no test runs:\n" + "\n".join(unknown))
    if not build or not field or not demo:
        raise Failure("README: expected build steps, field commands and ./scripts/demo; got "
                      "%d, %d, %d" % (len(build), len(field), len(demo)))

    clone, home = rig.path("clone"), rig.path("home")
    copy_clone(clone)
    os.mkdir(home)
    env = dict(os.environ, HOME=home,
               PATH=os.path.join(home, ".local", "bin") + ":/usr/local/bin:/usr/bin:/bin")
    started = time.monotonic()
    p = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(build)], cwd=clone, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    if p.returncode != 0:
        raise Failure("README build steps: exit %d\n%s" % (p.returncode, p.stdout[-3000:]))
    log("README build steps (%d) in %.0f s" % (len(build), time.monotonic() - started))
    installed = shutil.which("rtuhost", path=env["PATH"])
    if installed != os.path.join(home, ".local", "bin", "rtuhost"):
        raise Failure("after the build steps rtuhost on the PATH is %s" % installed)

    in_env = ["env", "HOME=" + home, "PATH=" + env["PATH"]]
    rig.start_sim(*SIM_OPTIONS)
    errors = []
    for c in field:
        pasted = DEVICE.sub(rig.host_dev, c)
        # A command that polls runs until Ctrl-C, as typed; a scan to its end.
        seconds = 40 if "--scan" in c else 6
        rc, screen = run_on_pty(in_env + ["bash", "-c", pasted], 30, 100, seconds, cwd=home,
                                session=True)
        check_sanitizers("rtuhost", screen)
        log("%s -> exit %d" % (c, rc))
        if rc != 0 or not screen.strip():
            errors.append("%s: exit %d\n%s" % (c, rc, screen[-1500:]))
    rig.stop_sim()

    # The demo sets itself up lightly and builds only what it needs.
    rc, screen = run_on_pty(in_env + ["bash", "-c", demo[0]], 30, 120, 12, cwd=clone,
                            session=True)
    if rc != 0 or "setpoint" not in screen or "1234" not in screen or \
            "stopped (signal)" not in screen:
        errors.append("./scripts/demo: exit %d\n%s" % (rc, screen[-1500:]))
    log("./scripts/demo -> exit %d" % rc)
    finish(errors)


CASES = {"commands": case_commands}


def main():
    return run_cases(CASES, __doc__.splitlines()[0])


if __name__ == "__main__":
    sys.exit(main())

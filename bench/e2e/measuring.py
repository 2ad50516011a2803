# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

"""How the end-to-end benchmarks time a client: a process's wall time, its
CPU time from wait4() and its peak resident set; and where the mirrors go (a
disk file system, never tmpfs)."""
import os
import subprocess
import tempfile
import time

from servers import log

# Popen reaps its children with waitpid(); wait4() keeps each child's own
# resource usage, so route the reaping through it.
child_usage = {}
_original_waitpid = os.waitpid


def _waitpid_with_usage(pid, options):
    if pid <= 0:
        return _original_waitpid(pid, options)
    reaped, status, usage = os.wait4(pid, options)
    if reaped:
        child_usage[reaped] = usage
    return reaped, status


os.waitpid = _waitpid_with_usage


def timed(command, env=None, check=True):
    """Runs `command`: its wall time, its user + system CPU time (wait4() of
    the /usr/bin/time wrapper, which includes the command it waited for) and
    its peak resident set (from /usr/bin/time: a child forked straight from
    this interpreter would count the interpreter's pages). With `check`, a
    failing command raises; else its status and the end of its stderr are
    part of the figures."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out, err = child.communicate()
        wall = time.monotonic() - start
        lines = report.read().strip().splitlines()
        # time(1) writes "Command exited with non-zero status N" first then.
        peak = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    usage = child_usage.pop(child.pid, None)
    if check and child.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (command[0], child.returncode, err.decode()[-2000:]))
    return {
        "wallMs": wall * 1000,
        "cpuMs": (usage.ru_utime + usage.ru_stime) * 1000,
        "userMs": usage.ru_utime * 1000,
        "sysMs": usage.ru_stime * 1000,
        "peakRssKiB": peak,
        "status": child.returncode,
        "stdout": out.decode(errors="replace"),
        "stderr": err.decode(errors="replace"),
    }


def filesystem_of(path):
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE,TARGET", "-T", path], capture_output=True,
                         text=True).stdout.split()
    return {"fstype": out[0], "source": out[1], "mountpoint": out[2]} if len(out) >= 3 else {"fstype": "?"}


def disk_workdir(requested):
    """A folder on a disk file system for the mirrors: in the one asked for
    (default: the current folder), else in $HOME when that one is tmpfs."""
    for candidate in [requested or os.getcwd(), os.path.expanduser("~")]:
        os.makedirs(candidate, exist_ok=True)
        if filesystem_of(candidate)["fstype"] not in ("tmpfs", "ramfs"):
            return tempfile.mkdtemp(prefix="quenor-e2e-", dir=candidate)
        log("note: %s is on tmpfs; the mirrors go elsewhere" % candidate)
    raise RuntimeError("no disk file system for the mirrors")


def run_facts(quenor, mirror_fs, load_before, started, label):
    """What a result file says of the run itself, besides its figures."""
    return {
        "mirrorFilesystem": mirror_fs,
        "cpus": sorted(os.sched_getaffinity(0)),
        "loadAverage": {"before": load_before, "after": os.getloadavg()},
        "seconds": time.time() - started,
        "label": label,
        "quenorVersion": subprocess.run([quenor, "--version"], capture_output=True, text=True).stdout.strip(),
    }

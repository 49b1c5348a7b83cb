#!/usr/bin/env python3
"""Runs programs bare and under `tarn run --no-pty` with a policy that allows everything, and
compares what they leave: exit status, standard output and the files of their work directory.

Every case runs twice in the same directory with the same environment: in a bare pass, then in
a supervised pass (this script itself run by one `tarn run`, whose daemon and network filter are
installed into a temporary root of their own); each case's directory is made anew from its
setup before it runs. A case marked `user` runs as nobody, in a directory nobody
owns. Prints one line per differing case with its differences, then
`compat: P same, D different (of T)`; exits 0 only when nothing differs.

Add a case with one line in CASES: (name, setup, command[, flags]). Both are shell text run in
the work directory; $PROBE is the system-call probe (each command makes one call and exits with
its errno), $PY is python3, $W the directory of the workload scripts, $KEPT a directory the
policy keeps unchanged, $PASS_TOP the pass's first process (`tarn run` when supervised).
"""

import argparse
import difflib
import errno
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

# The policy: everything a program may do, so any difference is the supervision's own, except
# changing $KEPT or the names at the root, where the cases change nothing: the kernel answers
# their calls there before any permission matters, and a call judged there acts elsewhere. Git's
# configuration and hooks are allowed by a rule that names them, as a wide rule does not.
POLICY = """schema_version: 1
exec:
  rules:
    - path: /**
files:
  rules:
    - path: /**
      operations: [read, write, create, delete, rename]
    - path: /**/.git/**
      operations: [read, write, create, delete, rename]
    - path: {kept}/**
      operations: [write, create, delete, rename]
      action: deny
    - path: /*
      operations: [write, create, delete, rename]
      action: deny
network:
  rules:
    - host: "**"
    - host: "0.0.0.0/0"
    - host: "::/0"
"""

NONEMPTY = "mkdir -p full/inner && echo x > full/inner/f"
LINKS = "echo x > file && mkdir sub && ln -s file link && ln -s made dangling && ln -s / rootlink"

# (name, setup, command[, flags]); flags: "user" runs as nobody. $W is the workloads directory.
CASES = [
    # A failed call is never answered as success.
    ("rmdir of a non-empty directory", NONEMPTY, "rmdir full 2>/dev/null; echo $?"),
    ("unlink of a directory", NONEMPTY, "$PROBE unlink full at; echo $?"),
    ("truncate of a directory", NONEMPTY, "$PROBE truncate full; echo $?"),
    ("bind to a taken path", "", "$PROBE bind-twice sock; echo $?"),
    ("bind to a taken abstract name", "", "$PROBE bind-twice @tarn-compat-taken; echo $?"),
    ("sendto a name nobody receives on", "", "$PROBE sendto-unix nobody to; echo $?"),
    ("sendmsg to a name nobody receives on", "", "$PROBE sendto-unix nobody msg; echo $?"),
    ("chown to root as a user", "echo x > f", "$PROBE chown-root f; echo $?", "user"),
    # O_PATH opens.
    ("O_PATH open", LINKS, "$PROBE open file path at; echo $?; $PROBE open link path-nofollow at; echo $?"),
    ("chmod without following links", LINKS,
     "$PY -c 'import os; os.chmod(\"file\", 0o600, follow_symlinks=False); print(\"ok\")'"),
    # A trailing slash keeps its meaning.
    ("open(O_CREAT) of new/", LINKS, "$PROBE open new/ create at; echo $?"),
    ("unlink of file/", LINKS, "$PROBE unlink file/ at; echo $?; rm file/ 2>/dev/null; echo $?"),
    ("rename and links at name/", LINKS,
     "$PROBE rename file new/ at; echo $?; $PROBE symlink file new/ at; echo $?; "
     "$PROBE mknod new/ fifo; echo $?; mkdir made/; echo $?; rmdir sub/; echo $?"),
    # Removing or renaming a link changes the link.
    ("rm and mv of links", LINKS,
     "rm rootlink; echo $?; mv link moved; echo $?; ln -sf /usr moved; echo $?; rm -f moved"),
    ("rm -rf of a tree of absolute links", "mkdir -p venv/bin && ln -s /usr/bin/python3 venv/bin/python"
     " && ln -s /usr/lib venv/lib && ln -s / venv/root", "rm -rf venv; echo $?", "user"),
    # Extended attributes read as a user.
    ("xattrs read as a user", "echo x > f",
     "$PY -c 'import os, shutil; os.setxattr(\"f\", \"user.a\", b\"1\"); "
     "print(os.getxattr(\"f\", \"user.a\"), os.listxattr(\"f\")); shutil.copy2(\"f\", \"g\"); "
     "print(os.listxattr(\"g\"))' 2>&1 | tail -n 1", "user"),
    # A dangling link is created through; a FIFO waits for its other end.
    ("open(O_CREAT) through a dangling link", LINKS, "echo hi > dangling; echo $?; cat made"),
    ("a FIFO read waits for its writer", "mkfifo p", "(sleep 0.3; echo late > p) & cat p; wait"),
    # Real workloads.
    ("git", "", "sh $W/git.sh"),
    ("git as a user", "", "sh $W/git.sh", "user"),
    ("make -j8", "", "sh $W/make.sh"),
    ("python files", "", "$PY $W/files.py"),
    ("python files as a user", "", "$PY $W/files.py", "user"),
    ("python sockets", "", "$PY $W/sockets.py"),
    # Unix socket names are the process's own.
    ("unix socket names", "", "$PY $W/unixnames.py"),
    ("unix socket names as a user", "", "$PY $W/unixnames.py", "user"),
    ("python processes", "", "$PY $W/processes.py"),
    # The kernel's answer from the names alone.
    ("creates of names that exist", "", "$PY $W/names.py exist"),
    ("creates of names that exist as a user", "", "$PY $W/names.py exist", "user"),
    ("names ending in . or ..", "", "$PY $W/names.py dots"),
    ("names ending in . or .. as a user", "", "$PY $W/names.py dots", "user"),
    ("a working directory deeper than PATH_MAX", "", "$PY $W/names.py deep"),
    ("a working directory deeper than PATH_MAX as a user", "", "$PY $W/names.py deep", "user"),
    ("calls that do not read a link", "", "$PY $W/names.py times"),
    ("calls that do not read a link as a user", "", "$PY $W/names.py times", "user"),
    # Each pass starts with SIGHUP and SIGINT ignored, as under nohup or in a script's
    # background job: its commands inherit that, and the pass's first process (`tarn run` when
    # supervised) survives both.
    ("signals the caller ignored", "",
     "grep -E '^Sig(Blk|Ign)' /proc/self/status; kill -HUP $PASS_TOP; kill -INT $PASS_TOP; "
     "sleep 0.3; echo alive"),
    ("signals the caller ignored as a user", "", "grep -E '^Sig(Blk|Ign)' /proc/self/status",
     "user"),
]


# Differences known and still open, by case name, with why: printed as every difference, but
# they do not fail the run. Remove an entry once its case is the same.
KNOWN_DIFFERENT = {}


class Run:
    """What one run left behind, as lines to compare."""

    def __init__(self, status, out, files):
        self.lines = [f"status {status}"] + [f"out {l}" for l in out.splitlines()] + files


def listing(top):
    out = []
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            try:
                st = os.lstat(path)
            except OSError as e:  # a path longer than PATH_MAX that a case left behind
                out.append(f"file {os.path.relpath(path, top)} {errno.errorcode[e.errno]}")
                continue
            kind = stat.S_IFMT(st.st_mode)
            line = f"file {os.path.relpath(path, top)} {oct(st.st_mode)} uid={st.st_uid}"
            if stat.S_ISREG(kind) and "/.git/" in "/" + os.path.relpath(path, top):
                line += f" size={st.st_size}"  # git's index holds times and inode numbers
            elif stat.S_ISREG(kind):
                with open(path, "rb") as f:
                    line += f" size={st.st_size} crc={zlib.crc32(f.read()):08x}"
            elif stat.S_ISLNK(kind):
                line += " -> " + os.readlink(path)
            out.append(line)
    return out


class Services:
    """The daemon and the network filter, installed into a root of their own."""

    def __init__(self, args, top):
        self.top = top
        self.root = os.path.join(top, "opt")
        for d in ("bin", "lib", "libexec", "../run", "../log"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.tarn = self.install(args.tarn, "bin/tarn")
        daemon = self.install(args.daemon, "libexec/tarn-daemon")
        filt = self.install(args.filter, "libexec/tarn-network-extension")
        self.install(args.filter + ".info.json", "libexec/tarn-network-extension.info.json")
        self.install(args.shared, "lib/" + os.path.basename(args.shared_soname))
        self.env = {
            "TARN_RUNTIME_DIR": os.path.join(top, "run"),
            "TARN_AUDIT_DIR": os.path.join(top, "log"),
            "LD_LIBRARY_PATH": os.path.join(self.root, "lib"),
            "PATH": "/usr/bin:/bin",
        }
        self.pids = [self.start(filt), self.start(daemon)]

    def install(self, source, rel):
        target = os.path.join(self.root, rel)
        shutil.copyfile(source, target)
        os.chmod(target, 0o755)
        return target

    def start(self, program):
        return subprocess.Popen([program], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).pid

    def ready(self):
        path = os.path.join(self.top, "run", "xyz.quorlin.tarn-daemon.sock")
        deadline = time.time() + 20
        while time.time() < deadline:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path)
                break
            except OSError:
                time.sleep(0.05)
            finally:
                s.close()
        last = ""
        while time.time() < deadline:
            r = subprocess.run([self.tarn, "status"], env=self.env, capture_output=True,
                               text=True)
            if "Endpoint Security: NOT AVAILABLE" in r.stderr:
                return "the event source cannot start here: " + r.stderr.strip()
            if r.returncode == 0:
                return None
            last = r.stderr
            time.sleep(0.2)
        return "the services did not come up: " + last.strip()

    def stop(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass


def run_case(case, work, env, timeout):
    name, setup, command = case[:3]
    flags = case[3] if len(case) > 3 else ""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if setup:
        subprocess.run(["/bin/sh", "-c", setup], cwd=work, env=env, check=True,
                       stdout=subprocess.DEVNULL)
    argv = ["/bin/sh", "-c", command]
    if "user" in flags:
        nobody = pwd.getpwnam("nobody")
        for dirpath, dirnames, filenames in os.walk(work):
            for n in dirnames + filenames:
                os.lchown(os.path.join(dirpath, n), nobody.pw_uid, nobody.pw_gid)
        os.chown(work, nobody.pw_uid, nobody.pw_gid)
        argv = ["/usr/bin/setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                "--clear-groups"] + argv
    try:
        r = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True,
                           errors="replace", timeout=timeout)
        status, out = r.returncode, r.stdout
    except subprocess.TimeoutExpired:
        status, out = "timeout", ""
    return Run(status, out, listing(work))


def ignore_hangup_and_interrupt():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def system_python():
    """The system's python3, which an ordinary user can run too (this one may be in root's home)."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def selected(only):
    return [c for c in CASES if not only or only in c[0]]


def run_all(args):
    """One pass over the cases, in this process: run bare, or itself run by `tarn run`."""
    env = dict(os.environ, PASS_TOP=str(os.getppid() if args.supervised else os.getpid()))
    results = {}
    for case in selected(args.only):
        started = time.monotonic()
        results[case[0]] = {"lines": run_case(case, args.work, env, args.timeout).lines,
                            "seconds": time.monotonic() - started}
    with open(args.results, "w") as f:
        json.dump(results, f)
    return 0


def main():
    p = argparse.ArgumentParser()
    for opt in ("tarn", "daemon", "filter", "shared", "shared-soname", "probe"):
        p.add_argument("--" + opt)
    p.add_argument("--only", help="run the cases whose name contains this text")
    p.add_argument("--timeout", type=int, default=60)
    p.add_argument("--times", action="store_true", help="print each case's bare and supervised time")
    p.add_argument("--results", help=argparse.SUPPRESS)  # a pass's own: where it writes
    p.add_argument("--work", help=argparse.SUPPRESS)
    p.add_argument("--supervised", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.results:
        return run_all(args)
    if os.geteuid() != 0:
        print("compat: skipped, supervision needs root")
        return SKIP

    top = tempfile.mkdtemp(prefix="tarn-compat-")
    os.chmod(top, 0o755)
    services = Services(args, top)
    try:
        why = services.ready()
        if why:
            print("compat: skipped,", why)
            return SKIP
        kept = os.path.join(top, "kept")
        os.makedirs(os.path.join(kept, "d"))
        open(os.path.join(kept, "t"), "w").close()
        policy = os.path.join(top, "policy.yml")
        with open(policy, "w") as f:
            f.write(POLICY.format(kept=kept))
        home = os.path.join(top, "home")
        os.makedirs(home)
        env = dict(services.env, HOME=home, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ="UTC",
                   PROBE=args.probe, PY=system_python(), KEPT=kept,
                   W=os.path.join(HERE, "workloads"), GIT_CONFIG_COUNT="1",
                   GIT_CONFIG_KEY_0="pack.threads", GIT_CONFIG_VALUE_0="1", TMPDIR="/tmp",
                   GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.test",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.test",
                   GIT_AUTHOR_DATE="2026-01-01T00:00:00Z",
                   GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
        # Both passes run this script in the same directory with the same environment; the
        # supervised one as the command of a single session.
        passes = {}
        for name, prefix in (("bare", []), ("supervised", [services.tarn, "run", "--no-pty",
                                                            "--policy", policy, "--"])):
            results = os.path.join(top, name + ".json")
            argv = prefix + [sys.executable, os.path.abspath(__file__), "--results", results,
                             "--work", os.path.join(top, "work"),
                             "--timeout", str(args.timeout)]
            if args.only:
                argv += ["--only", args.only]
            if prefix:
                argv.append("--supervised")
            r = subprocess.run(argv, cwd=top, env=env, capture_output=True, text=True,
                               preexec_fn=ignore_hangup_and_interrupt)
            if r.returncode != 0 or not os.path.exists(results):
                print(f"compat: the {name} pass failed ({r.returncode}):\n{r.stdout}{r.stderr}")
                return 1
            with open(results) as f:
                passes[name] = json.load(f)
        cases = selected(args.only)
        same = 0
        for case in cases:
            bare, sup = passes["bare"][case[0]], passes["supervised"][case[0]]
            if args.times:
                print(f"{case[0]}: {bare['seconds']:.2f} s bare, "
                      f"{sup['seconds']:.2f} s supervised")
            if bare["lines"] == sup["lines"]:
                same += 1
                continue
            known = KNOWN_DIFFERENT.get(case[0])
            print(f"DIFFERENT: {case[0]}" + (f" (known: {known})" if known else ""))
            for line in difflib.unified_diff(bare["lines"], sup["lines"], "bare", "supervised",
                                             lineterm="", n=1):
                print("    " + line)
        different = len(cases) - same
        print(f"compat: {same} same, {different} different (of {len(cases)})")
        unexpected = [c for c in cases if c[0] not in KNOWN_DIFFERENT and
                      passes["bare"][c[0]]["lines"] != passes["supervised"][c[0]]["lines"]]
        return 0 if not unexpected else 1
    finally:
        services.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

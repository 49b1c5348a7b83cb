#!/usr/bin/env python3
"""Runs 61 modules of CPython's own regression suite (Debian's libpython3.11-testsuite) bare and
under `tarn run --no-pty`, as root and as nobody, and says how many of the cases that pass bare
also pass supervised, naming every one that does not.

The services are installed into a temporary root as the compatibility suite installs them, and
the supervised pass runs under its policy that allows everything. Not part of the test suite:
the four passes take tens of minutes. Needs root.

    bench/cpython_suite.py --build build/default [--users root,nobody] [--jobs 4]
"""

import argparse
import os
import pwd
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "compat"))
from compat import POLICY, Services  # noqa: E402

# Modules that reach the file system, processes, signals, sockets and terminals.
MODULES = """
test_os test_posix test_shutil test_tempfile test_glob test_pathlib test_fnmatch test_fileio
test_file test_io test_subprocess test_socket test_select test_selectors test_signal test_stat
test_posixpath test_genericpath test_zipfile test_tarfile test_gzip test_bz2 test_lzma test_zlib
test_mmap test_fcntl test_pty test_pwd test_grp test_resource test_time test_threading
test_thread test_logging test_ftplib test_dbm test_shelve test_filecmp test_fileinput
test_linecache test_compileall test_py_compile test_importlib test_import test_zipimport
test_runpy test_socketserver test_httpservers test_urllib2_localnet test_poll test_epoll
test_mailbox test_uuid test_cmd_line test_cmd_line_script test_platform test_wait3 test_wait4
test_fork1 test_syslog test_site
""".split()

# Every resource but those that reach other hosts or take very long.
RESOURCES = "all,-network,-urlfetch,-cpu,-largefile,-extralargefile,-gui,-audio,-tzdata"


def outcomes(xml_path):
    """Each case's outcome: passed, failed, error or skipped."""
    result = {}
    for case in ElementTree.parse(xml_path).getroot().iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        name = case.get("classname", "") + "." + case.get("name", "")
        result[name] = kinds[0] if kinds else "passed"
    return result


def run_pass(argv, user, work, env, log):
    if user != "root":
        entry = pwd.getpwnam(user)
        os.chown(work, entry.pw_uid, entry.pw_gid)
        argv = ["/usr/bin/setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                "--clear-groups"] + argv
    with open(log, "w") as out:
        return subprocess.run(argv, cwd=work, env=dict(env, TMPDIR=work), stdout=out,
                              stderr=subprocess.STDOUT).returncode


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="the build directory (default preset)")
    p.add_argument("--users", default="root,nobody")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--modules", help="these modules (comma-separated) in place of the 61")
    p.add_argument("--keep", action="store_true", help="keep the logs and results")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("cpython suite: needs root")
        return 1
    build = os.path.abspath(args.build)
    args.tarn = os.path.join(build, "bin/tarn")
    args.daemon = os.path.join(build, "tarn_daemon/tarn-daemon")
    args.filter = os.path.join(build, "libexec/tarn-network-extension")
    args.shared = os.path.join(build, "lib/libTarnShared.so")
    args.shared_soname = os.readlink(args.shared)  # the name the programs ask for
    top = tempfile.mkdtemp(prefix="tarn-cpython-")
    os.chmod(top, 0o755)
    print("cpython suite: logs in", top)
    services = Services(args, top)
    try:
        why = services.ready()
        if why:
            print("cpython suite:", why)
            return 1
        kept = os.path.join(top, "kept")
        os.makedirs(kept)
        policy = os.path.join(top, "policy.yml")
        with open(policy, "w") as f:
            f.write(POLICY.format(kept=kept))
        env = dict(services.env, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ="UTC")
        modules = args.modules.split(",") if args.modules else MODULES
        status = 0
        for user in args.users.split(","):
            results = {}
            # Names of one length: a path the suite makes must be as long in both passes (a unix
            # socket's name has a limit).
            for name, prefix in (("bare", []),
                                 ("tarn", [services.tarn, "run", "--no-pty", "--policy",
                                                 policy, "--"])):
                work = os.path.join(top, f"{user}-{name}")
                os.makedirs(work)
                home = os.path.join(work, "home")
                os.makedirs(home)
                if user != "root":
                    entry = pwd.getpwnam(user)
                    os.chown(home, entry.pw_uid, entry.pw_gid)
                xml = os.path.join(work, "results.xml")
                argv = prefix + ["/usr/bin/python3", "-m", "test", "-j", str(args.jobs),
                                 "-u", RESOURCES, "--timeout", "900", "--junit-xml", xml] + modules
                run_pass(argv, user, work, dict(env, HOME=home), os.path.join(work, "log"))
                results[name] = outcomes(xml) if os.path.exists(xml) else {}
            bare = {k for k, v in results["bare"].items() if v == "passed"}
            supervised = {k for k, v in results["tarn"].items() if v == "passed"}
            lost = sorted(bare - supervised)
            print(f"cpython suite as {user}: {len(bare) - len(lost)} of {len(bare)} cases passing "
                  f"bare pass supervised")
            for case in lost:
                print(f"  {case}: {results['tarn'].get(case, 'not run')}")
            if lost:
                status = 1
        return status
    finally:
        services.stop()
        if not args.keep:
            subprocess.run(["rm", "-rf", top])


if __name__ == "__main__":
    sys.exit(main())

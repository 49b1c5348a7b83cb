"""Calls whose answer the kernel gives from the names alone: creates of names that exist, names
that end in "." or "..", calls made from a working directory deeper than PATH_MAX, and calls on
links that do not read them. Prints each call with its errno name (or "ok").

Run in an empty directory with one argument: exist, dots, deep or times. $KEPT is a directory
(holding a file t and a directory d) that the session's policy keeps unchanged: nothing may be
created, written, removed or renamed in it.
"""

import errno
import os
import shutil
import stat
import sys

KEPT = os.environ["KEPT"]


def attempt(label, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
        answer = "ok"
    except OSError as e:
        answer = errno.errorcode.get(e.errno, str(e.errno))
    print(f"{label}: {answer}")


def fixture():
    os.mkdir("d")
    open("d/f", "w").close()
    os.mkdir("e")
    open("f", "w").close()
    os.symlink("f", "link")
    os.symlink("made", "dangling")
    os.symlink(KEPT + "/t", "out")
    os.symlink(KEPT, "outdir")


def creates(names, dir_fd=None):
    """Each way of creating a name, at each of `names`; with `dir_fd`, the *at forms."""
    at = {} if dir_fd is None else {"dir_fd": dir_fd}
    link_at = {} if dir_fd is None else {"src_dir_fd": dir_fd, "dst_dir_fd": dir_fd}
    form = "" if dir_fd is None else " at"
    for name in names:
        attempt(f"mkdir{form} {name}", os.mkdir, name, **at)
        attempt(f"symlink{form} {name}", os.symlink, "x", name, **at)
        attempt(f"mknod{form} {name}", os.mknod, name, 0o600, **at)
        attempt(f"link{form} {name}", os.link, "f", name, **link_at)


def exist():
    fixture()
    names = ["d", "d/", "f", "f/", "link", "dangling", KEPT, KEPT + "/t", KEPT + "/d/", "out",
             "outdir/t", "outdir", "/", "/usr", "/etc/passwd"]
    creates(names)
    fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    creates(names, fd)
    os.close(fd)
    attempt("open excl kept/t", os.open, KEPT + "/t", os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    # What a tool that "ensures" a directory does, and what re-points a link (ln -sfn).
    attempt("makedirs kept/d", os.makedirs, KEPT + "/d", exist_ok=True)
    os.system("ln -sfn f out && ln -sfn d outdir")
    print("links:", os.readlink("out"), os.readlink("outdir"))


def dots():
    fixture()
    names = ["missing/.", "missing/..", "d/.", "d/..", "e/.", "e/..", "f/.", "f/..", ".", "..",
             KEPT + "/d/.", KEPT + "/d/..", "outdir/d/."]
    creates(names)
    fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    creates(names, fd)
    for name in names:
        attempt(f"rmdir {name}", os.rmdir, name)
        attempt(f"rmdir at {name}", os.rmdir, name, dir_fd=fd)
        attempt(f"unlink {name}", os.unlink, name)
        attempt(f"unlink at {name}", os.unlink, name, dir_fd=fd)
        attempt(f"rename f onto {name}", os.rename, "f", name)
        attempt(f"rename {name} to g", os.rename, name, "g")
        attempt(f"rename at {name} to g", os.rename, name, "g", src_dir_fd=fd, dst_dir_fd=fd)
        attempt(f"link {name} to g", os.link, name, "g")
        attempt(f"open creat {name}", os.open, name, os.O_WRONLY | os.O_CREAT)
    os.close(fd)


def deep():
    """From a directory whose path is longer than PATH_MAX: calls act in it, as bare."""
    top = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(26):  # 26 * 201 bytes and the work directory's own path
            os.mkdir("d" * 200)
            os.chdir("d" * 200)
        attempt("create f", lambda: open("f", "w").close())
        attempt("mkdir new", os.mkdir, "new")
        attempt("mkdir new again", os.mkdir, "new")
        attempt("symlink", os.symlink, "f", "sl")
        attempt("link", os.link, "f", "hard")
        attempt("rename", os.rename, "hard", "moved")
        attempt("mknod", os.mknod, "fifo", 0o600)
        attempt("chmod", os.chmod, "f", 0o640)
        attempt("truncate", os.truncate, "f", 3)
        attempt("utime", os.utime, "f", ns=(10**9, 10**9))
        attempt("open creat", lambda: os.close(os.open("created", os.O_WRONLY | os.O_CREAT, 0o600)))
        for name in sorted(os.listdir(".")):
            st = os.lstat(name)
            print(name, oct(st.st_mode), st.st_size if not stat.S_ISDIR(st.st_mode) else "")
        attempt("unlink", os.unlink, "moved")
        attempt("rmdir", os.rmdir, "new")
        attempt("getcwd", os.getcwd)
    finally:
        os.fchdir(top)
        shutil.rmtree("d" * 200, ignore_errors=True)
        print("left", os.listdir("."))


def times():
    """Calls that do not read a link leave its access time as it was (relatime)."""
    open("f", "w").close()
    old = 978307200 * 10**9  # 2001-01-01: older than the link's change time, so a read updates it

    def fresh():
        if os.path.lexists("link"):
            os.unlink("link")
        os.symlink("f", "link")
        os.utime("link", ns=(old, old), follow_symlinks=False)

    def unchanged():
        return os.lstat("link").st_atime_ns == old

    def as_nobody(call):
        """The call by an ordinary user who does not own the link: it fails."""
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                call()
            except OSError as e:
                code = e.errno
            os._exit(code)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    calls = [
        ("lchown -1 -1", lambda: os.chown("link", -1, -1, follow_symlinks=False)),
        ("lchmod", lambda: os.chmod("link", 0o600, follow_symlinks=False)),
        ("lsetxattr", lambda: os.setxattr("link", "user.a", b"1", follow_symlinks=False)),
        ("lgetxattr", lambda: os.getxattr("link", "user.a", follow_symlinks=False)),
        ("llistxattr", lambda: os.listxattr("link", follow_symlinks=False)),
        ("lremovexattr", lambda: os.removexattr("link", "user.a", follow_symlinks=False)),
        ("utime now", lambda: os.utime("link", follow_symlinks=False)),
        ("lstat", lambda: os.lstat("link")),
        ("rename", lambda: (os.rename("link", "link2"), os.rename("link2", "link"))),
        ("open nofollow", lambda: os.open("link", os.O_RDONLY | os.O_NOFOLLOW)),
        ("open path nofollow", lambda: os.close(os.open("link", os.O_PATH | os.O_NOFOLLOW))),
        ("readlink", lambda: os.readlink("link")),
    ]
    for label, call in calls:
        fresh()
        attempt(label, call)
        print(f"{label}: atime unchanged {unchanged()}")
    if os.geteuid() == 0:
        for label, call in [
            ("utime by another user", lambda: os.utime("link", ns=(0, 0),
                                                        follow_symlinks=False)),
            ("lchown -1 -1 by another user", lambda: os.chown("link", -1, -1,
                                                               follow_symlinks=False)),
        ]:
            fresh()
            os.chmod(".", 0o755)
            print(f"{label}: {errno.errorcode.get(as_nobody(call), 'ok')}")
            print(f"{label}: atime unchanged {unchanged()}")


if __name__ == "__main__":
    {"exist": exist, "dots": dots, "deep": deep, "times": times}[sys.argv[1]]()

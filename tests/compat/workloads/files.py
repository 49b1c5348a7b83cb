# Files as Python programs use them: copies with metadata, walks, links, temporary files.
import glob
import os
import shutil
import tempfile

os.makedirs("tree/a/b/c")
for i in range(20):
    with open(f"tree/a/file{i}.txt", "w") as f:
        f.write(str(i) * (i + 1))
os.symlink("file1.txt", "tree/a/rel-link")
os.symlink("/usr/bin", "tree/a/abs-link")
os.symlink("/", "tree/root-link")
try:
    os.setxattr("tree/a/file1.txt", "user.origin", b"compat")
except OSError as e:
    print("setxattr", e.errno)
shutil.copy2("tree/a/file1.txt", "copy.txt")
print("copied attrs", sorted(os.listxattr("copy.txt")) if hasattr(os, "listxattr") else None)
os.chmod("tree/a/file2.txt", 0o600, follow_symlinks=False)
print("mode", oct(os.stat("tree/a/file2.txt").st_mode & 0o777))
shutil.copytree("tree", "tree-copy", symlinks=True)
for root, dirs, files in sorted(os.walk("tree-copy")):
    dirs.sort()
    print(root, sorted(dirs), sorted(files))
print(sorted(glob.glob("tree/a/*.txt"))[:5], sorted(glob.glob("tree/a/b/**", recursive=True)))
with tempfile.NamedTemporaryFile(dir=".", delete=False) as t:
    t.write(b"temp")
os.replace(t.name, "replaced.txt")
with tempfile.TemporaryDirectory(dir=".") as d:
    open(os.path.join(d, "x"), "w").close()
os.rename("tree-copy/root-link", "tree-copy/root-link-moved")
os.unlink("tree-copy/root-link-moved")
shutil.rmtree("tree-copy")
for path in ("missing/", "copy.txt/"):
    try:
        open(path, "w")
    except OSError as e:
        print("open", path, e.errno)
try:
    os.rmdir("tree")
except OSError as e:
    print("rmdir", e.errno)
os.symlink("made-through-link", "dangling")
with open("dangling", "w") as f:
    f.write("through")
print(open("made-through-link").read())
os.mkfifo("fifo")
pid = os.fork()
if pid == 0:
    with open("fifo", "w") as f:
        f.write("over the fifo\n")
    os._exit(0)
with open("fifo") as f:
    print(f.read().strip())
os.waitpid(pid, 0)

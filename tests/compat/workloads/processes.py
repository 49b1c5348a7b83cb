# Subprocesses as Python programs use them: pipes, exit codes, a shell pipeline, environment.
import subprocess
import sys

print(subprocess.run(["echo", "hello"], capture_output=True, text=True).stdout.strip())
print(subprocess.run(["sh", "-c", "exit 3"]).returncode)
p = subprocess.Popen(["sort"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
print(p.communicate("c\nb\na\n")[0].split())
print(subprocess.run("seq 1 100 | tail -n 3 | tr '\\n' ' '", shell=True, capture_output=True,
                     text=True).stdout)
print(subprocess.run([sys.executable, "-c", "import os; print(os.environ['LANG'])"],
                     capture_output=True, text=True).stdout.strip())
procs = [subprocess.Popen(["sh", "-c", f"echo {i} > out{i}.txt"]) for i in range(8)]
print([q.wait() for q in procs])
print(sorted(open(f"out{i}.txt").read().strip() for i in range(8)))
try:
    subprocess.run(["./missing-program"])
except FileNotFoundError as e:
    print("missing", e.errno)

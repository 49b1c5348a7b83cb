# Sockets as Python programs use them: a TCP echo server on loopback, socket pairs, unix
# sockets by path, datagrams, and a lock taken by binding an abstract name.
import os
import socket
import threading

srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen()
port = srv.getsockname()[1]


def echo():
    for _ in range(3):
        c, _ = srv.accept()
        with c:
            c.sendall(c.recv(100).upper())


t = threading.Thread(target=echo)
t.start()
for word in (b"one", b"two", b"three"):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(word)
        print(c.recv(100))
t.join()
a, b = socket.socketpair()
a.sendall(b"pair")
print(b.recv(10))
u = socket.socket(socket.AF_UNIX)
u.bind("unix.sock")
u.listen()
c = socket.socket(socket.AF_UNIX)
c.connect("unix.sock")
s, _ = u.accept()
c.sendall(b"by path")
print(s.recv(20))
d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
d.bind("dgram.sock")
e = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
e.sendto(b"datagram", "dgram.sock")
print(d.recv(20))
try:
    e.sendto(b"x", "nobody.sock")
except OSError as err:
    print("sendto nobody", err.errno)
lock = socket.socket(socket.AF_UNIX)
lock.bind("\0tarn-compat-lock-%d" % os.getpid())
again = socket.socket(socket.AF_UNIX)
try:
    again.bind("\0tarn-compat-lock-%d" % os.getpid())
    print("second instance got the lock")
except OSError as err:
    print("second instance refused", err.errno)
try:
    socket.socket(socket.AF_UNIX).bind("unix.sock")
except OSError as err:
    print("bind taken path", err.errno)

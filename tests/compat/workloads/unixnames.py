# Unix socket names as servers report and use them: the bound name is the one given (relative
# to the cwd), a peer sees it, a datagram's sender is named by it, and a listener of Python's
# multiprocessing hands its own address to its clients.
import os
import socket
from multiprocessing.connection import Client, Listener

srv = socket.socket(socket.AF_UNIX)
srv.bind("srv.sock")
srv.listen()
print("server", srv.getsockname())
cli = socket.socket(socket.AF_UNIX)
cli.bind("cli.sock")
cli.connect("srv.sock")
conn, peer = srv.accept()
print("accepted from", peer, conn.getpeername(), "client sees", cli.getpeername())

os.mkdir("sub")
d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
d.bind("sub/../dgram.sock")
e = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
e.bind(os.path.abspath("sender.sock"))
e.sendto(b"hello", "dgram.sock")
data, sender = d.recvfrom(10)
print("datagram", data, "from", os.path.relpath(sender), "to", d.getsockname())

with Listener("mp.sock", family="AF_UNIX") as listener:
    print("listener at", listener.address)
    with Client(listener.address, family="AF_UNIX") as c, listener.accept() as s:
        c.send("over the listener's own address")
        print(s.recv())

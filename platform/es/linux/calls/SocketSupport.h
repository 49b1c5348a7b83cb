#pragma once

// What the socket-call handlers share: the process's socket as the daemon's duplicate, the address
// of a call as the daemon's copy, and the judging of where an address leads.

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "es/linux/CallContext.h"

namespace tarn::platform::calls {

using Kind = SyscallEventKind;

// The process's socket: the daemon's duplicate of it (the same open file) and what it is.
struct Socket {
  UniqueFd fd;
  int family = 0;
  int type = 0;
  int protocol = 0;
};

tl::expected<Socket, int> duplicateSocket(Call& c, int fd);

// An address as the daemon will use it: unix paths become a path through an fd of ours.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  UniqueFd pinned;  // the socket file or its directory, for unix paths
  LookupBase base;  // where a unix path starts, opened with the daemon's rights
  ServiceConnects::Target service = ServiceConnects::Target::other;  // what a unix path leads to
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

inline bool isInternet(int family) { return family == AF_INET || family == AF_INET6; }

// Whether a call on `s` to `a` reaches a remote host and port: a network flow.
bool namesHost(const Socket& s, const Address& a);

tl::expected<Address, int> readAddress(Call& c, std::uint64_t addr, std::uint64_t len);

// The path of a unix address, absent for unnamed and abstract ones.
std::optional<std::string> unixPath(const Address& a);

bool isAbstract(const Address& a);

// The text an abstract unix name is judged by: the name under "@", a root of its own that no
// file path shares, so that the file rules name abstract sockets as paths under it ("@/**" is
// every one). A byte 0 in the name reads as '@', as the system's socket tools show it; repeated
// and trailing slashes go, as in a path.
std::string abstractPath(const Address& a);

// Opens the start of a unix path before the caller takes the process's identity.
tl::expected<void, int> openBase(Call& c, const Socket& s, Address& a);

bool setUnixPath(Address& a, const std::string& path);

// What a unix socket file is among the installation's own sockets, looked at with the daemon's
// rights (a user's service directory is closed to others). Absent when the thread could not
// take the process's identity again.
std::optional<ServiceConnects::Target> serviceTarget(Call& c, const struct stat& socket);

NetworkFlowInfo flowOf(const Socket& s, const Address& a);

// Judges where an address leads (a unix socket file or abstract name as a connect, an IP
// endpoint as a flow) and, for a unix path, points the address at the judged file. Must run
// inside the process's credentials. Unnamed unix addresses name nothing and pass.
Answer judgeDestination(Call& c, const Socket& s, Address& a);

bool isLoopback(const Address& a);

// Whether carrying out a call to `a` may wait on the network: a blocking stream socket's
// connect (a send with MSG_FASTOPEN connects too) to another host waits a round trip at least.
// Such a call is answered where it may wait, never on the session's own workers; a datagram, a
// non-blocking socket or this host's loopback answers at once.
bool waitsOnNetwork(const Socket& s, const Address& a, int flags);

// Whether a connect or a send without control messages is carried out with the process's
// identity: a unix socket's is (the lookup of its path, the credentials its peer reads are the
// process's), an IP socket's is carried out alike whoever asks, and saves the switches. Control
// messages keep it whatever the family: the kernel checks some of their options against the
// caller's capabilities.
inline bool actsAsProcess(const Socket& s) { return !isInternet(s.family); }

// Whether the call, with its address read, is to be handed to where it may wait.
bool handOff(const Call& c, const Socket& s, const Address& a, int flags);

// Whether the network rules can express what a socket reaches: unix sockets (their names are
// judged as files), IP streams and datagrams of the ordinary protocols (their endpoints are
// flows), and the routing netlink the C library reads for name lookups. A raw or packet socket
// writes whole packets, so the address a send names is not where the packet goes; the other
// families and protocols (SCTP connects through socket options, for one) reach what no rule names.
bool expressibleSocket(int family, int type, int protocol);

// A socket the rules cannot express: refused, and heard for the record whatever the judge says.
Answer refuseSocket(Call& c, int family, int type, int protocol);

// One the process holds already (passed to it by a process outside the session): its connects
// and sends are refused as its making would have been.
inline bool expressible(const Socket& s) { return expressibleSocket(s.family, s.type, s.protocol); }

// The kernel's "restart the call" error: answered while a signal waits for the thread, the
// kernel runs the handler and then restarts the call or fails it with EINTR, as the handler's
// SA_RESTART says.
inline constexpr int kRestartCall = 512;  // ERESTARTSYS

// A call that waits on the process's behalf, as the kernel's blocking call would: whether it
// still waits, and which thread of which process made it.
struct WaitingCall {
  const NotifyListener& listener;
  std::uint64_t id = 0;
  pid_t pid = 0;  // thread group
  pid_t tid = 0;
  bool stillWaits() const { return listener.stillValid(id); }
};

using WaitClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`. ENOENT when the call no longer waits, kRestartCall
// when a signal waits for the thread, EAGAIN when `until` passed, EPERM when the daemon stops
// answering.
tl::expected<void, int> waitReady(const WaitingCall& call, int fd, short events,
                                  std::optional<WaitClock::time_point> until);

// When a blocking call on the socket gives up, from now: the time-out the process set for one
// direction (SO_RCVTIMEO or SO_SNDTIMEO), if any.
std::optional<WaitClock::time_point> socketDeadline(int fd, int option);

inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tarn::platform::calls

// sendto, sendmsg and sendmmsg: the message and its address copied once, judged, and sent by the
// daemon on its duplicate of the process's socket. A stream socket's send, whose address names
// nothing, is sent there too, as the kernel would send the process's: the number may name a
// datagram socket by the time the kernel looks again.

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "es/linux/CredentialScope.h"
#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/SocketSupport.h"

namespace tarn::platform::calls {
namespace {

constexpr std::size_t kMaxIov = 1024;
constexpr std::size_t kMaxData = 4 << 20;
constexpr std::size_t kMaxControl = 64 << 10;
constexpr std::size_t kMaxMessages = 1024;

// A stream socket's send names no destination: its address is ignored, or refused as the kernel
// refuses it (unless it opens a connection with fast open, which is judged as a connect). It is
// sent as the process's stream data, on the duplicate.
bool addressIgnored(const Socket& s, int flags) {
  return (s.type == SOCK_STREAM || s.type == SOCK_SEQPACKET) && !(flags & MSG_FASTOPEN);
}

struct CopiedMessage {
  Address name;
  bool hasName = false;
  std::vector<std::vector<char>> buffers;
  std::vector<iovec> iov;
  std::vector<char> control;
  std::vector<UniqueFd> passedFds;
  msghdr header{};
  int ownFlags = 0;  // the message's own msg_flags, of which sendmmsg honours MSG_EOR

  std::size_t length() const {
    std::size_t total = 0;
    for (const iovec& v : iov) total += v.iov_len;
    return total;
  }
};

// How much of a message's data is copied: a datagram beyond it is refused, a stream's send
// takes its first part, as a send the kernel cut short would.
enum class Beyond : std::uint8_t { Refuse, Cut };

// Copies one msghdr with its data and control messages; fds passed with SCM_RIGHTS are
// taken from the process.
tl::expected<std::unique_ptr<CopiedMessage>, int> readMessage(Call& c, std::uint64_t addr,
                                                              Beyond beyond = Beyond::Refuse) {
  // Whether the process still waits is asked once, after every read: a read of a process gone
  // fails or reads another's memory, and the call then fails anyway.
  const auto read = [&](std::uint64_t at, void* out, std::size_t size) -> tl::expected<void, int> {
    if (c.memory.read(at, out, size)) return {};
    return tl::unexpected(c.valid() ? EFAULT : ESRCH);
  };
  msghdr remote{};
  if (auto r = read(addr, &remote, sizeof remote); !r) return tl::unexpected(r.error());
  auto m = std::make_unique<CopiedMessage>();
  m->ownFlags = remote.msg_flags;
  if (remote.msg_name != nullptr && remote.msg_namelen > 0) {
    auto a = readAddress(c, reinterpret_cast<std::uint64_t>(remote.msg_name), remote.msg_namelen);
    if (!a) return tl::unexpected(a.error());
    m->name = std::move(*a);
    m->hasName = true;
  }
  if (remote.msg_iovlen > kMaxIov) return tl::unexpected(EMSGSIZE);
  std::vector<iovec> iov(remote.msg_iovlen);
  if (!iov.empty()) {
    if (auto r = read(reinterpret_cast<std::uint64_t>(remote.msg_iov), iov.data(),
                      iov.size() * sizeof(iovec));
        !r) {
      return tl::unexpected(r.error());
    }
  }
  std::size_t total = 0;
  for (const iovec& v : iov) {
    std::size_t take = v.iov_len;
    if (take > kMaxData - total) {
      if (beyond == Beyond::Refuse) return tl::unexpected(EMSGSIZE);
      take = kMaxData - total;
    }
    total += take;
    std::vector<char> data(take);
    if (take > 0) {
      if (auto r = c.memory.read(reinterpret_cast<std::uint64_t>(v.iov_base), data.data(), take);
          !r) {
        return tl::unexpected(EFAULT);
      }
    }
    m->buffers.push_back(std::move(data));
    if (beyond == Beyond::Cut && total == kMaxData) break;
  }
  for (auto& b : m->buffers) m->iov.push_back({b.data(), b.size()});
  if (remote.msg_control != nullptr && remote.msg_controllen > 0) {
    if (remote.msg_controllen > kMaxControl) return tl::unexpected(ENOBUFS);
    m->control.resize(remote.msg_controllen);
    if (auto r = c.memory.read(reinterpret_cast<std::uint64_t>(remote.msg_control),
                               m->control.data(), m->control.size());
        !r) {
      return tl::unexpected(EFAULT);
    }
  }
  if (!c.valid()) return tl::unexpected(ENOENT);
  m->header.msg_iov = m->iov.data();
  m->header.msg_iovlen = m->iov.size();
  if (!m->control.empty()) {
    m->header.msg_control = m->control.data();
    m->header.msg_controllen = m->control.size();
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m->header); cm != nullptr; cm = CMSG_NXTHDR(&m->header, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      auto* fds = reinterpret_cast<int*>(CMSG_DATA(cm));
      for (std::size_t k = 0; k < count; ++k) {
        int theirs;
        std::memcpy(&theirs, fds + k, sizeof theirs);
        UniqueFd ours = c.descriptor(theirs);
        if (!ours) return tl::unexpected(EBADF);
        int number = ours.get();
        std::memcpy(fds + k, &number, sizeof number);
        m->passedFds.push_back(std::move(ours));
      }
    }
  }
  return m;
}

// Zero copy would leave the kernel sending from the daemon's buffer after it is freed, and the
// completions it reports are the process's business: the daemon's sends copy.
constexpr int kSendFlags = ~MSG_ZEROCOPY;

// The process's id as it names itself, and whether it lives in a pid namespace below the
// daemon's: the last of the ids its status lists, and whether there are several.
std::optional<pid_t> ownPidInItsNamespace(pid_t pid, bool* nested) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream ids(line.substr(6));
    std::vector<long> all;
    for (long id; ids >> id;) all.push_back(id);
    if (all.empty()) return std::nullopt;
    *nested = all.size() > 1;
    return static_cast<pid_t>(all.back());
  }
  return std::nullopt;
}

// The credentials a unix socket's message carries: the ones the process gave, checked as the
// kernel checks a sender's (its own pid unless it may administer the system, one of its own ids
// unless it may take any); or, when it gave none, its own, which the kernel would have given
// the receiver. Sent by the daemon, a message would otherwise carry the daemon's.
int giveCredentials(CopiedMessage& m, const ProcessSnapshot& p) {
  const std::uint64_t caps = capabilitiesActedWith(p);
  const auto may = [&](int cap) { return (caps >> cap) & 1; };
  if (!m.control.empty()) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m.header); cm != nullptr; cm = CMSG_NXTHDR(&m.header, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_CREDENTIALS) continue;
      if (cm->cmsg_len != CMSG_LEN(sizeof(ucred))) return EINVAL;
      ucred given;
      std::memcpy(&given, CMSG_DATA(cm), sizeof given);
      if (given.uid == static_cast<uid_t>(-1) || given.gid == static_cast<gid_t>(-1)) return EINVAL;
      // Ids of another user namespace would need its mapping.
      if (!p.initialUserNamespace) return EPERM;
      if (given.pid != p.pid) {
        bool nested = false;
        const auto named = ownPidInItsNamespace(p.pid, &nested);
        if (nested && named == given.pid) {
          given.pid = p.pid;
        } else if (nested || !may(CAP_SYS_ADMIN)) {
          return EPERM;
        }
      }
      const bool uidOwn = given.uid == p.ruid || given.uid == p.euid || given.uid == p.suid;
      const bool gidOwn = given.gid == p.rgid || given.gid == p.egid || given.gid == p.sgid;
      if ((!uidOwn && !may(CAP_SETUID)) || (!gidOwn && !may(CAP_SETGID))) return EPERM;
      std::memcpy(CMSG_DATA(cm), &given, sizeof given);
      return 0;
    }
  }
  const std::size_t at = CMSG_ALIGN(m.control.size());
  m.control.resize(at + CMSG_SPACE(sizeof(ucred)));
  auto* cm = reinterpret_cast<cmsghdr*>(m.control.data() + at);
  cm->cmsg_len = CMSG_LEN(sizeof(ucred));
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_CREDENTIALS;
  const ucred own{p.pid, p.ruid, p.rgid};
  std::memcpy(CMSG_DATA(cm), &own, sizeof own);
  m.header.msg_control = m.control.data();
  m.header.msg_controllen = m.control.size();
  return 0;
}

// What the kernel checks of the credentials a unix message carries, which the daemon checked for
// the process already (giveCredentials): the thread may name the process's pid and ids.
constexpr std::uint64_t kNamingCredentials =
    (1ULL << CAP_SYS_ADMIN) | (1ULL << CAP_SETUID) | (1ULL << CAP_SETGID);

// Sends one message of a datagram socket: its address judged first, with the daemon's identity
// (a unix socket's path looked up as the process), then sent with the process's identity when
// `asProcess` (taken into `scope` after the decision, and kept for the call's further messages),
// a unix socket's message with the process's credentials (giveCredentials).
Answer sendMessage(Call& c, Socket& s, CopiedMessage& m, int flags,
                   std::optional<CredentialScope>& scope, bool asProcess) {
  if (m.hasName) {
    Answer judged = judgeDestination(c, s, m.name);
    if (judged.type != Answer::Type::Continue) return judged;
    m.header.msg_name = m.name.get();
    m.header.msg_namelen = m.name.length;
  }
  if (asProcess) {
    if (const int error = takeIdentity(c, scope, CredentialScope::Creates::Nothing)) {
      return Answer::fail(error);
    }
  }
  if (s.family == AF_UNIX) {
    if (const int error = addCapabilitiesWhileActing(kNamingCredentials); error != 0) {
      return Answer::fail(error);
    }
  }
  return Answer::fromCall(sendmsg(s.fd.get(), &m.header, (flags & kSendFlags) | MSG_NOSIGNAL));
}

void pointAtName(CopiedMessage& m) {
  if (!m.hasName) return;
  m.header.msg_name = m.name.get();
  m.header.msg_namelen = m.name.length;
}

// A send on a stream socket, carried out on the daemon's duplicate as the kernel carries out the
// process's: on a blocking socket everything is sent before the call returns, waiting for room
// where the call may wait (the rest is handed there); on a non-blocking one what fits. A signal
// for the thread ends the wait as it ends the kernel's, a peer gone raises SIGPIPE in the thread
// unless it asked for none, and sendmmsg stops at a message sent in part.
class StreamSend {
 public:
  StreamSend(Socket socket, std::vector<std::unique_ptr<CopiedMessage>> messages, int flags,
             const Call& c, bool many)
      : socket_(std::move(socket)),
        messages_(std::move(messages)),
        flags_(flags),
        many_(many),
        vector_(many ? c.arg(1) : 0),
        process_(c.process),
        tid_(static_cast<pid_t>(c.notif.pid)),
        memory_(static_cast<pid_t>(c.notif.pid)) {
    const int mode = fcntl(socket_.fd.get(), F_GETFL);
    blocking_ = mode >= 0 && !(mode & O_NONBLOCK) && !(flags & MSG_DONTWAIT);
    // Control messages of an IP socket may ask for what needs a capability: the process's own.
    for (const auto& m : messages_)
      actsAsProcess_ |= isInternet(socket_.family) && !m->control.empty();
  }

  static Answer start(std::shared_ptr<StreamSend> send, Call& c) {
    const WaitingCall waiting{c.listener, c.notif.id, c.process.pid, send->tid_};
    Answer a = send->run(waiting, c.mayWait);
    if (a.type != Answer::Type::HandOff) return a;
    return Answer::handOff([send](const NotifyListener& l, const seccomp_notif& n) {
      return send->run(WaitingCall{l, n.id, send->process_.pid, send->tid_}, true);
    });
  }

 private:
  Answer run(const WaitingCall& waiting, bool mayWait) {
    while (index_ < messages_.size()) {
      CopiedMessage& m = *messages_[index_];
      const std::size_t total = m.length();
      while (true) {
        const auto [sent, error] = sendPart(m);
        int failure = error;
        if (sent >= 0) {
          offset_ += static_cast<std::size_t>(sent);
          if (offset_ >= total || !blocking_) break;
          failure = EAGAIN;  // room ran out part way
        }
        if (failure == EINTR) continue;
        if (failure != EAGAIN || !blocking_) return end(failure, waiting);
        if (!mayWait) return Answer::handOff();
        // Read at the first wait: a send that finds room never needs it.
        if (!timeLimitRead_) {
          until_ = socketDeadline(socket_.fd.get(), SO_SNDTIMEO);
          timeLimitRead_ = true;
        }
        if (auto ready = waitReady(waiting, socket_.fd.get(), POLLOUT, until_); !ready) {
          if (ready.error() == ENOENT) return Answer::drop();
          // Interrupted with a time-out set, the kernel fails the call rather than restart it.
          return end(ready.error() == kRestartCall && until_ ? EINTR : ready.error(), waiting);
        }
      }
      if (!many_) return Answer::result(static_cast<std::int64_t>(offset_));
      if (!recordLength()) return sentSoFar(EFAULT);
      const bool whole = offset_ >= total;
      ++index_;
      offset_ = 0;
      if (!whole) break;
    }
    return Answer::result(static_cast<std::int64_t>(index_));
  }

  // The result of one sendmsg on the duplicate: what it sent, or -1 and its errno. Control
  // messages go with a message's first part only.
  std::pair<long, int> sendPart(CopiedMessage& m) {
    std::vector<iovec> rest;
    std::size_t skip = offset_;
    for (const iovec& v : m.iov) {
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      rest.push_back({static_cast<char*>(v.iov_base) + skip, v.iov_len - skip});
      skip = 0;
    }
    msghdr h = m.header;
    h.msg_iov = rest.data();
    h.msg_iovlen = rest.size();
    if (offset_ > 0) {
      h.msg_control = nullptr;
      h.msg_controllen = 0;
    }
    const int flags =
        (flags_ & kSendFlags) | MSG_DONTWAIT | MSG_NOSIGNAL | (many_ ? m.ownFlags & MSG_EOR : 0);
    std::optional<CredentialScope> scope;
    if (actsAsProcess_) {
      scope.emplace(process_, CredentialScope::Creates::Nothing);
      if (scope->error()) return {-1, scope->error()};
    }
    const long sent = sendmsg(socket_.fd.get(), &h, flags);
    return {sent, sent < 0 ? errno : 0};
  }

  // sendmmsg's count of bytes sent, in the message's msg_len.
  bool recordLength() {
    const auto length = static_cast<unsigned>(offset_);
    return memory_
        .write(vector_ + index_ * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len), &length,
               sizeof length)
        .has_value();
  }

  // The call ends on `error` with the message `index_` sent up to `offset_`.
  Answer end(int error, const WaitingCall& waiting) {
    if (offset_ > 0) {
      if (!many_) return Answer::result(static_cast<std::int64_t>(offset_));
      return recordLength() ? Answer::result(static_cast<std::int64_t>(index_ + 1))
                            : sentSoFar(EFAULT);
    }
    // The kernel raises it in the thread whose send found no peer; the thread waits in this
    // call, so its id names it still.
    if (error == EPIPE && !(flags_ & MSG_NOSIGNAL) && waiting.stillWaits()) {
      syscall(SYS_tgkill, process_.pid, tid_, SIGPIPE);
    }
    return sentSoFar(error);
  }

  // sendmmsg fails only when no message went.
  Answer sentSoFar(int error) const {
    if (many_ && index_ > 0) return Answer::result(static_cast<std::int64_t>(index_));
    return Answer::fail(error);
  }

  Socket socket_;
  std::vector<std::unique_ptr<CopiedMessage>> messages_;
  const int flags_;
  const bool many_;
  const std::uint64_t vector_;  // sendmmsg's array in the process
  const ProcessSnapshot process_;
  const pid_t tid_;
  const ProcessMemory memory_;
  bool blocking_ = false;
  bool actsAsProcess_ = false;
  bool timeLimitRead_ = false;
  std::optional<WaitClock::time_point> until_;
  std::size_t index_ = 0;   // the message being sent
  std::size_t offset_ = 0;  // of its bytes, how many went
};

Answer sendOnStream(Call& c, Socket s, std::vector<std::unique_ptr<CopiedMessage>> messages,
                    int flags, bool many) {
  for (std::size_t k = 0; k < messages.size(); ++k) {
    pointAtName(*messages[k]);
    if (s.family != AF_UNIX) continue;
    if (const int error = giveCredentials(*messages[k], c.process); error != 0) {
      if (k == 0) return Answer::fail(error);
      messages.resize(k);  // sendmmsg sends those before the one the kernel would refuse
      break;
    }
  }
  auto send = std::make_shared<StreamSend>(std::move(s), std::move(messages), flags, c, many);
  return StreamSend::start(std::move(send), c);
}

Answer sendtoCall(Call& c) {
  int flags = c.intArg(3);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  auto a = readAddress(c, c.arg(4), c.arg(5));
  if (!a) return Answer::fail(a.error());
  const bool stream = addressIgnored(*s, flags);
  std::size_t len = c.arg(2);
  if (len > kMaxData) {
    if (!stream) return Answer::fail(EMSGSIZE);
    len = kMaxData;
  }
  auto m = std::make_unique<CopiedMessage>();
  m->buffers.emplace_back(len);
  if (len > 0) {
    if (auto r = c.bytes(c.arg(1), m->buffers[0].data(), len); !r) return Answer::fail(r.error());
  }
  m->iov.push_back({m->buffers[0].data(), len});
  m->header.msg_iov = m->iov.data();
  m->header.msg_iovlen = 1;
  m->name = std::move(*a);
  m->hasName = true;
  if (stream) {
    std::vector<std::unique_ptr<CopiedMessage>> one;
    one.push_back(std::move(m));
    return sendOnStream(c, std::move(*s), std::move(one), flags, false);
  }
  if (s->family == AF_UNIX) {
    if (const int error = giveCredentials(*m, c.process); error != 0) return Answer::fail(error);
  }
  if (handOff(c, *s, m->name, flags)) return Answer::handOff();
  if (auto b = openBase(c, *s, m->name); !b) return Answer::fail(b.error());
  std::optional<CredentialScope> scope;
  return sendMessage(c, *s, *m, flags, scope, actsAsProcess(*s));
}

Answer sendmsgCall(Call& c) {
  int flags = c.intArg(2);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  const bool stream = addressIgnored(*s, flags);
  auto m = readMessage(c, c.arg(1), stream ? Beyond::Cut : Beyond::Refuse);
  if (!m) return Answer::fail(m.error());
  if (stream) {
    std::vector<std::unique_ptr<CopiedMessage>> one;
    one.push_back(std::move(*m));
    return sendOnStream(c, std::move(*s), std::move(one), flags, false);
  }
  if (s->family == AF_UNIX) {
    if (const int error = giveCredentials(**m, c.process); error != 0) return Answer::fail(error);
  }
  if ((*m)->hasName) {
    if (handOff(c, *s, (*m)->name, flags)) return Answer::handOff();
    if (auto b = openBase(c, *s, (*m)->name); !b) return Answer::fail(b.error());
  }
  // Control messages of an IP socket may ask for what needs a capability: the process's own.
  std::optional<CredentialScope> scope;
  return sendMessage(c, *s, **m, flags, scope, true);
}

Answer sendmmsgCall(Call& c) {
  int flags = c.intArg(3);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  const bool stream = addressIgnored(*s, flags);
  std::size_t count = std::min<std::size_t>(c.arg(2) & 0xffffffffu, kMaxMessages);
  std::uint64_t vec = c.arg(1);
  std::vector<std::unique_ptr<CopiedMessage>> messages;
  for (std::size_t k = 0; k < count; ++k) {
    auto m = readMessage(c, vec + k * sizeof(mmsghdr), stream ? Beyond::Cut : Beyond::Refuse);
    if (!m) {
      if (k == 0) return Answer::fail(m.error());
      break;
    }
    if ((*m)->hasName && !stream) {
      if (auto b = openBase(c, *s, (*m)->name); !b) {
        if (k == 0) return Answer::fail(b.error());
        break;
      }
    }
    if (s->family == AF_UNIX && !stream) {
      if (const int error = giveCredentials(**m, c.process); error != 0) {
        if (k == 0) return Answer::fail(error);
        break;
      }
    }
    messages.push_back(std::move(*m));
  }
  if (stream) return sendOnStream(c, std::move(*s), std::move(messages), flags, true);
  // Its messages are judged one by one as they are sent, so a later one's judgement could not
  // hand the call off: one that names a host sends them all where the judge may wait.
  if (!c.mayWait && std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
        return m->hasName && namesHost(*s, m->name);
      })) {
    return Answer::handOff();
  }
  std::optional<CredentialScope> scope;
  std::int64_t sent = 0;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    Answer a = sendMessage(c, *s, *messages[k], flags, scope, true);
    if (a.type != Answer::Type::Value) {
      if (sent == 0) return a;
      break;
    }
    unsigned len = static_cast<unsigned>(a.value);
    // Written as the daemon: with an ordinary user's identity the thread could not write there.
    DaemonIdentity daemon;
    if (!c.memory.write(vec + k * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len), &len, sizeof len)) {
      break;
    }
    ++sent;
    if (!daemon.resume()) break;  // the thread may not act for the process any more
  }
  return Answer::result(sent);
}

}  // namespace

Answer answerSend(Call& c) {
  switch (c.notif.data.nr) {
    case SYS_sendto:
      return sendtoCall(c);
    case SYS_sendmsg:
      return sendmsgCall(c);
    case SYS_sendmmsg:
      return sendmmsgCall(c);
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls

// sendto, sendmsg and sendmmsg: the message and its address copied once, judged, and sent by the
// daemon on its duplicate of the process's socket.

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "es/linux/CredentialScope.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/SocketSupport.h"

namespace tarn::platform::calls {
namespace {

constexpr std::size_t kMaxIov = 1024;
constexpr std::size_t kMaxData = 4 << 20;
constexpr std::size_t kMaxControl = 64 << 10;
constexpr std::size_t kMaxMessages = 1024;

// A stream socket ignores a send's address (unless it opens a connection with fast open), so
// the process's call may go on as it is; a datagram's address picks the destination.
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
};

// Copies one msghdr with its data and control messages; fds passed with SCM_RIGHTS are
// taken from the process.
tl::expected<std::unique_ptr<CopiedMessage>, int> readMessage(Call& c, std::uint64_t addr) {
  msghdr remote{};
  if (auto r = c.bytes(addr, &remote, sizeof remote); !r) return tl::unexpected(r.error());
  auto m = std::make_unique<CopiedMessage>();
  if (remote.msg_name != nullptr && remote.msg_namelen > 0) {
    auto a = readAddress(c, reinterpret_cast<std::uint64_t>(remote.msg_name), remote.msg_namelen);
    if (!a) return tl::unexpected(a.error());
    m->name = std::move(*a);
    m->hasName = true;
  }
  if (remote.msg_iovlen > kMaxIov) return tl::unexpected(EMSGSIZE);
  std::vector<iovec> iov(remote.msg_iovlen);
  if (!iov.empty()) {
    if (auto r = c.bytes(reinterpret_cast<std::uint64_t>(remote.msg_iov), iov.data(),
                         iov.size() * sizeof(iovec));
        !r) {
      return tl::unexpected(r.error());
    }
  }
  std::size_t total = 0;
  for (const iovec& v : iov) {
    total += v.iov_len;
    if (total > kMaxData) return tl::unexpected(EMSGSIZE);
    std::vector<char> data(v.iov_len);
    if (v.iov_len > 0) {
      if (auto r =
              c.memory.read(reinterpret_cast<std::uint64_t>(v.iov_base), data.data(), v.iov_len);
          !r) {
        return tl::unexpected(EFAULT);
      }
    }
    m->buffers.push_back(std::move(data));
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

Answer sendMessage(Call& c, Socket& s, CopiedMessage& m, int flags) {
  if (m.hasName) {
    Answer judged = judgeDestination(c, s, m.name);
    if (judged.type != Answer::Type::Continue) return judged;
    m.header.msg_name = m.name.get();
    m.header.msg_namelen = m.name.length;
  }
  return Answer::fromCall(sendmsg(s.fd.get(), &m.header, flags | MSG_NOSIGNAL));
}

Answer sendtoCall(Call& c) {
  int flags = c.intArg(3);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  if (addressIgnored(*s, flags)) return Answer::proceed();
  auto a = readAddress(c, c.arg(4), c.arg(5));
  if (!a) return Answer::fail(a.error());
  std::size_t len = c.arg(2);
  if (len > kMaxData) return Answer::fail(EMSGSIZE);
  CopiedMessage m;
  m.buffers.emplace_back(len);
  if (len > 0) {
    if (auto r = c.bytes(c.arg(1), m.buffers[0].data(), len); !r) return Answer::fail(r.error());
  }
  m.iov.push_back({m.buffers[0].data(), len});
  m.header.msg_iov = m.iov.data();
  m.header.msg_iovlen = 1;
  m.name = std::move(*a);
  m.hasName = true;
  if (handOff(c, *s, m.name, flags)) return Answer::handOff();
  if (auto b = openBase(c, *s, m.name); !b) return Answer::fail(b.error());
  std::optional<CredentialScope> scope;
  if (actsAsProcess(*s)) {
    scope.emplace(c.process);
    if (scope->error()) return Answer::fail(scope->error());
  }
  return sendMessage(c, *s, m, flags);
}

Answer sendmsgCall(Call& c) {
  int flags = c.intArg(2);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  if (addressIgnored(*s, flags)) return Answer::proceed();
  auto m = readMessage(c, c.arg(1));
  if (!m) return Answer::fail(m.error());
  if ((*m)->hasName) {
    if (handOff(c, *s, (*m)->name, flags)) return Answer::handOff();
    if (auto b = openBase(c, *s, (*m)->name); !b) return Answer::fail(b.error());
  }
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  return sendMessage(c, *s, **m, flags);
}

Answer sendmmsgCall(Call& c) {
  int flags = c.intArg(3);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  if (addressIgnored(*s, flags)) return Answer::proceed();
  std::size_t count = std::min<std::size_t>(c.arg(2) & 0xffffffffu, kMaxMessages);
  std::uint64_t vec = c.arg(1);
  std::vector<std::unique_ptr<CopiedMessage>> messages;
  for (std::size_t k = 0; k < count; ++k) {
    auto m = readMessage(c, vec + k * sizeof(mmsghdr));
    if (!m) {
      if (k == 0) return Answer::fail(m.error());
      break;
    }
    if ((*m)->hasName) {
      if (auto b = openBase(c, *s, (*m)->name); !b) {
        if (k == 0) return Answer::fail(b.error());
        break;
      }
    }
    messages.push_back(std::move(*m));
  }
  // Its messages are judged one by one as they are sent, so a later one's judgement could not
  // hand the call off: one that names a host sends them all where the judge may wait.
  if (!c.mayWait && std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
        return m->hasName && namesHost(*s, m->name);
      })) {
    return Answer::handOff();
  }
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  std::int64_t sent = 0;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    Answer a = sendMessage(c, *s, *messages[k], flags);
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

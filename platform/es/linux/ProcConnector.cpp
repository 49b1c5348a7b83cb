#include "es/linux/ProcConnector.h"

#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "es/linux/KernelAbi.h"

namespace tarn::platform {
namespace {

// Older kernels ignore a subscription of another size than the bare operation.
bool kernelAtLeast(int major, int minor) {
  utsname u{};
  if (uname(&u) != 0) return false;
  int haveMajor = 0, haveMinor = 0;
  if (std::sscanf(u.release, "%d.%d", &haveMajor, &haveMinor) != 2) return false;
  return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

}  // namespace

tl::expected<ProcConnector, int> ProcConnector::open() {
  UniqueFd fd(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!fd) return tl::unexpected(errno);
  int size = 4 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(errno);
  }
  // netlink header, connector header, then the subscription. With an event filter the
  // kernel drops the events this source has no use for (the uid and gid changes of its own
  // workers, above all, one per change of identity; and exits, which each followed process's
  // pidfd reports) before they wake it.
  const bool filtered = kernelAtLeast(6, 6);
  const linux_abi::ProcInput input{PROC_CN_MCAST_LISTEN,
                                   linux_abi::kProcEventFork | linux_abi::kProcEventExec};
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  const std::size_t length = filtered ? sizeof input : sizeof op;
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof input)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + length);
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = static_cast<__u16>(length);
  if (filtered) {
    std::memcpy(message->data, &input, sizeof input);
  } else {
    std::memcpy(message->data, &op, sizeof op);
  }
  if (send(fd.get(), request, header->nlmsg_len, 0) < 0) return tl::unexpected(errno);
  return ProcConnector(std::move(fd));
}

tl::expected<void, int> ProcConnector::reportFollowedOnly(std::uint32_t capacity) {
  auto filter = TrackedSetFilter::attach(fd_.get(), capacity);
  if (!filter) return tl::unexpected(filter.error());
  filter_.emplace(std::move(*filter));
  return {};
}

void ProcConnector::follow(pid_t pid) noexcept {
  if (filter_) filter_->add(pid);
}

void ProcConnector::forgetGone(const std::function<bool(pid_t)>& followed) {
  if (filter_) filter_->sweep(followed);
}

ProcConnector::ReadResult ProcConnector::read(const std::function<void(const Event&)>& sink) {
  // One datagram per report, of every process of the machine without a filter: take many per
  // call.
  constexpr unsigned kBatch = 32;
  constexpr std::size_t kSize = 512;  // an event is under a hundred bytes
  alignas(nlmsghdr) static thread_local char buffers[kBatch][kSize];
  iovec vectors[kBatch];
  mmsghdr messages[kBatch];
  sockaddr_nl senders[kBatch];
  for (unsigned i = 0; i < kBatch; ++i) {
    vectors[i] = {buffers[i], kSize};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
  }
  for (;;) {
    for (auto& m : messages) m.msg_hdr.msg_namelen = sizeof(sockaddr_nl);
    const int count = recvmmsg(fd_.get(), messages, kBatch, 0, nullptr);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return ReadResult::Drained;
      if (errno == ENOBUFS) return ReadResult::Overflow;
      return ReadResult::Failed;
    }
    for (int m = 0; m < count; ++m) {
      // A process with CAP_NET_ADMIN can send to this socket too: only the kernel's count.
      if (messages[m].msg_hdr.msg_namelen < sizeof(sockaddr_nl) || senders[m].nl_pid != 0) {
        continue;
      }
      parse(buffers[m], messages[m].msg_len, sink);
    }
    // Fewer than asked for: drained. One that arrived since waits for the next reading.
    if (static_cast<unsigned>(count) < kBatch) return ReadResult::Drained;
  }
}

void ProcConnector::parse(const char* buf, std::size_t length,
                          const std::function<void(const Event&)>& sink) {
  auto n = static_cast<unsigned>(length);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
    const auto* msg = static_cast<const cn_msg*>(NLMSG_DATA(h));
    if (msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC) continue;
    proc_event ev;
    std::memcpy(&ev, msg->data, std::min<size_t>(sizeof ev, msg->len));
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK:
        // Threads come as forks too; only a new thread group is a new process.
        if (ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid) {
          sink({Event::Kind::Fork, ev.event_data.fork.parent_tgid, ev.event_data.fork.child_tgid,
                ev.timestamp_ns});
        }
        break;
      case proc_event::PROC_EVENT_EXEC:
        sink({Event::Kind::Exec, ev.event_data.exec.process_tgid, 0, ev.timestamp_ns});
        break;
      case proc_event::PROC_EVENT_EXIT:
        if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) {
          sink({Event::Kind::Exit, ev.event_data.exit.process_tgid, 0, ev.timestamp_ns});
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace tarn::platform

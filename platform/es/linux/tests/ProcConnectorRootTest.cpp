#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "es/linux/ProcConnector.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {
namespace {

// The netlink address (port id) of this process's connector socket: the one of its sockets
// that /proc/net/netlink lists under the connector's protocol; 0 when none is found.
std::uint32_t connectorPortId() {
  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) {
      sockets.push_back(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/net/netlink");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sk, protocol, port, groups, rmem, wmem, dump, locks, drops, inode;
    fields >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
    if (protocol != std::to_string(NETLINK_CONNECTOR)) continue;
    for (const auto& s : sockets) {
      if (s == inode) return static_cast<std::uint32_t>(std::stoul(port));
    }
  }
  return 0;
}

// An exec report of `pid` as the kernel words it, sent from another socket to `port`.
bool sendForgedExec(std::uint32_t port, pid_t pid) {
  UniqueFd fd(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return false;
  alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(message);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event));
  header->nlmsg_type = NLMSG_DONE;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(header));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(proc_event);
  proc_event event{};
  event.what = proc_event::PROC_EVENT_EXEC;
  event.event_data.exec.process_pid = pid;
  event.event_data.exec.process_tgid = pid;
  std::memcpy(cn->data, &event, sizeof event);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  return sendto(fd.get(), message, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(header->nlmsg_len);
}

// A root process (of a session too) can send a datagram to the connector's socket: a report
// that does not come from the kernel is not taken, and the kernel's own still are.
TEST(ProcConnectorRootTest, OnlyTheKernelsReportsAreTaken) {
  auto connector = ProcConnector::open();
  ASSERT_TRUE(connector) << std::strerror(connector.error());
  const std::uint32_t port = connectorPortId();
  ASSERT_NE(port, 0u) << "the connector's socket is not listed";

  constexpr pid_t kForged = 4000000;  // above any pid the machine gives
  ASSERT_TRUE(sendForgedExec(port, kForged)) << std::strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/true", "true", nullptr);
    _exit(127);
  }
  waitpid(child, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  bool forged = false, real = false;
  connector->read([&](const ProcConnector::Event& e) {
    if (e.kind != ProcConnector::Event::Kind::Exec) return;
    forged = forged || e.pid == kForged;
    real = real || e.pid == child;
  });
  EXPECT_FALSE(forged) << "a report sent by another socket was taken for the kernel's";
  EXPECT_TRUE(real) << "the kernel's report of the child's exec";
}

}  // namespace
}  // namespace tarn::platform

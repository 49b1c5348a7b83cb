/*
 * Finds out which of the installation's executables a process runs, either by looking at the
 * process directly or by asking the daemon. The direct way compares the running file's device and
 * inode with those of the listed executables while a pidfd pins the process; a bare pid is pinned
 * first and then takes the same path. The question to the daemon goes over a connection made for
 * that one call, and its callbacks share a heap-held state with the waiting caller.
 */
#include "TarnShared/ClientProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "TarnShared/XPCProtocols.h"
#include "xpc/FileHandle.h"
#include "xpc/XPCConnection.h"

namespace tarn {

std::shared_ptr<const platform::XPCInterface> identifyClientProgramInterface() {
  static const auto interface = [] {
    auto i = std::make_shared<platform::XPCInterface>("ClientProgram");
    i->add(kIdentifyClientProgramSelector,
           platform::XPCMethod{{platform::XPCType::int32}, {platform::XPCType::string}, false});
    return std::shared_ptr<const platform::XPCInterface>(std::move(i));
  }();
  return interface;
}

std::string installationProgramOf(const platform::PeerIdentity& peer,
                                  const Installation& installation) {
  if (peer.pid <= 0 || !peer.pidfd || !peer.pidfd->valid() || installation.root.empty()) return "";
  // O_PATH is enough for fstat and needs no read permission on the executable itself.
  const platform::UniqueFd exe(
      ::open(fmt::format("/proc/{}/exe", peer.pid).c_str(), O_PATH | O_CLOEXEC));
  struct stat running {};
  if (!exe || ::fstat(exe.get(), &running) != 0) return "";
  // Opened while the pidfd still pinned the peer: the pid named it.
  if (!platform::peerAlive(peer)) return "";
  // Mode 0755 passes, while 0775 leaves 0020 after the mask and is refused. A link count of zero
  // means that the file was deleted while it ran.
  const bool soundFile = S_ISREG(running.st_mode) && running.st_nlink > 0 &&
                         (running.st_uid == 0 || running.st_uid == installation.ownerUid) &&
                         (running.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!soundFile) return "";
  for (const char* relative : kInstallationExecutables) {
    struct stat own {};
    const auto path = std::filesystem::path(installation.root) / relative;
    // Device and inode decide, not the path text, so an entry that is a symlink to the running
    // file matches too. An entry that is not installed fails stat and is passed over.
    if (::stat(path.c_str(), &own) == 0 && own.st_dev == running.st_dev &&
        own.st_ino == running.st_ino) {
      return relative;
    }
  }
  return "";
}

std::string installationProgramOfPid(pid_t pid, const Installation& installation) {
  if (pid <= 0) return "";
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return "";
  platform::PeerIdentity peer;
  peer.pid = pid;
  peer.pidfd = platform::shareFd(platform::UniqueFd(pidfd));
  return installationProgramOf(peer, installation);
}

std::optional<std::string> askDaemonForClientProgram(pid_t pid, std::chrono::milliseconds timeout) {
  // Both callbacks hold this through a shared_ptr, since either may still run after a timeout has
  // ended the function.
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> program;
    bool finished = false;
    void finish(std::optional<std::string> value) {
      std::lock_guard lock(mutex);
      if (finished) return;
      program = std::move(value);
      finished = true;
      done.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  // A connection of its own: the transport sends only what the remote interface declares.
  auto connection = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
  connection->setRemoteObjectInterface(identifyClientProgramInterface());
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [state](const platform::XPCError&) { state->finish(std::nullopt); });
  proxy.call(kIdentifyClientProgramSelector, nlohmann::json::array({pid}),
             [state](platform::XPCReplyValues reply) {
               const auto& v = reply.values;
               // An empty string remains an answer, distinct from the nullopt of a malformed
               // reply, an error or a timeout.
               state->finish(v.size() == 1 && v[0].is_string()
                                 ? std::optional<std::string>(v[0].get<std::string>())
                                 : std::nullopt);
             });
  std::unique_lock lock(state->mutex);
  state->done.wait_for(lock, timeout, [&] { return state->finished; });
  std::optional<std::string> program = state->program;
  // Released before invalidate, because the error handler that this may set off calls finish,
  // which takes the same mutex.
  lock.unlock();
  connection->invalidate();
  return program;
}

}  // namespace tarn

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "es/SystemEventSource.h"
#include "es/linux/ClientBridge.h"
#include "es/linux/LinuxEventSource.h"

namespace tarn::platform {

// The interface's source on Linux: clients of the seccomp and proc-connector source. The
// source itself starts with the first client (root, seccomp user notification, the proc
// connector) and stays for the life of this object; a failed start is retried with the next
// client and reported as the client-creation result.
class LinuxSystemEventSource final : public es::SystemEventSource {
 public:
  explicit LinuxSystemEventSource(EventJudge flowJudge = {}, std::string daemonSocket = {},
                                  std::chrono::milliseconds decisionBudget = kDecisionBudget);
  ~LinuxSystemEventSource() override;

  es::es_new_client_result_t newClient(es::es_handler_block_t handler,
                                       std::unique_ptr<es::es_client_t>& client) override;
  tl::expected<std::uint64_t, std::string> addSessionListener(
      UniqueFd listener, const es::SessionListenerOrigin& origin) override;
  void setTreeEmptyHandler(std::function<void(std::uint64_t listener)> handler) override;
  std::optional<ConnectOrigin> takeConnectOrigin(ino_t socket) override;

  // Started source, for tests; null until a client was created.
  LinuxEventSource* source();

 private:
  const std::string daemonSocket_;
  const std::chrono::milliseconds decisionBudget_;
  std::shared_ptr<ClientBridge> bridge_;
  // Set before or after the source starts; the source's callback reads it under its mutex.
  struct TreeEmpty {
    std::mutex mutex;
    std::function<void(std::uint64_t)> handler;
  };
  std::shared_ptr<TreeEmpty> treeEmpty_ = std::make_shared<TreeEmpty>();
  std::mutex mutex_;  // guards source_
  std::unique_ptr<LinuxEventSource> source_;
};

}  // namespace tarn::platform

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "NEConnectionProtocol.h"

namespace tarn::daemon {

// What the daemon service needs of the link to the network filter, beyond the tracker's share.
// The synchronous calls wait at most five seconds.
class NetworkFilterLink : public NEConnectionProtocol {
 public:
  virtual void registerSession(const std::string& sessionId, const std::string& networkPolicyJSON,
                               std::int64_t mode) = 0;
  virtual bool ping() = 0;
  virtual std::optional<std::string> getNEBuildNumber() = 0;
  virtual bool shutdownNE() = 0;
  // Returns once every report the filter sent before this call has been handled, or at
  // `deadline`. A flow's report and its verdict travel apart: a session that ends right after a
  // connection must still have its record and its learned rule.
  virtual void awaitReports(std::chrono::steady_clock::time_point deadline) = 0;
};

// Where no network filter is configured: no filter answers, and with none running there is
// nothing that a shutdown could fail to stop.
class NoNetworkFilter final : public NetworkFilterLink {
 public:
  void updateSessionPIDs(const std::string&, const std::vector<std::int32_t>&) override {}
  void updateNetworkPolicy(const std::string&, const PolicyOverride&) override {}
  void deregisterSession(const std::string&) override {}
  void registerSession(const std::string&, const std::string&, std::int64_t) override {}
  bool ping() override { return false; }
  std::optional<std::string> getNEBuildNumber() override { return std::nullopt; }
  bool shutdownNE() override { return true; }
  void awaitReports(std::chrono::steady_clock::time_point) override {}
};

}  // namespace tarn::daemon

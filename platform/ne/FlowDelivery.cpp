#include "ne/FlowDelivery.h"

#include <condition_variable>
#include <optional>
#include <vector>

#include "ne/FlowCoding.h"

namespace tarn::platform::ne {

std::string flowServiceName(std::string_view buildNumber) {
  return "xyz.quorlin.tarn.TarnNetworkExtension.flows." + std::string(buildNumber);
}

const XPCProtocol<NEFlowProtocol>& neFlowProtocol() {
  static const XPCProtocol<NEFlowProtocol> protocol = [] {
    XPCProtocol<NEFlowProtocol> p("NEFlowProtocol");
    p.operation<&NEFlowProtocol::handleNewFlow>("handleNewFlowWithData:withReply:");
    return p;
  }();
  return protocol;
}

struct FlowListener::Shared {
  Shared(PeerCheck check, Handler handle, Logger logger)
      : acceptPeer(std::move(check)), handler(std::move(handle)), log(std::move(logger)) {}

  PeerCheck acceptPeer;
  Handler handler;
  Logger log;
  std::mutex flowMutex;  // one flow at a time reaches the handler
  std::mutex connectionsMutex;
  std::vector<std::weak_ptr<XPCConnection>> connections;
  bool invalidated = false;
};

namespace {

class FlowServer final : public NEFlowProtocol {
 public:
  explicit FlowServer(std::shared_ptr<FlowListener::Shared> shared) : shared_(std::move(shared)) {}

  void handleNewFlow(std::string flowJSON, std::function<void(bool)> reply) override {
    auto flow = decodeSocketFlow(flowJSON);
    if (!flow) {
      shared_->log.error("dropping a flow that cannot be read: " + flow.error());
      reply(false);
      return;
    }
    NEFilterNewFlowVerdict verdict = NEFilterNewFlowVerdict::dropVerdict();
    {
      std::lock_guard lock(shared_->flowMutex);
      try {
        verdict = shared_->handler(*flow);
      } catch (const std::exception& e) {
        shared_->log.error(std::string("dropping a flow whose handling failed: ") + e.what());
      }
    }
    reply(!verdict.drops());
  }

 private:
  std::shared_ptr<FlowListener::Shared> shared_;
};

// The state of one submitted flow, shared with its reply and error handlers.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<FlowClient::Outcome> outcome;

  void set(FlowClient::Outcome value) {
    std::lock_guard lock(mutex);
    if (!outcome) outcome = value;
    done.notify_all();
  }
};

}  // namespace

FlowListener::FlowListener(std::string serviceName, PeerCheck acceptPeer, Handler handler,
                           Logger log)
    : shared_(std::make_shared<Shared>(std::move(acceptPeer), std::move(handler), std::move(log))),
      listener_(XPCListener::forService(std::move(serviceName), XPCServiceScope::system)) {
  listener_->setDelegate([shared = shared_](const std::shared_ptr<XPCConnection>& connection) {
    if (!shared->acceptPeer || !shared->acceptPeer(*connection)) {
      shared->log.error("flow service: refusing a connection from pid " +
                        std::to_string(connection->processIdentifier()));
      return false;
    }
    connection->setExportedInterface(neFlowProtocol().interface());
    connection->setExportedObject(neFlowProtocol().exporting(std::make_shared<FlowServer>(shared)));
    std::lock_guard lock(shared->connectionsMutex);
    if (shared->invalidated) return false;
    shared->connections.push_back(connection);
    return true;
  });
}

FlowListener::~FlowListener() { invalidate(); }

tl::expected<void, std::string> FlowListener::resume() { return listener_->resume(); }

void FlowListener::invalidate() {
  listener_->invalidate();
  std::vector<std::weak_ptr<XPCConnection>> connections;
  {
    std::lock_guard lock(shared_->connectionsMutex);
    shared_->invalidated = true;
    connections.swap(shared_->connections);
  }
  for (auto& weak : connections) {
    if (auto c = weak.lock()) c->invalidate();
  }
}

FlowClient::FlowClient(std::string serviceName) : serviceName_(std::move(serviceName)) {}

FlowClient::~FlowClient() {
  std::lock_guard lock(mutex_);
  if (connection_) connection_->invalidate();
}

std::shared_ptr<XPCConnection> FlowClient::connection() {
  std::lock_guard lock(mutex_);
  if (!connection_ || connection_->isInvalidated()) {
    connection_ = XPCConnection::forService(serviceName_, XPCServiceScope::system);
    connection_->setRemoteObjectInterface(neFlowProtocol().interface());
    connection_->resume();
  }
  return connection_;
}

FlowClient::Verdict FlowClient::submit(const NEFilterSocketFlow& flow,
                                       std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>();
  const auto used = connection();
  auto proxy = used->remoteObjectProxyWithErrorHandler(
      [waiter](const XPCError&) { waiter->set(Outcome::unreachable); });
  neFlowProtocol().call<&NEFlowProtocol::handleNewFlow>(
      proxy, std::function<void(bool)>([waiter](bool allow) {
        waiter->set(allow ? Outcome::allowed : Outcome::dropped);
      }),
      encodeSocketFlow(flow));
  std::unique_lock lock(waiter->mutex);
  if (!waiter->done.wait_until(lock, deadline, [&] { return waiter->outcome.has_value(); })) {
    return {Outcome::timedOut, 0};
  }
  const Outcome outcome = *waiter->outcome;
  return {outcome, outcome == Outcome::unreachable ? 0 : used->processIdentifier()};
}

std::string_view description(FlowClient::Outcome outcome) noexcept {
  switch (outcome) {
    case FlowClient::Outcome::allowed:
      return "allowed";
    case FlowClient::Outcome::dropped:
      return "dropped";
    case FlowClient::Outcome::unreachable:
      return "the network filter is unreachable";
    case FlowClient::Outcome::timedOut:
      return "the network filter did not answer in time";
  }
  return "dropped";
}

}  // namespace tarn::platform::ne

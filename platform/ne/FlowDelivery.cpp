/*
 * Carries socket flows from the event source to the filter process over XPC and brings the
 * verdicts back. FlowClient::submit encodes a flow, sends it and waits until a deadline;
 * FlowServer, exported on the connections FlowListener accepts, decodes it, asks the handler and
 * replies. An allowed flow may come with a reuse offer, bound to a time and a names epoch. The
 * client can check that offer later with stillStands, through a watch tied to the connection: a
 * shared epoch counter, the filter's answer queue and a pidfd.
 */
#include "ne/FlowDelivery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <vector>

#include "ne/FlowCoding.h"
#include "ne/SharedCounter.h"

namespace tarn::platform::ne {

std::string flowServiceName(std::string_view buildNumber) {
  return "xyz.quorlin.tarn.TarnNetworkExtension.flows." + std::string(buildNumber);
}

// Listener and client both take the interface from here, so the two ends agree on operations and
// reply shapes.
const XPCProtocol<NEFlowProtocol>& neFlowProtocol() {
  static const XPCProtocol<NEFlowProtocol> protocol = [] {
    XPCProtocol<NEFlowProtocol> p("NEFlowProtocol");
    p.operation<&NEFlowProtocol::handleNewFlow>("handleNewFlowWithData:withReply:");
    p.operation<&NEFlowProtocol::namesWatch>("namesWatchWithReply:");
    return p;
  }();
  return protocol;
}

// Held by the listener, its delegate and each FlowServer together, so a call still running after
// the FlowListener is destroyed finds its handler and mutexes alive.
struct FlowListener::Shared {
  Shared(PeerCheck check, Handler handle, Logger logger, WatchSource watchSource)
      : acceptPeer(std::move(check)),
        handler(std::move(handle)),
        log(std::move(logger)),
        watch(std::move(watchSource)) {}

  PeerCheck acceptPeer;
  Handler handler;
  Logger log;
  WatchSource watch;
  std::mutex flowMutex;  // one flow at a time reaches the handler
  std::mutex connectionsMutex;
  std::vector<std::weak_ptr<XPCConnection>> connections;
  bool invalidated = false;
};

namespace {

class FlowServer final : public NEFlowProtocol {
 public:
  explicit FlowServer(std::shared_ptr<FlowListener::Shared> shared) : shared_(std::move(shared)) {}

  void handleNewFlow(std::string flowJSON, FlowReply reply) override {
    auto flow = decodeSocketFlow(flowJSON);
    if (!flow) {
      shared_->log.error("dropping a flow that cannot be read: " + flow.error());
      reply(false, 0, 0, std::nullopt);
      return;
    }
    // Starts as a drop, so a handler that throws a std::exception leaves the flow refused.
    NEFilterNewFlowVerdict verdict = NEFilterNewFlowVerdict::dropVerdict();
    {
      std::lock_guard lock(shared_->flowMutex);
      try {
        verdict = shared_->handler(*flow);
      } catch (const std::exception& e) {
        shared_->log.error(std::string("dropping a flow whose handling failed: ") + e.what());
      }
    }
    std::int64_t until = 0;
    std::uint64_t epoch = 0;
    std::optional<std::string> reported;
    // Reuse is offered only with an allowed flow and a watch source, since the client needs the
    // watch to tell whether the verdict still holds. An `until` of 0 tells it there is no offer.
    if (verdict.reuse && !verdict.drops() && shared_->watch) {
      // The time crosses as nanoseconds of the steady clock, which on Linux counts from the same
      // point for the processes of one host, so submit can rebuild the time point.
      until = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  verdict.reuse->until.time_since_epoch())
                  .count();
      epoch = verdict.reuse->namesEpoch;
      reported = std::move(verdict.reuse->reportedHost);
    }
    reply(!verdict.drops(), until, epoch, std::move(reported));
  }

  void namesWatch(std::function<void(bool, SharedFd, SharedFd)> reply) override {
    std::optional<HostNames::Watch> watch;
    if (shared_->watch) watch = shared_->watch();
    if (watch) {
      reply(true, shareFd(std::move(watch->epoch)), shareFd(std::move(watch->queue)));
      return;
    }
    // A descriptor is always sent: the reply's shape is fixed.
    reply(false, shareFd(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))),
          shareFd(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  }

 private:
  std::shared_ptr<FlowListener::Shared> shared_;
};

// The state of one submitted flow, shared with its reply and error handlers.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<FlowClient::Outcome> outcome;

  // The first outcome stands: an error reported after a reply does not change it, nor the reverse.
  void set(FlowClient::Outcome value) {
    std::lock_guard lock(mutex);
    if (!outcome) outcome = value;
    done.notify_all();
  }
};

}  // namespace

FlowListener::FlowListener(std::string serviceName, PeerCheck acceptPeer, Handler handler,
                           Logger log, WatchSource watch)
    : shared_(std::make_shared<Shared>(std::move(acceptPeer), std::move(handler), std::move(log),
                                       std::move(watch))),
      listener_(XPCListener::forService(std::move(serviceName), XPCServiceScope::system)) {
  listener_->setDelegate([shared = shared_](const std::shared_ptr<XPCConnection>& connection) {
    // With no check set, every connection is refused. The check comes before the object is
    // exported to the peer.
    if (!shared->acceptPeer || !shared->acceptPeer(*connection)) {
      shared->log.error("flow service: refusing a connection from pid " +
                        std::to_string(connection->processIdentifier()));
      return false;
    }
    connection->setExportedInterface(neFlowProtocol().interface());
    connection->setExportedObject(neFlowProtocol().exporting(std::make_shared<FlowServer>(shared)));
    std::lock_guard lock(shared->connectionsMutex);
    // Tested under the lock that invalidate takes to set it: a connection is either in the list
    // when that swaps it out, or refused here.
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
  // Done on the swapped-out list with the mutex released, so a delegate call waiting for it is not
  // held up.
  for (auto& weak : connections) {
    if (auto c = weak.lock()) c->invalidate();
  }
}

// A filter's names' watch as the event source holds it: its epoch mapped, its answer queue and
// the filter process to poll.
struct FlowClient::Watch {
  std::uint64_t number = 0;
  std::weak_ptr<XPCConnection> connection;
  std::optional<SharedCounterView> epoch;  // absent: the filter has no watch
  UniqueFd queue;
  UniqueFd filter;  // pidfd
};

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

// Returns the watch of this connection, asking the filter for it unless the stored one already
// belongs to it. A refusal, an error or a passed deadline also gives a watch, but with no epoch,
// and that is stored too, so later flows on the same connection do not ask again.
std::shared_ptr<const FlowClient::Watch> FlowClient::watchOf(
    const std::shared_ptr<XPCConnection>& used, std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (watch_ && watch_->connection.lock() == used) return watch_;
  }
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool present = false;
    SharedFd epoch, queue;
  };
  // Shared with the handlers, as a reply may arrive after the deadline, when this call has
  // returned.
  auto answer = std::make_shared<Answer>();
  const auto finish = [answer](bool present, SharedFd epoch, SharedFd queue) {
    std::lock_guard lock(answer->mutex);
    answer->answered = true;
    answer->present = present;
    answer->epoch = std::move(epoch);
    answer->queue = std::move(queue);
    answer->done.notify_all();
  };
  auto proxy = used->remoteObjectProxyWithErrorHandler(
      [finish](const XPCError&) { finish(false, nullptr, nullptr); });
  neFlowProtocol().call<&NEFlowProtocol::namesWatch>(
      proxy, std::function<void(bool, SharedFd, SharedFd)>(finish));
  auto watch = std::make_shared<Watch>();
  watch->connection = used;
  {
    std::unique_lock lock(answer->mutex);
    if (answer->done.wait_until(lock, deadline, [&] { return answer->answered; }) &&
        answer->present && answer->epoch && answer->queue) {
      watch->epoch = SharedCounterView::attach(answer->epoch->get());
      watch->queue = UniqueFd(::fcntl(answer->queue->get(), F_DUPFD_CLOEXEC, 0));
    }
  }
  // The filter as it runs now: a verdict of a filter that is gone is never given again.
  const pid_t filter = used->processIdentifier();
  // A pidfd turns readable when its process ends, which is what stillStands polls for.
  if (filter > 0) watch->filter = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, filter, 0)));
  // stillStands needs both descriptors to notice a change, so if either is lacking the epoch is
  // dropped, the sign that nothing may be reused.
  if (!watch->queue || !watch->filter) watch->epoch.reset();
  // mutex_ was free during the wait, so two flows may both fetch a watch; the later one replaces
  // the other, and verdicts with the old number no longer stand.
  std::lock_guard lock(mutex_);
  watch->number = ++lastWatch_;
  watch_ = watch;
  return watch;
}

FlowClient::Verdict FlowClient::submit(const NEFilterSocketFlow& flow,
                                       std::chrono::steady_clock::time_point deadline) {
  struct Reply {
    bool allow = false;
    std::int64_t until = 0;
    std::uint64_t epoch = 0;
    std::optional<std::string> reported;
  };
  auto waiter = std::make_shared<Waiter>();
  auto reply = std::make_shared<Reply>();
  const auto used = connection();
  // Fetched before the flow is sent, against the same deadline, so time spent here is taken from
  // the wait for the verdict.
  const auto watch = watchOf(used, deadline);
  auto proxy = used->remoteObjectProxyWithErrorHandler(
      [waiter](const XPCError&) { waiter->set(Outcome::unreachable); });
  neFlowProtocol().call<&NEFlowProtocol::handleNewFlow>(
      proxy,
      NEFlowProtocol::FlowReply([waiter, reply](bool allow, std::int64_t until, std::uint64_t epoch,
                                                std::optional<std::string> reported) {
        {
          // The reply is filled in before the outcome wakes submit, and the lock is given back
          // first because set takes the same mutex.
          std::lock_guard lock(waiter->mutex);
          *reply = Reply{allow, until, epoch, std::move(reported)};
        }
        waiter->set(allow ? Outcome::allowed : Outcome::dropped);
      }),
      encodeSocketFlow(flow));
  std::unique_lock lock(waiter->mutex);
  if (!waiter->done.wait_until(lock, deadline, [&] { return waiter->outcome.has_value(); })) {
    return {Outcome::timedOut, 0, std::nullopt, 0};
  }
  Verdict verdict;
  verdict.outcome = *waiter->outcome;
  verdict.filterPid = verdict.outcome == Outcome::unreachable ? 0 : used->processIdentifier();
  if (verdict.outcome == Outcome::allowed && reply->allow && reply->until > 0 && watch &&
      watch->epoch) {
    NEFilterNewFlowVerdict::Reuse reuse;
    reuse.until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(reply->until));
    reuse.namesEpoch = reply->epoch;
    reuse.reportedHost = std::move(reply->reported);
    verdict.reuse = std::move(reuse);
    verdict.watch = watch->number;
  }
  return verdict;
}

// Tells by watch and epoch alone whether a verdict may be given again; the time in `until` is not
// looked at here. A verdict with epoch 7 fails once the filter's counter reads 8, or when a new
// watch has taken the place of its own.
bool FlowClient::stillStands(std::uint64_t watch, std::uint64_t namesEpoch) const {
  std::shared_ptr<const Watch> current;
  {
    std::lock_guard lock(mutex_);
    current = watch_;
  }
  if (!current || current->number != watch || !current->epoch) return false;
  // The queue first: an answer taken from it moves the epoch before it leaves the queue.
  pollfd fds[2] = {{current->queue.get(), POLLIN, 0}, {current->filter.get(), POLLIN, 0}};
  // A timeout of 0 asks without waiting. Any result but 0 refuses reuse: a waiting answer, an
  // ended filter or a failed poll.
  if (::poll(fds, 2, 0) != 0) return false;
  return current->epoch->value() == namesEpoch;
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

/*
 * Runs the filter's life on one main queue: creates the provider, starts it, opens the flow
 * service and stops everything on a signal or a failed start. Each flow gets its host name before
 * the provider sees it, and a reusable verdict is then tied to what that name rests on. The state
 * in Running belongs to the main queue, so work from elsewhere has to be posted there.
 */
#include "ne/SystemExtension.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

namespace tarn::platform::ne {
namespace {

const Logger& systemLog() {
  static const Logger log("xyz.quorlin.tarn.network-extension", "system");
  return log;
}

struct MainQueue {
  asio::io_context context;
  // Keeps run() from returning while no handler is waiting.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

MainQueue& mainQueue() {
  static MainQueue* queue = new MainQueue;  // lives until the process ends
  return *queue;
}

// What the system holds for the running extension.
struct Running {
  std::shared_ptr<NEFilterDataProvider> provider;
  std::unique_ptr<HostNames> names;
  std::unique_ptr<FlowListener> flows;
  std::unique_ptr<asio::signal_set> signals;
};

Running& running() {
  static Running* state = new Running;  // used on the main queue only
  return *state;
}

// Flows are cut off first, so no new ones come in while the names and the provider stop. With a
// provider, the process ends in its completion; if that is never called, the process stays up.
void stopAndExit(NEProviderStopReason reason, int status) {
  Running& r = running();
  if (r.flows) r.flows->invalidate();
  if (r.names) r.names->stop();
  if (!r.provider) std::exit(status);
  r.provider->stopFilterWithReason(reason, [status] {
    std::fflush(nullptr);
    std::exit(status);
  });
}

NEFilterNewFlowVerdict deliver(NEFilterDataProvider& provider, HostNames& names,
                               NEFilterSocketFlow& flow) {
  // Set only when a lookup was made, whether or not it found a name, because a missing name can
  // appear later too.
  std::optional<HostNames::Basis> basis;
  if (!flow.remoteHostname && flow.remoteFlowEndpoint) {
    if (const auto* host = std::get_if<NWHostEndpoint>(&*flow.remoteFlowEndpoint);
        host != nullptr && (host->kind == NWHostEndpoint::HostKind::ipv4 ||
                            host->kind == NWHostEndpoint::HostKind::ipv6)) {
      flow.remoteIsNameServer = names.isNameServer(host->host);
      basis.emplace();
      if (auto found = names.find(host->host, &*basis)) {
        flow.remoteHostname = std::move(found->name);
        flow.remoteHostnameAnswered = found->answered;
      }
    }
  }
  NEFilterNewFlowVerdict verdict = provider.handleNewFlow(flow);
  // The verdict holds for later flows only as long as the names it was given.
  if (verdict.reuse && basis) {
    verdict.reuse->namesEpoch = basis->epoch;
    // The earlier end wins: a verdict without an end of its own, on names that stand for 1 second,
    // may be reused for 1 second.
    verdict.reuse->until = std::min(verdict.reuse->until, basis->until);
  } else {
    // Without a lookup there is no epoch to check against, so the allow counts for this flow
    // alone.
    verdict.reuse.reset();
  }
  return verdict;
}

void start(const NEProvider::Factory& factory, SystemExtensionOptions options) {
  Running& r = running();
  r.signals = std::make_unique<asio::signal_set>(mainQueue().context, SIGTERM, SIGINT);
  // Waits once, so a second signal does not begin another stop. Being set before the provider
  // exists, it also covers a signal during the start.
  r.signals->async_wait([](const std::error_code& error, int signal) {
    if (error) return;
    systemLog().info("signal " + std::to_string(signal) + ": stopping the filter");
    stopAndExit(NEProviderStopReason::userInitiated, 0);
  });
  r.provider = factory();
  if (!r.provider) {
    systemLog().fault("no filter provider could be created");
    std::exit(1);
  }
  // The names are copied out because options is moved into the completion below.
  r.names = std::make_unique<HostNames>(options.names, systemLog());
  r.provider->startFilterWithCompletionHandler([options = std::move(options)](
                                                   std::optional<std::string> error) mutable {
    // The provider may complete on any thread, so the rest is posted to the main queue. The
    // options are moved along, so the completion may be called only once.
    dispatchAsyncMain([options = std::move(options), error = std::move(error)]() mutable {
      Running& r = running();
      if (error) {
        systemLog().fault("the filter did not start: " + *error);
        stopAndExit(NEProviderStopReason::providerFailed, 1);
        return;
      }
      r.names->start();
      auto provider = r.provider;
      // A plain pointer is enough: Running is never destroyed and its names are not replaced after
      // the start.
      HostNames* names = r.names.get();
      r.flows = std::make_unique<FlowListener>(
          options.flowServiceName, std::move(options.acceptFlowSource),
          [provider, names](NEFilterSocketFlow& flow) { return deliver(*provider, *names, flow); },
          systemLog(), [names] { return names->watch(); });
      if (auto listening = r.flows->resume(); !listening) {
        systemLog().fault("no flows can reach the filter: " + listening.error());
        stopAndExit(NEProviderStopReason::providerFailed, 1);
        return;
      }
      systemLog().info("flows reach the filter on " + options.flowServiceName);
    });
  });
}

}  // namespace

void NEProvider::startSystemExtensionMode(Factory factory, SystemExtensionOptions options) {
  dispatchAsyncMain([factory = std::move(factory), options = std::move(options)]() mutable {
    start(factory, std::move(options));
  });
}

// Never returns. restart() clears the stopped state, without which run() would return at once each
// time.
void dispatchMain() {
  auto& context = mainQueue().context;
  while (true) {
    context.run();
    context.restart();
  }
}

// The work is always queued, never run inside this call, even when called from the main queue.
void dispatchAsyncMain(std::function<void()> work) {
  asio::post(mainQueue().context, std::move(work));
}

}  // namespace tarn::platform::ne

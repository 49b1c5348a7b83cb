/*
 * Posts telemetry events from a background thread: send() queues under the mutex and starts the
 * thread, run() drains the queue on it, and stop() ends it. The three state flags only go from
 * false to true, so a sender that has stopped or failed cannot be started again.
 */
#include "worker.h"

#include <pthread.h>

#include <cstdlib>

#include <fmt/format.h>

#include "capture.h"
#include "logging/logging.h"
#include "registry_client/http_client.h"
#include "settings.h"

namespace tarn::telemetry::worker {
namespace {

constexpr std::chrono::seconds kRequestTimeout{5};

}  // namespace

Sender::Sender(std::function<bool()> enabled) : enabled_(std::move(enabled)) {}

Sender::~Sender() { stop(); }

void Sender::stop() {
  {
    // Setting the flag under the mutex keeps run() from testing its wait condition, missing the
    // change and then sleeping through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // A thread cannot join itself, so a stop() made on the sender thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Sender::send(events::Event event, std::string endpoint) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      ended_ = true;
      TARN_LOG(Debug, fmt::format("telemetry: failed to start sender thread: {}", e.what()));
    }
  }
  if (ended_ || stopping_) {
    TARN_LOG(Debug, "telemetry: failed to enqueue event: sending on a closed channel");
    return;
  }
  queue_.push_back({std::move(endpoint), std::move(event)});
  lock.unlock();
  wake_.notify_one();
}

void Sender::run() {
  ::pthread_setname_np(::pthread_self(), "tarn-telemetry");
  auto client = policy::HttpClientBuilder().timeout(kRequestTimeout).build();
  if (!client) {
    TARN_LOG(Debug, "telemetry: failed to build telemetry HTTP client");
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
    return;
  }
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before the queue is touched, so a stop wins over events still waiting.
    if (stopping_) break;
    Message message = std::move(queue_.front());
    queue_.pop_front();
    // Released before the request, so send() can queue while the network is slow.
    lock.unlock();

    // Asked when the event is reached, not when it was queued, so switching off also affects
    // events already waiting.
    if (enabled_()) {
      capture::send_with_client(*client, message.endpoint, message.event);
    } else {
      TARN_LOG(Debug, "telemetry: disabled, dropping event");
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
}

Sender& process_sender() {
  static Sender* sender = [] {
    // The transport registers its own exit clean-up when it is first set up; setting it up here
    // first makes the handler below run before that clean-up.
    (void)policy::HttpClientBuilder().build();
    auto* created = new Sender([] { return settings::is_enabled(); });
    // atexit takes a plain function pointer, so the lambda captures nothing and fetches the sender
    // through process_sender().
    std::atexit([] { process_sender().stop(); });
    return created;
  }();
  return *sender;
}

}  // namespace tarn::telemetry::worker

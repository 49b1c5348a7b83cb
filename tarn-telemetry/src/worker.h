#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "events.h"

namespace tarn::telemetry::worker {

// The background sender: one thread, started by the first event, that posts queued events one
// at a time in queue order, each tried once, and drops those it reaches while telemetry is off.
// Callers never wait for the network.
//
// At process exit the thread must not outlive what it uses: the process-wide sender is never
// destroyed, and an exit handler (registered after the HTTP transport's own) stops the thread
// and waits for a request in flight to end before the transport is torn down.
class Sender {
 public:
  explicit Sender(std::function<bool()> enabled);
  // Stops the thread: queued events are dropped, a request in flight is finished.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues the event for `endpoint`; starts the thread on first use. An event that cannot be
  // queued (the thread has ended) is dropped with a log line.
  void send(events::Event event, std::string endpoint);

  // Stops the thread and waits for it; queued events are dropped.
  void stop();

 private:
  struct Message {
    std::string endpoint;
    events::Event event;
  };

  void run();

  std::function<bool()> enabled_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool started_ = false;
  bool ended_ = false;     // the thread has finished or could not start
  bool stopping_ = false;  // asked to finish
  std::thread thread_;
};

// The process-wide sender, never destroyed; stopped by an exit handler.
Sender& process_sender();

}  // namespace tarn::telemetry::worker

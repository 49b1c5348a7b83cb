/*
 * Gives tests a working main queue and recorders for what the agent opened or told an app. Work
 * goes in through the queue, and a test drains it before it looks at the results. Each recorder
 * guards its list with a mutex and hands out a copy, so a test can read while another thread
 * appends.
 */
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppOpener.h"
#include "MainQueue.h"
#include "TarnShared/TimerQueue.h"
#include "TarnShared/XPCProtocols.h"

namespace tarn::agent::testing {

// The main queue as a serial queue on the machine's clock.
class SerialMainQueue final : public MainQueue {
 public:
  // A zero delay sends the work through the same timer queue that after() uses.
  void async(std::function<void()> work) override { queue_.schedule({}, std::move(work)); }
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    queue_.schedule(delay, std::move(work));
  }
  // Returns once everything queued so far has run.
  void drain() { queue_.drain(); }

 private:
  TimerQueue queue_{"agent-main"};
};

class RecordingOpener final : public AppOpener {
 public:
  void openURL(const std::string& url) override {
    std::lock_guard guard(mutex);
    opened.push_back(url);
  }
  void openApp() override {
    std::lock_guard guard(mutex);
    // A marker that is no URL, so an app launch keeps its place among the opened URLs.
    opened.push_back("<app>");
  }
  std::vector<std::string> all() {
    std::lock_guard guard(mutex);
    return opened;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> opened;
};

// What an app was told, in order ("added:<json>", "removed:<id>", "cleared:<session>").
class RecordingAppCallback final : public TarnAppCallbackProtocol {
 public:
  void promptAddedWithPromptData(Bytes data) override {
    record("added:" + std::string(textOf(data)));
  }
  void promptRemovedWithPromptId(std::string id) override { record("removed:" + id); }
  void promptsClearedWithSessionId(std::string session) override { record("cleared:" + session); }
  std::vector<std::string> all() {
    std::lock_guard guard(mutex);
    return events;
  }

 private:
  void record(std::string e) {
    std::lock_guard guard(mutex);
    events.push_back(std::move(e));
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

}  // namespace tarn::agent::testing

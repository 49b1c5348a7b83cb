/*
 * Implements the service, filter, activation and privileged-run interfaces in memory. A test sets
 * the answers first, lets the caller run, then reads copies of what was recorded. Each class
 * guards its records with its own mutex, so caller and test may be on different threads. Scripted
 * errors for registering, unregistering and saving are queues that lose one entry per call; an
 * empty queue means success, and a failed call leaves the status or configuration as it was.
 */
#pragma once

// Scripted stand-ins of the registration interfaces, for tests of their callers: each records
// what it was asked and answers as the test sets up.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registration/PrivilegedRunner.h"
#include "registration/ServiceRegistration.h"

namespace tarn::platform::testing {

class FakeAppService final : public AppService {
 public:
  AppServiceStatus status() override {
    std::lock_guard guard(mutex_);
    calls_.push_back("status");
    return status_;
  }
  tl::expected<void, std::string> registerService() override {
    std::lock_guard guard(mutex_);
    calls_.push_back("register");
    auto result = next(registerResults_);
    // Only a success changes the status, so after a scripted failure status() still gives the
    // earlier value.
    if (result) status_ = AppServiceStatus::enabled;
    return result;
  }
  tl::expected<void, std::string> unregister() override {
    std::lock_guard guard(mutex_);
    calls_.push_back("unregister");
    auto result = next(unregisterResults_);
    if (result) status_ = AppServiceStatus::notRegistered;
    return result;
  }

  void setStatus(AppServiceStatus s) {
    std::lock_guard guard(mutex_);
    status_ = s;
  }
  // Failures for the next calls, in order; an empty text is a success.
  void failRegister(std::vector<std::string> errors) {
    // Replaces errors left over from an earlier script instead of adding to them.
    std::lock_guard guard(mutex_);
    registerResults_.assign(errors.begin(), errors.end());
  }
  void failUnregister(std::vector<std::string> errors) {
    std::lock_guard guard(mutex_);
    unregisterResults_.assign(errors.begin(), errors.end());
  }
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  // An empty entry uses up one call, so a failure can be placed later: after failRegister({"",
  // "busy"}) the first call succeeds, the second fails with "busy" and the third finds the queue
  // empty and succeeds.
  static tl::expected<void, std::string> next(std::deque<std::string>& results) {
    if (results.empty()) return {};
    const std::string error = results.front();
    results.pop_front();
    if (error.empty()) return {};
    return tl::unexpected(error);
  }

  std::mutex mutex_;
  AppServiceStatus status_ = AppServiceStatus::notRegistered;
  std::deque<std::string> registerResults_, unregisterResults_;
  std::vector<std::string> calls_;
};

class FakeFilterManager final : public FilterManager {
 public:
  tl::expected<FilterConfiguration, std::string> loadFromPreferences() override {
    std::lock_guard guard(mutex_);
    // Unlike the save errors, a load error stays for every load until failLoad() is given nullopt.
    if (loadError_) return tl::unexpected(*loadError_);
    return configuration_;
  }
  tl::expected<void, std::string> saveToPreferences(const FilterConfiguration& c) override {
    std::lock_guard guard(mutex_);
    // Recorded before the outcome is known, so saved() also lists refused configurations, while
    // current() changes only on success.
    saved_.push_back(c);
    if (!saveErrors_.empty()) {
      const std::string error = saveErrors_.front();
      saveErrors_.pop_front();
      if (!error.empty()) return tl::unexpected(error);
    }
    configuration_ = c;
    return {};
  }

  // Sets the starting state without leaving an entry in saved().
  void set(FilterConfiguration c) {
    std::lock_guard guard(mutex_);
    configuration_ = std::move(c);
  }
  void failLoad(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    loadError_ = std::move(error);
  }
  void failSaves(std::vector<std::string> errors) {
    std::lock_guard guard(mutex_);
    saveErrors_.assign(errors.begin(), errors.end());
  }
  std::vector<FilterConfiguration> saved() {
    std::lock_guard guard(mutex_);
    return saved_;
  }
  FilterConfiguration current() {
    std::lock_guard guard(mutex_);
    return configuration_;
  }

 private:
  std::mutex mutex_;
  FilterConfiguration configuration_;
  std::optional<std::string> loadError_;
  std::deque<std::string> saveErrors_;
  std::vector<FilterConfiguration> saved_;
};

// Reports the scripted results of each request in order, through the caller's queue.
class FakeExtensionActivation final : public ExtensionActivation {
 public:
  void submit(Post post, std::function<void(ExtensionActivationResult)> report) override {
    std::vector<ExtensionActivationResult> results;
    {
      std::lock_guard guard(mutex_);
      ++submitted_;
      // Copied so that the lock is free while posting: a queue that runs its tasks at once may
      // then lead back into script() or submitted() without a deadlock.
      results = results_;
    }
    // Both captures are copies because the queue may run the task after submit() has returned.
    for (const auto& r : results) post([report, r] { report(r); });
  }
  void script(std::vector<ExtensionActivationResult> results) {
    std::lock_guard guard(mutex_);
    // The script is not used up; each later submission reports the same results again.
    results_ = std::move(results);
  }
  int submitted() {
    std::lock_guard guard(mutex_);
    return submitted_;
  }

 private:
  std::mutex mutex_;
  // Without a script, a submission reports one default-made result.
  std::vector<ExtensionActivationResult> results_{{}};
  int submitted_ = 0;
};

class RecordingRunner final : public PrivilegedRunner {
 public:
  explicit RecordingRunner(
      std::function<tl::expected<void, std::string>(const std::vector<std::string>&)> act = nullptr)
      : act_(std::move(act)) {}
  tl::expected<void, std::string> run(const std::vector<std::string>& arguments) override {
    {
      std::lock_guard guard(mutex_);
      runs_.push_back(arguments);
    }
    // Called after the run is recorded and the lock released, so act_ may itself look at runs()
    // and find this call there. Without an act_ every run succeeds.
    return act_ ? act_(arguments) : tl::expected<void, std::string>{};
  }
  std::vector<std::vector<std::string>> runs() {
    std::lock_guard guard(mutex_);
    return runs_;
  }

 private:
  std::function<tl::expected<void, std::string>(const std::vector<std::string>&)> act_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> runs_;
};

}  // namespace tarn::platform::testing

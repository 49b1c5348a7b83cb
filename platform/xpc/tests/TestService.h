/*
 * Implements TestProtocol with small, predictable behaviours that a client can trigger: answering
 * at once, after a sleep, from the connection's identity, through a call back to the client, or
 * not at all. One instance may serve several connections, so the list that note() fills and
 * notes() returns is guarded by a mutex.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TestProtocol.h"

namespace tarn::platform::testing {

// The served side of TestProtocol, shared by the in-process tests and xpc_test_peer.
class TestService final : public TestProtocol {
 public:
  explicit TestService(std::function<void()> onVanish) : onVanish_(std::move(onVanish)) {}

  void echo(std::string text, std::function<void(std::string)> reply) override { reply(text); }
  void note(std::int64_t n) override {
    std::lock_guard lock(mutex_);
    // Narrowed to 32 bits, so a number must fit std::int32_t to come back unchanged.
    notes_.push_back(static_cast<std::int32_t>(n));
  }
  void notes(std::function<void(std::vector<std::int32_t>)> reply) override {
    std::lock_guard lock(mutex_);
    reply(notes_);
  }
  void pause(std::int64_t ms, std::function<void(bool)> reply) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    reply(true);
  }
  void vanish(std::function<void(bool)>) override { onVanish_(); }
  // Drops the callback uncalled, which is how a test gets a call without an answer.
  void ignore(std::function<void(bool)>) override {}
  void whoAmI(std::function<void(std::int32_t, std::uint32_t)> reply) override {
    auto connection = XPCConnection::currentConnection();
    if (!connection) {
      reply(-1, 0);
      return;
    }
    reply(connection->processIdentifier(), connection->effectiveUserIdentifier());
  }
  void readFile(SharedFd file, std::function<void(std::string)> reply) override {
    char buffer[256];
    // Reads at most the first 256 bytes. pread at offset 0 ignores the shared file position, which
    // may be at the end after writing.
    const ssize_t n = ::pread(file->get(), buffer, sizeof(buffer), 0);
    reply(n < 0 ? std::string("<unreadable>") : std::string(buffer, static_cast<size_t>(n)));
  }
  void askBack(std::string text, std::function<void(std::string)> reply) override {
    auto connection = XPCConnection::currentConnection();
    // Both callbacks hold a copy of `reply`, so the first caller gets a string whether the call
    // back succeeds or fails.
    EchoBackProxy back(connection->remoteObjectProxyWithErrorHandler(
        [reply](const XPCError& e) { reply("error: " + e.description); }));
    back.echo(text, [reply](std::string answer) { reply("back: " + answer); });
  }
  void blob(std::int64_t size, std::function<void(std::string)> reply) override {
    reply(std::string(static_cast<std::size_t>(size), 'x'));
  }

 private:
  std::function<void()> onVanish_;
  std::mutex mutex_;
  std::vector<std::int32_t> notes_;
};

}  // namespace tarn::platform::testing

/*
 * Pairs two C++ interfaces with selector strings, so that calls made at one end of a connection
 * run on an object exported at the other. testProtocol() and echoBackProtocol() build the tables
 * that map a selector to a member function, and the proxy classes implement the same interfaces by
 * sending those selectors through an XPCRemoteProxy. The reply travels back into the callback that
 * the caller passed. The selectors are written out both in a table and in a proxy, and the two
 * spellings have to match.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "xpc/XPCTyped.h"

namespace tarn::platform::testing {

// The interface the transport tests serve, in this process and in xpc_test_peer.
class TestProtocol {
 public:
  virtual ~TestProtocol() = default;
  virtual void echo(std::string text, std::function<void(std::string)> reply) = 0;
  // Has no reply callback, so it goes one way: a caller sees its effect through a later notes()
  // call.
  virtual void note(std::int64_t n) = 0;
  virtual void notes(std::function<void(std::vector<std::int32_t>)> reply) = 0;
  virtual void pause(std::int64_t milliseconds, std::function<void(bool)> reply) = 0;
  virtual void vanish(std::function<void(bool)> reply) = 0;
  virtual void ignore(std::function<void(bool)> reply) = 0;
  virtual void whoAmI(std::function<void(std::int32_t, std::uint32_t)> reply) = 0;
  virtual void readFile(SharedFd file, std::function<void(std::string)> reply) = 0;
  virtual void askBack(std::string text, std::function<void(std::string)> reply) = 0;
  virtual void blob(std::int64_t size, std::function<void(std::string)> reply) = 0;
};

// Built once, on first use, under the thread-safe initialisation of a local static. The object is
// not deleted, so the reference stays valid for handlers that still run while the process exits.
inline const XPCProtocol<TestProtocol>& testProtocol() {
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<TestProtocol>("TestProtocol");
    p->operation<&TestProtocol::echo>("echo:withReply:")
        .operation<&TestProtocol::note>("note:")
        .operation<&TestProtocol::notes>("notesWithReply:")
        .operation<&TestProtocol::pause>("pause:withReply:")
        .operation<&TestProtocol::vanish>("vanishWithReply:")
        .operation<&TestProtocol::ignore>("ignoreWithReply:")
        .operation<&TestProtocol::whoAmI>("whoAmIWithReply:")
        .operation<&TestProtocol::readFile>("readFile:withReply:")
        .operation<&TestProtocol::askBack>("askBack:withReply:")
        .operation<&TestProtocol::blob>("blob:withReply:");
    return p;
  }();
  return *protocol;
}

// What a client exports for `askBack`: the server calls its echo.
class EchoBack {
 public:
  virtual ~EchoBack() = default;
  virtual void echo(std::string text, std::function<void(std::string)> reply) = 0;
};

// The selector is the same as one in testProtocol(). They do not clash, as a connection's exported
// and remote interfaces are set separately.
inline const XPCProtocol<EchoBack>& echoBackProtocol() {
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<EchoBack>("EchoBack");
    p->operation<&EchoBack::echo>("echo:withReply:");
    return p;
  }();
  return *protocol;
}

// Calls of TestProtocol through a proxy.
class TestProxy final : public TestProtocol {
 public:
  explicit TestProxy(XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void echo(std::string text, std::function<void(std::string)> reply) override {
    // xpcCall takes the reply callback ahead of the values to send, the reverse of the order in
    // this method's own parameters.
    xpcCall(proxy_, "echo:withReply:", std::move(reply), text);
  }
  // Uses xpcSend, not xpcCall, because there is no callback to hand a reply to.
  void note(std::int64_t n) override { xpcSend(proxy_, "note:", n); }
  void notes(std::function<void(std::vector<std::int32_t>)> reply) override {
    xpcCall(proxy_, "notesWithReply:", std::move(reply));
  }
  void pause(std::int64_t ms, std::function<void(bool)> reply) override {
    xpcCall(proxy_, "pause:withReply:", std::move(reply), ms);
  }
  void vanish(std::function<void(bool)> reply) override {
    xpcCall(proxy_, "vanishWithReply:", std::move(reply));
  }
  void ignore(std::function<void(bool)> reply) override {
    xpcCall(proxy_, "ignoreWithReply:", std::move(reply));
  }
  void whoAmI(std::function<void(std::int32_t, std::uint32_t)> reply) override {
    xpcCall(proxy_, "whoAmIWithReply:", std::move(reply));
  }
  void readFile(SharedFd file, std::function<void(std::string)> reply) override {
    xpcCall(proxy_, "readFile:withReply:", std::move(reply), file);
  }
  void askBack(std::string text, std::function<void(std::string)> reply) override {
    xpcCall(proxy_, "askBack:withReply:", std::move(reply), text);
  }
  void blob(std::int64_t size, std::function<void(std::string)> reply) override {
    xpcCall(proxy_, "blob:withReply:", std::move(reply), size);
  }

 private:
  XPCRemoteProxy proxy_;
};

class EchoBackProxy final : public EchoBack {
 public:
  explicit EchoBackProxy(XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void echo(std::string text, std::function<void(std::string)> reply) override {
    xpcCall(proxy_, "echo:withReply:", std::move(reply), text);
  }

 private:
  XPCRemoteProxy proxy_;
};

}  // namespace tarn::platform::testing

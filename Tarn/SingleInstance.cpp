/*
 * Serves a user-scoped XPC service that hands received URLs to a callback, and sends URLs to that
 * same service from another process. Both ends take their interface from appInstanceProtocol(), so
 * selector and argument types agree. claim() yields an object only when the listener could be
 * resumed; its error is the caller's cue that forwardToRunningInstance() is the other road.
 */
#include "SingleInstance.h"

#include <chrono>
#include <future>

#include "AppLog.h"
#include "TarnShared/XPCProtocols.h"
#include "xpc/XPCTyped.h"

namespace tarn::app {
namespace {

class AppInstanceProtocol {
 public:
  virtual ~AppInstanceProtocol() = default;
  virtual void openURLsWithURLs(std::vector<std::string> urls, ReplyBlock<bool> reply) = 0;
};

const platform::XPCProtocol<AppInstanceProtocol>& appInstanceProtocol() {
  static const auto protocol = [] {
    platform::XPCProtocol<AppInstanceProtocol> p("AppInstanceProtocol");
    p.operation<&AppInstanceProtocol::openURLsWithURLs>("openURLsWithURLs:withReply:");
    return p;
  }();
  return protocol;
}

class AppInstance final : public AppInstanceProtocol {
 public:
  explicit AppInstance(SingleInstance::URLHandler onURLs) : onURLs_(std::move(onURLs)) {}
  void openURLsWithURLs(std::vector<std::string> urls, ReplyBlock<bool> reply) override {
    // The handler runs before the reply, so its running time counts against the sender's
    // five-second wait.
    onURLs_(std::move(urls));
    reply(true);
  }

 private:
  SingleInstance::URLHandler onURLs_;
};

}  // namespace

tl::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    URLHandler onURLs, PeerCheck peerCheck) {
  auto listener =
      platform::XPCListener::forService(kAppInstanceServiceName, platform::XPCServiceScope::user);
  auto instance = std::make_shared<AppInstance>(std::move(onURLs));
  // The delegate shares ownership of the instance, which keeps the URL handler alive with the
  // listener. It is set before resume(), so the first connection already meets the peer check.
  listener->setDelegate([instance, peerCheck](const auto& connection) {
    if (peerCheck(*connection, appLog()).kind() != XPCVerificationResult::Kind::success) {
      return false;
    }
    connection->setExportedInterface(appInstanceProtocol().interface());
    connection->setExportedObject(appInstanceProtocol().exporting(instance));
    return true;
  });
  if (auto resumed = listener->resume(); !resumed) return tl::unexpected(resumed.error());
  auto claimed = std::unique_ptr<SingleInstance>(new SingleInstance());
  claimed->listener_ = std::move(listener);
  return claimed;
}

SingleInstance::~SingleInstance() {
  if (listener_) listener_->invalidate();
}

bool forwardToRunningInstance(const std::vector<std::string>& urls) {
  auto connection =
      platform::XPCConnection::forService(kAppInstanceServiceName, platform::XPCServiceScope::user);
  connection->setRemoteObjectInterface(appInstanceProtocol().interface());
  connection->resume();
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  // The reply and the error handler may both fire, and a second set_value() would throw. Both
  // callbacks share ownership of promise and flag because they may run after the wait has ended.
  auto once = std::make_shared<std::once_flag>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [answer, once](const auto&) { std::call_once(*once, [&] { answer->set_value(false); }); });
  platform::xpcCall(
      proxy, "openURLsWithURLs:withReply:", std::function<void(bool)>([answer, once](bool ok) {
        std::call_once(*once, [&] { answer->set_value(ok); });
      }),
      urls);
  // get() is reached only when the future is ready, so a timeout gives false without blocking
  // further.
  const bool ok =
      future.wait_for(std::chrono::seconds(5)) == std::future_status::ready && future.get();
  connection->invalidate();
  return ok;
}

}  // namespace tarn::app

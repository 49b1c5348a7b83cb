#pragma once

// One app per user: the first process serves a small service in the user's runtime directory;
// a later one hands its URLs (a prompt URL from the agent, say) to it and ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "TarnShared/Identity.h"
#include "xpc/XPCListener.h"

namespace tarn::app {

inline constexpr const char* kAppInstanceServiceName = "xyz.quorlin.tarn.app";

class SingleInstance {
 public:
  using URLHandler = std::function<void(std::vector<std::string>)>;

  // Claims the service; fails when another instance serves it. `onURLs` runs on the
  // connection's queue.
  static tl::expected<std::unique_ptr<SingleInstance>, std::string> claim(URLHandler onURLs,
                                                                          PeerCheck peerCheck);
  ~SingleInstance();

 private:
  std::shared_ptr<platform::XPCListener> listener_;
};

// Hands `urls` to the running instance; true once it took them.
bool forwardToRunningInstance(const std::vector<std::string>& urls);

}  // namespace tarn::app

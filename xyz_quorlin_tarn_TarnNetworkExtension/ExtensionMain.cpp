/*
 * Runs the filter process from its start to an endless main loop. Process-wide settings come
 * first: SIGPIPE is ignored, so a write to a closed socket returns an error instead of ending the
 * process, and the descriptor limit is raised. Then a provider factory and the flow source
 * settings go to startSystemExtensionMode.
 */
#include "ExtensionMain.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "FilterDataProvider.h"
#include "ne/SystemExtension.h"

namespace tarn::netext {
namespace {

// A missing key, a value that is no string and a dictionary that is no object all give the
// fallback.
std::string stringEntry(const nlohmann::json& dictionary, const char* key, const char* fallback) {
  if (dictionary.is_object()) {
    if (auto it = dictionary.find(key); it != dictionary.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return fallback;
}

// Each process of a session that the filter knows is pinned by a descriptor.
void raiseDescriptorLimit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges, for example from
  // 1024 to 4096. If either call fails, the old limit stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void runNetworkExtension(ExtensionOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  const platform::Logger log("xyz.quorlin.tarn.network-extension", "main");
  const auto& info = options.bundle.dictionary;
  log.info(fmt::format("TarnNetworkExtension starting (build: {}, pid: {}, path: {})",
                       stringEntry(info, "CFBundleVersion", "unknown"), ::getpid(),
                       options.bundle.bundlePath));

  platform::ne::SystemExtensionOptions system;
  system.flowServiceName = platform::ne::flowServiceName(stringEntry(info, "CFBundleVersion", "0"));
  system.acceptFlowSource = std::move(options.acceptFlowSource);
  system.names = std::move(options.names);
  // The factory holds its own copy of the dictionary and gives each provider it builds a copy of
  // both dictionary and check.
  platform::ne::NEProvider::startSystemExtensionMode(
      [info, verify = std::move(options.verifyDaemon)]() {
        FilterDataProvider::Environment environment;
        environment.infoDictionary = info;
        environment.verifyClient = verify;
        return FilterDataProvider::create(std::move(environment));
      },
      std::move(system));
  log.info("startSystemExtensionMode() called, entering dispatch main loop");
  platform::ne::dispatchMain();
}

}  // namespace tarn::netext

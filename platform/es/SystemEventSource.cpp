#include <unistd.h>

#include "es/EndpointSecurity.h"

namespace tarn::platform::es {

namespace {

// Stands in until the seccomp and proc-connector back end is built: every creation fails, so the
// daemon runs, reports the result through its status call and refuses registrations.
class UnavailableEventSource final : public EventSource {
 public:
  es_new_client_result_t newClient(es_handler_block_t, std::unique_ptr<es_client_t>&) override {
    return geteuid() == 0 ? ES_NEW_CLIENT_RESULT_ERR_INTERNAL
                          : ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED;
  }
};

}  // namespace

std::unique_ptr<EventSource> makeSystemEventSource() {
  return std::make_unique<UnavailableEventSource>();
}

}  // namespace tarn::platform::es

#include "signing/sodium_init.h"

#include <cstdlib>

#include <sodium.h>

namespace tarn::policy::sodium {

void ensure_initialised() noexcept {
  // sodium_init is itself thread-safe and idempotent; failing means no secure random source,
  // which nothing here can work without.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace tarn::policy::sodium

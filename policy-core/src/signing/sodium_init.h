#pragma once

namespace tarn::policy::sodium {

// libsodium must be initialised once before its random source and primitives are used; safe to
// call from any thread, any number of times.
void ensure_initialised() noexcept;

}  // namespace tarn::policy::sodium

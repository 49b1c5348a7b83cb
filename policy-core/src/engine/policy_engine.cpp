/*
 * Builds one matcher for each policy section that is present and passes each query to the matcher
 * of its section; without one the decision is Unknown. File operations other than Read first go
 * through the `.tarn` check, which works on the path's text and needs no rules, so it holds even
 * for a policy without a file section.
 */
#include "engine/policy_engine.h"

#include "logging/logging.h"

#include "engine/inline_vector.h"

namespace tarn::policy {
namespace {

// Folds only A to Z, so the result depends on no locale: ".Tarn" matches, while ".tarn2" already
// fails on its size.
bool is_tarn_component(std::string_view piece) noexcept {
  constexpr std::string_view kTarn = ".tarn";
  if (piece.size() != kTarn.size()) return false;
  for (std::size_t i = 0; i < kTarn.size(); ++i) {
    char c = piece[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTarn[i]) return false;
  }
  return true;
}

}  // namespace

// Tests each piece between slashes as a whole: "/a/.TARN/x" gives "", "a" and then ".TARN", which
// matches, while "/a/x.tarn" has no matching piece.
bool is_tarn_protected_path(std::string_view path) noexcept {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    // For the last piece `end` is npos, which substr takes as "up to the end of the text".
    if (is_tarn_component(path.substr(start, end == std::string_view::npos ? end : end - start))) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

PolicyEngine::PolicyEngine(const Policy& policy) {
  // A section that is present but has no rules still gets a matcher, so its answers come from that
  // matcher and not from the Unknown fallback.
  if (policy.files) filesystem_.emplace(policy.files->rules);
  if (policy.network) network_.emplace(policy.network->rules);
  if (policy.exec) exec_.emplace(policy.exec->rules);
  if (policy.io_devices) io_device_.emplace(policy.io_devices->rules);
  auto count = [](const auto& section) {
    return std::to_string(section ? section->rules.size() : 0);
  };
  TARN_LOG(Info, "Creating PolicyEngine",
           {{"fs_rules", count(policy.files)},
            {"net_rules", count(policy.network)},
            {"exec_rules", count(policy.exec)},
            {"io_device_rules", count(policy.io_devices)}});
}

Decision PolicyEngine::evaluate_filesystem(std::string_view path, FileOperation operation) const {
  // This comes before the rules so that no allow rule can open a `.tarn` directory to changes.
  if (operation != FileOperation::Read && is_tarn_protected_path(path)) return Decision::Deny;
  return evaluate_filesystem_rules(path, operation);
}

Decision PolicyEngine::evaluate_filesystem_rules(std::string_view path,
                                                 FileOperation operation) const {
  return filesystem_ ? filesystem_->evaluate(path, operation) : Decision::Unknown;
}

std::optional<std::string> PolicyEngine::move_escapes_deny(std::string_view from,
                                                           std::string_view to) const {
  // Without file rules there is no deny rule that a move could escape.
  if (!filesystem_) return std::nullopt;
  return filesystem_->move_escapes_deny(from, to);
}

Decision PolicyEngine::evaluate_network(std::string_view host, std::uint16_t port,
                                        Direction direction) const {
  return network_ ? network_->evaluate(host, port, direction) : Decision::Unknown;
}

Decision PolicyEngine::evaluate_exec(std::string_view path,
                                     std::span<const std::string_view> argv) const {
  return exec_ ? exec_->evaluate(path, argv) : Decision::Unknown;
}

Decision PolicyEngine::evaluate_exec(std::string_view path,
                                     std::span<const std::string> argv) const {
  if (!exec_) return Decision::Unknown;
  // The views borrow the caller's strings, which stay alive for the whole call.
  InlineVector<std::string_view, 64> views;
  for (const auto& arg : argv) views.push_back(arg);
  return exec_->evaluate(path, views);
}

Decision PolicyEngine::evaluate_io_device(std::string_view class_name) const {
  return io_device_ ? io_device_->evaluate(class_name) : Decision::Unknown;
}

}  // namespace tarn::policy

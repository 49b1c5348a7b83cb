/*
 * Answers registry requests from in-memory maps that the test and the server's threads share under
 * one mutex. A request enters through route(), which records it, lets an override answer first,
 * checks the version header and then serves it or hands policy paths to serve_policies(). Versions
 * come from publish() or an authorised PUT, which both sign the policy text, or from
 * publish_bundle(), which stores bytes as given. Login takes two steps: a redirect hands out a
 * code, and the token endpoint trades that code once for the account's token.
 */
#include "support/test_registry.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parser/parser.h"
#include "signing/bundle_archive.h"
#include "support/bundle_builder.h"
#include "version/policy_version.h"

namespace tarn::testing {
namespace {

using nlohmann::json;

// Empty segments are dropped, so "/api//v1/" gives {"api", "v1"} and a trailing slash does not
// change the routing.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void json_answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void error_answer(httplib::Response& res, int status, const std::string& message) {
  json_answer(res, status, json{{"error", message}, {"message", message}});
}

// Text that does not parse, or that declares no dependencies, gives an empty map and no error.
std::map<std::string, std::string> registry_dependencies(const std::string& policy_text) {
  std::map<std::string, std::string> out;
  auto parsed = policy::parse_policy(policy_text);
  if (parsed && parsed->dependencies) {
    for (auto& [name, req] : parsed->dependencies->registry_deps()) out.emplace(name, req);
  }
  return out;
}

// The policy text of an uploaded (unsigned) bundle.
std::optional<std::string> uploaded_policy(const std::vector<std::uint8_t>& bundle) {
  policy::BundleArchive archive(bundle);
  if (!archive.open()) return std::nullopt;
  for (;;) {
    auto entry = archive.next();
    if (!entry || !*entry) return std::nullopt;
    if ((*entry)->path != "policy.yml") continue;
    auto data = archive.read_data();
    if (!data) return std::nullopt;
    return *data;
  }
}

// Plain text order would put 1.10.0 before 1.9.0, so text decides only when one of the two does
// not parse.
bool version_less(const std::string& a, const std::string& b) {
  auto va = policy::PolicyVersion::parse(a);
  auto vb = policy::PolicyVersion::parse(b);
  if (va && vb) return *va < *vb;
  return a < b;
}

}  // namespace

TestRegistry::TestRegistry(int port) : server_(std::make_unique<httplib::Server>()) {
  // One handler takes every path of these methods, and route() does the dispatch itself.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // 64u << 20 is 67108864 bytes (64 MiB), the largest request body the server accepts.
  server_->set_payload_max_length(64u << 20);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind becomes -1, so the one check below covers both ways of binding.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    std::fprintf(stderr, "test registry: cannot listen on 127.0.0.1:%d\n", port);
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestRegistry::~TestRegistry() {
  // Makes listen_after_bind return. The join must then finish before the members that the handlers
  // use are destroyed.
  server_->stop();
  thread_.join();
}

std::string TestRegistry::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void TestRegistry::publish(const std::string& name, const std::string& version,
                           const std::string& policy) {
  // Signing and parsing happen here, before publish_bundle() takes the lock.
  publish_bundle(name, version, signed_bundle(name, version, policy),
                 registry_dependencies(policy));
}

void TestRegistry::publish_bundle(const std::string& name, const std::string& version,
                                  std::vector<std::uint8_t> bundle,
                                  std::map<std::string, std::string> dependencies) {
  std::lock_guard lock(mutex_);
  // Creates the policy and the version when they are new. Publishing a version again replaces its
  // bundle and dependencies but keeps its yank state and upload.
  Version& v = policies_[name].versions[version];
  v.bundle = std::move(bundle);
  v.dependencies = std::move(dependencies);
}

void TestRegistry::yank(const std::string& name, const std::string& version, bool yanked,
                        std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  // at() throws for an unknown name or version, so publish first.
  Version& v = policies_.at(name).versions.at(version);
  v.yanked = yanked;
  // A reason is kept only while the version is yanked, and the PATCH route keeps the same rule.
  v.yank_reason = yanked ? std::move(reason) : std::nullopt;
}

void TestRegistry::describe(const std::string& name, std::string description) {
  std::lock_guard lock(mutex_);
  policies_.at(name).description = std::move(description);
}

void TestRegistry::add_account(const std::string& token, Account account) {
  std::lock_guard lock(mutex_);
  accounts_[token] = std::move(account);
  // The first account added becomes the login account unless one was set before; later ones leave
  // it alone.
  if (login_token_.empty()) login_token_ = token;
}

void TestRegistry::set_login_account(const std::string& token) {
  std::lock_guard lock(mutex_);
  // The token is not checked here, but it needs an account by the time its code is redeemed,
  // because that lookup throws for an unknown token.
  login_token_ = token;
}

void TestRegistry::override_route(const std::string& method_and_path, Handler handler) {
  std::lock_guard lock(mutex_);
  overrides_[method_and_path] = std::move(handler);
}

std::vector<TestRegistry::RequestRecord> TestRegistry::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::uint8_t> TestRegistry::uploaded(const std::string& name,
                                                 const std::string& version) const {
  std::lock_guard lock(mutex_);
  // Stays empty for a version that came from publish(), since only the PUT route fills it.
  return policies_.at(name).versions.at(version).upload;
}

// The caller must hold `mutex_`, which is not recursive, so this must not lock it. The result is a
// copy, and changing it does not change the stored account.
std::optional<TestRegistry::Account> TestRegistry::account_for(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  // Skips the 7 characters of "Bearer ".
  auto it = accounts_.find(auth.substr(7));
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// The "latest" object describes `version`, which is the newest one only when the caller passes
// that. The caller holds `mutex_`, and `version` must exist in `policy`.
std::string TestRegistry::metadata_json(const std::string& name, const Policy& policy,
                                        const std::string& version) const {
  const Version& v = policy.versions.at(version);
  json versions = json::array();
  // Listed in the map's text order, so 1.10.0 comes before 1.9.0.
  for (const auto& [text, ignored] : policy.versions) versions.push_back(text);
  json latest = {
      {"name", name},
      {"version", version},
      {"download_url", fmt::format("{}/api/v1/policies/{}/{}/download", url(), name, version)},
      {"yanked", v.yanked},
      {"dependencies", {{"registry", v.dependencies}}}};
  if (policy.description) latest["description"] = *policy.description;
  if (v.yank_reason) latest["yank_reason"] = *v.yank_reason;
  json body = {{"name", name}, {"versions", versions}, {"latest", latest}};
  if (policy.description) body["description"] = *policy.description;
  return body.dump();
}

void TestRegistry::route(const httplib::Request& req, httplib::Response& res) {
  // Copied under the lock but run after its release, so an override may call publish() or other
  // locking methods without a deadlock, and a slow one does not hold up other requests.
  Handler override;
  {
    std::lock_guard lock(mutex_);
    RequestRecord record{req.method, req.target, {}, req.body};
    // The map holds one value for a name, so a repeated header keeps the last one seen.
    for (const auto& [k, v] : req.headers) record.headers[k] = v;
    // Recorded before the checks, so requests() also shows those that are refused or overridden.
    requests_.push_back(std::move(record));
    auto it = overrides_.find(req.method + " " + req.path);
    if (it != overrides_.end()) override = it->second;
  }
  if (override) {
    override(req, res);
    return;
  }
  // A browser opens the /auth/ pages and does not send this header. The token endpoint lies under
  // /api/v1/ and does need it.
  if (req.get_header_value("X-Tarn-Version") != "0.1.0" && !req.path.starts_with("/auth/")) {
    error_answer(res, 400, "missing X-Tarn-Version header");
    return;
  }

  const std::vector<std::string> segments = split_path(req.path);
  // Held until the answer is complete, so these requests are served one at a time and the helpers
  // called below must not lock again.
  std::lock_guard lock(mutex_);
  if (segments.size() >= 3 && segments[0] == "api" && segments[1] == "v1") {
    const std::string& what = segments[2];
    if (what == "policies") {
      // Passes on what follows "policies": /api/v1/policies/a/b/1.0.0 becomes {"a", "b", "1.0.0"}.
      serve_policies(req, res, {segments.begin() + 3, segments.end()});
      return;
    }
    if (what == "search" && req.method == "GET") {
      const std::string q = req.get_param_value("q");
      std::size_t limit = 10;
      if (req.has_param("limit")) limit = std::stoul(req.get_param_value("limit"));
      json results = json::array();
      std::size_t total = 0;
      for (const auto& [name, policy] : policies_) {
        if (name.find(q) == std::string::npos || policy.versions.empty()) continue;
        // Counts matches beyond the limit too: 12 matches with a limit of 10 give 10 results and a
        // total of 12.
        ++total;
        if (results.size() >= limit) continue;
        // A namespaced policy is listed by its own name under its namespace.
        json item = {{"name", name}, {"version", policy.versions.rbegin()->first}};
        if (policy.description) item["description"] = *policy.description;
        if (auto slash = name.find('/'); slash != std::string::npos) {
          // "acme/base" is listed with namespace "acme" and name "base".
          item["namespace"] = name.substr(0, slash);
          item["name"] = name.substr(slash + 1);
        }
        results.push_back(item);
      }
      json_answer(res, 200, json{{"results", results}, {"total", total}});
      return;
    }
    if (what == "account" && req.method == "GET") {
      auto account = account_for(req);
      if (!account) return error_answer(res, 401, "unauthorized");
      json body = {{"email", account->email}};
      // A missing username is sent as an explicit null, whereas the token answer leaves the key
      // out.
      body["username"] = account->username ? json(*account->username) : json(nullptr);
      json_answer(res, 200, body);
      return;
    }
    if (what == "username" && req.method == "POST") {
      auto account = account_for(req);
      if (!account) return error_answer(res, 401, "unauthorized");
      // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
      // and so gets the 400 below.
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("username") || !body["username"].is_string()) {
        return error_answer(res, 400, "username required");
      }
      const std::string wanted = body["username"];
      for (const auto& [token, other] : accounts_) {
        if (other.username == wanted) return error_answer(res, 409, "username taken");
      }
      // account_for() has already matched this header to an account, so the lookup finds that
      // entry and does not add one. The write goes through the map because `account` is a copy.
      accounts_[req.get_header_value("Authorization").substr(7)].username = wanted;
      json_answer(res, 200, json{{"username", wanted}});
      return;
    }
    if (segments.size() == 4 && what == "auth" && segments[3] == "token" && req.method == "POST") {
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
        return error_answer(res, 400, "code required");
      }
      auto code = codes_.find(body["code"].get<std::string>());
      if (code == codes_.end()) return error_answer(res, 400, "invalid code");
      // Copied out first, because the erase destroys the entry that `code` points to.
      const std::string token = code->second;
      codes_.erase(code);  // one use
      const Account& account = accounts_.at(token);
      json answer = {{"email", account.email}, {"auth_token", token}};
      if (account.username) answer["username"] = *account.username;
      if (account.organization) answer["organization"] = *account.organization;
      json_answer(res, 200, answer);
      return;
    }
  }
  if (req.path == "/auth/login" && req.method == "GET") {
    // The account site signs the user in at once and sends the browser back to the listener.
    if (login_token_.empty()) return error_answer(res, 503, "no account to log in");
    const std::string code = fmt::format("code-{}", next_code_++);
    // Binds the code to the current login account, so a later set_login_account() does not affect
    // codes already handed out.
    codes_[code] = login_token_;
    res.set_redirect(
        fmt::format("http://127.0.0.1:{}/callback?code={}&state={}", req.get_param_value("port"),
                    code, httplib::detail::encode_query_param(req.get_param_value("state"))));
    return;
  }
  // Also reached by a known path with a method it does not serve, such as a POST to search.
  error_answer(res, 404, "not found");
}

void TestRegistry::serve_policies(const httplib::Request& req, httplib::Response& res,
                                  const std::vector<std::string>& s) {
  // Names have one or two segments; the longest name that exists wins.
  std::string name;
  // How many leading segments belong to the name; the rest hold the version and the action.
  std::size_t used = 0;
  if (s.size() >= 2 && policies_.contains(s[0] + "/" + s[1])) {
    name = s[0] + "/" + s[1];
    used = 2;
  } else if (!s.empty() && policies_.contains(s[0])) {
    name = s[0];
    used = 1;
  } else if (req.method == "PUT" && s.size() == 3) {
    // A PUT may create a policy, but only under a two-part name: with neither a/b nor a known,
    // {"a", "b", "1.0.0"} means version 1.0.0 of a/b.
    name = s[0] + "/" + s[1];
    used = 2;
  } else {
    return error_answer(res, 404, "policy not found");
  }
  const std::vector<std::string> rest(s.begin() + static_cast<long>(used), s.end());

  if (req.method == "PUT" && rest.size() == 1) {
    if (!account_for(req)) return error_answer(res, 401, "unauthorized");
    const std::vector<std::uint8_t> upload(req.body.begin(), req.body.end());
    auto text = uploaded_policy(upload);
    // Checked before the map lookup below, which creates a missing policy, so a rejected upload
    // leaves no empty policy behind.
    if (!text) return error_answer(res, 400, "bundle without policy.yml");
    Policy& policy = policies_[name];
    if (policy.versions.contains(rest[0])) return error_answer(res, 409, "version exists");
    Version& v = policy.versions[rest[0]];
    // Only the policy text goes into the bundle served for download. The uploaded bytes are kept
    // apart for uploaded().
    v.bundle = signed_bundle(name, rest[0], *text);
    v.dependencies = registry_dependencies(*text);
    v.upload = upload;
    json_answer(res, 201, json{{"name", name}, {"version", rest[0]}});
    return;
  }

  // Cannot throw: the name was found above, or it came from a PUT that has already been answered.
  Policy& policy = policies_.at(name);
  if (req.method == "GET" && rest.empty()) {
    // Needed before max_element, whose result could not be dereferenced for an empty list.
    if (policy.versions.empty()) return error_answer(res, 404, "no versions");
    std::vector<std::string> texts;
    for (const auto& [text, v] : policy.versions) texts.push_back(text);
    std::string newest = *std::max_element(texts.begin(), texts.end(), version_less);
    res.set_content(metadata_json(name, policy, newest), "application/json");
    return;
  }
  // An empty `rest` here means a method other than GET on the policy itself.
  if (rest.empty() || !policy.versions.contains(rest[0])) {
    return error_answer(res, 404, "version not found");
  }
  Version& v = policy.versions.at(rest[0]);
  if (req.method == "GET" && rest.size() == 1) {
    res.set_content(metadata_json(name, policy, rest[0]), "application/json");
    return;
  }
  if (req.method == "GET" && rest.size() == 2 && rest[1] == "download") {
    // A yanked version can still be downloaded; the yank shows only in the metadata.
    res.set_content(std::string(v.bundle.begin(), v.bundle.end()), "application/gzip");
    return;
  }
  if (req.method == "PATCH" && rest.size() == 2 && (rest[1] == "yank" || rest[1] == "unyank")) {
    if (!account_for(req)) return error_answer(res, 401, "unauthorized");
    v.yanked = rest[1] == "yank";
    // Cleared first, so yanking again without a reason drops the old one. A body that is malformed
    // or lacks a reason string is accepted as no reason, and an unyank ignores it.
    v.yank_reason.reset();
    const json body = json::parse(req.body, nullptr, false);
    if (v.yanked && body.is_object() && body.contains("reason") && body["reason"].is_string()) {
      v.yank_reason = body["reason"].get<std::string>();
    }
    json_answer(res, 200, json{{"name", name}, {"version", rest[0]}, {"yanked", v.yanked}});
    return;
  }
  // The version exists, but the method or the part after it matches no route.
  error_answer(res, 405, "method not allowed");
}

}  // namespace tarn::testing

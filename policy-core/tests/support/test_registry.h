#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarn::testing {

// A policy registry with its account web site, served over plain HTTP on 127.0.0.1 for tests
// and for trying the registry commands by hand (tarn-test-registry). Bundles are signed with
// the fixture key (bundle_builder.h). Nothing it serves reaches beyond the loopback interface.
class TestRegistry {
 public:
  struct Account {
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> organization;
  };
  struct RequestRecord {
    std::string method;
    std::string path;  // as sent, before decoding
    std::map<std::string, std::string> headers;
    std::string body;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts serving on an ephemeral port (or `port`); aborts when it cannot.
  explicit TestRegistry(int port = 0);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>, no trailing slash
  int port() const { return port_; }

  // Publishes a policy version: its registry dependencies are read from the policy text, the
  // bundle is signed for `name`@`version`.
  void publish(const std::string& name, const std::string& version, const std::string& policy);
  // Publishes bytes as they are, for hostile bundles; dependencies as given.
  void publish_bundle(const std::string& name, const std::string& version,
                      std::vector<std::uint8_t> bundle,
                      std::map<std::string, std::string> dependencies = {});
  void yank(const std::string& name, const std::string& version, bool yanked = true,
            std::optional<std::string> reason = std::nullopt);
  // The description that the policy's answers and search results carry.
  void describe(const std::string& name, std::string description);

  // An account whose API token is `token`; the login flow hands out codes for `default_login`.
  void add_account(const std::string& token, Account account);
  void set_login_account(const std::string& token);

  // Answers every request to exactly `path` (method and path, e.g. "GET /api/v1/policies/a/b")
  // with `handler` instead of the registry.
  void override_route(const std::string& method_and_path, Handler handler);

  std::vector<RequestRecord> requests() const;
  std::vector<std::uint8_t> uploaded(const std::string& name, const std::string& version) const;

 private:
  struct Version {
    std::vector<std::uint8_t> bundle;
    std::map<std::string, std::string> dependencies;
    bool yanked = false;
    std::optional<std::string> yank_reason;
    std::vector<std::uint8_t> upload;
  };
  struct Policy {
    std::optional<std::string> description;
    std::map<std::string, Version> versions;  // version text -> version
  };

  void route(const httplib::Request& req, httplib::Response& res);
  void serve_policies(const httplib::Request& req, httplib::Response& res,
                      const std::vector<std::string>& segments);
  std::optional<Account> account_for(const httplib::Request& req) const;
  std::string metadata_json(const std::string& name, const Policy& policy,
                            const std::string& version) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::map<std::string, Policy> policies_;
  std::map<std::string, Account> accounts_;   // token -> account
  std::map<std::string, std::string> codes_;  // login code -> token
  std::string login_token_;
  std::map<std::string, Handler> overrides_;
  std::vector<RequestRecord> requests_;
  std::uint64_t next_code_ = 1;
};

}  // namespace tarn::testing

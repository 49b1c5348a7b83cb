/*
 * Exercises the registry client over local HTTP connections. TestRegistry serves published
 * policies or handlers set with override_route and records the requests it gets, while RawServer
 * plays peers that break off or stall. HttpRegistry turns answers into versions and dependencies
 * and rewords failures; the metadata functions and the HTTP client are also called directly, to
 * see errors closer to their source. A route has to be set before the call that uses it. URL
 * building comes last, mostly without a server.
 */
#include "registry_client/http_registry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "registry_client/http_client.h"
#include "registry_client/registry_url.h"
#include "support/raw_server.h"
#include "support/test_registry.h"

namespace tarn::policy {
namespace {

using testing::TestRegistry;

// Joins the versions with spaces, so that one string comparison checks both their order and that
// nothing else got in.
std::string version_list(const std::vector<PolicyVersion>& versions) {
  std::string out;
  for (const auto& v : versions) out += (out.empty() ? "" : " ") + v.to_string();
  return out;
}

// Builds the JSON of a metadata answer by plain joining, without escaping. versions_json must
// therefore be JSON text itself, or deliberately wrong, and latest_extra, which lands inside the
// latest object after download_url, has to begin with a comma.
std::string answer(const std::string& name, const std::string& versions_json,
                   const std::string& latest_extra = "") {
  return R"({"name": ")" + name + R"(", "versions": )" + versions_json +
         R"(, "latest": {"name": ")" + name + R"(", "version": "1.0.0", "download_url": "x")" +
         latest_extra + "}}";
}

TEST(HttpRegistryIntegrationTest, BaseUrlAndHeaders) {
  EXPECT_EQ(HttpRegistry("https://r.example/").base_url(), "https://r.example");
  EXPECT_EQ(HttpRegistry("https://r.example///").base_url(), "https://r.example");
  EXPECT_EQ(HttpRegistry("///").base_url(), "");
  EXPECT_EQ(HttpRegistry().base_url(), TARN_DEFAULT_REGISTRY_URL);

  TestRegistry registry;
  registry.publish("acme/base", "1.0.0", "schema_version: 1\n");
  // The added slash must vanish again, or the recorded paths below would begin with two.
  HttpRegistry http(registry.url() + "/");
  ASSERT_TRUE(http.get_versions("acme/base"));
  ASSERT_TRUE(http.get_dependencies("acme/base", *PolicyVersion::parse("1.0.0")));
  const auto requests = registry.requests();
  // Stops the test before the indexing below if a request is absent.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.headers.at("X-Tarn-Version"), "0.1.0");
  EXPECT_EQ(requests[0].path, "/api/v1/policies/acme/base");
  EXPECT_EQ(requests[1].path, "/api/v1/policies/acme/base/1.0.0");
  EXPECT_EQ(http.fetch("acme/base", *PolicyVersion::parse("1.0.0")).error().to_string(),
            "registry error: HttpRegistry::fetch not implemented (requested acme/base@1.0.0). "
            "Use download_bundle() to fetch policy bundles.");
}

TEST(HttpRegistryIntegrationTest, VersionsNewestFirstWithoutOddEntries) {
  TestRegistry registry;
  // Of the eight entries four are left. "not-a-version", "1.2", "1.0.0+build" and "70000.0.0" add
  // nothing to the list and do not make the call fail. The pre-release 2.0.0-beta.1 sorts below
  // 2.0.0 but above 1.10.0.
  registry.override_route("GET /api/v1/policies/a/b", [](const auto&, httplib::Response& res) {
    res.set_content(answer("a/b", R"(["1.0.0", "2.0.0", "1.10.0", "not-a-version", "1.2",
                                      "1.0.0+build", "2.0.0-beta.1", "70000.0.0"])"),
                    "application/json");
  });
  registry.override_route("GET /api/v1/policies/a/empty", [](const auto&, httplib::Response& res) {
    res.set_content(answer("a/empty", "[]"), "application/json");
  });
  HttpRegistry http(registry.url());
  EXPECT_EQ(version_list(*http.get_versions("a/b")), "2.0.0 2.0.0-beta.1 1.10.0 1.0.0");
  EXPECT_EQ(http.get_versions("a/empty")->size(), 0u);
}

TEST(HttpRegistryIntegrationTest, StatusAndErrorMapping) {
  TestRegistry registry;
  // The registry reports each of these statuses as a policy that was not found, so a caller cannot
  // tell a server failure or a denied login from an unknown name.
  for (int status : {404, 500, 401}) {
    registry.override_route("GET /api/v1/policies/s/" + std::to_string(status),
                            [status](const auto&, httplib::Response& res) {
                              // status is captured by value because the handler stays registered
                              // after this pass of the loop has ended.
                              res.status = status;
                              res.set_content(R"({"error": "gone"})", "application/json");
                            });
    HttpRegistry http(registry.url());
    const std::string name = "s/" + std::to_string(status);
    EXPECT_EQ(http.get_versions(name).error().to_string(), "policy not found: " + name);
    registry.override_route("GET /api/v1/policies/s/" + std::to_string(status) + "/1.0.0",
                            [status](const auto&, httplib::Response& res) { res.status = status; });
    EXPECT_EQ(http.get_dependencies(name, *PolicyVersion::parse("1.0.0")).error().to_string(),
              "policy not found: " + name + "@1.0.0");
  }
  // An error page that is not JSON has no error field to quote, so the message falls back to a
  // fixed text.
  registry.override_route("GET /api/v1/policies/s/html", [](const auto&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<!DOCTYPE html><p>down</p>", "text/html");
  });
  // The route from the loop is still in place. Unlike HttpRegistry, this function passes on the
  // server's own error text.
  EXPECT_EQ(fetch_policy_metadata(registry.url(), "s/404").error(), "Registry error: gone");
  EXPECT_EQ(fetch_policy_metadata(registry.url(), "s/html").error(),
            "Registry error: Unknown error");
  EXPECT_EQ(fetch_version_metadata(registry.url(), "s/html", "1.0.0").error(),
            "Registry error: policy not found");
}

TEST(HttpRegistryIntegrationTest, DependencyAnswers) {
  TestRegistry registry;
  // Four ways to say that there are no dependencies: no key, null, an empty object, and an object
  // whose registry part is empty. Each must give an empty map and not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"none", ""},
      {"null", R"(, "dependencies": null)"},
      {"empty", R"(, "dependencies": {})"},
      {"empty-registry", R"(, "dependencies": {"registry": {}})"},
  };
  HttpRegistry http(registry.url());
  for (const auto& [name, extra] : cases) {
    registry.override_route(
        "GET /api/v1/policies/d/" + name + "/1.0.0",
        [body = answer("d/" + name, "[]", extra)](const auto&, httplib::Response& res) {
          res.set_content(body, "application/json");
        });
    auto deps = http.get_dependencies("d/" + name, *PolicyVersion::parse("1.0.0"));
    ASSERT_TRUE(deps) << name << ": " << deps.error().to_string();
    EXPECT_TRUE(deps->empty()) << name;
  }
  registry.override_route("GET /api/v1/policies/d/some/1.0.0", [](const auto&, auto& res) {
    res.set_content(answer("d/some", "[]", R"(, "dependencies": {"registry": {"a/b": "^1"}})"),
                    "application/json");
  });
  // The requirement comes back as the text that was sent, not resolved to a version.
  EXPECT_EQ(http.get_dependencies("d/some", *PolicyVersion::parse("1.0.0"))->at("a/b"), "^1");
}

// Whatever the network sends, the client answers with an error value.
TEST(HttpRegistryIntegrationTest, HostileAnswers) {
  TestRegistry registry;
  // The bodies fail at different depths: broken syntax, right syntax with wrong types, a repeated
  // key, arrays nested 5000 deep, and a complete answer followed by a stray character.
  const std::pair<std::string, std::string> bodies[] = {
      {"truncated", R"({"name": "h/x", "versions": [)"},
      {"wrong-type", R"({"name": 5, "versions": [], "latest": {}})"},
      {"versions-not-strings", answer("h/x", "[1, 2]")},
      {"latest-null", R"({"name": "h/x", "versions": [], "latest": null})"},
      {"duplicate", R"({"name": "h/x", "name": "h/y", "versions": [], "latest": {}})"},
      {"not-json", "\x01\x02garbage"},
      {"deep", std::string(5000, '[') + std::string(5000, ']')},
      {"trailing", answer("h/x", "[]") + " x"},
  };
  HttpRegistry http(registry.url());
  for (const auto& [name, body] : bodies) {
    registry.override_route(
        "GET /api/v1/policies/h/" + name,
        [body](const auto&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto result = http.get_versions("h/" + name);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(
        result.error().to_string().starts_with("registry error: Failed to parse metadata: "))
        << name << ": " << result.error().to_string();
    // The parser's position must survive the rewording, whichever body failed.
    EXPECT_NE(result.error().to_string().find(" at line "), std::string::npos) << name;
  }
  registry.override_route("GET /api/v1/policies/h/huge", [](const auto&, httplib::Response& res) {
    // One byte over the limit of 16777216. The spaces would not parse either, but the message says
    // "fetch" and not "parse", so the size is refused before the body reaches the parser.
    res.set_content(std::string(HttpClientBuilder::kDefaultMaxBodyBytes + 1, ' '), "text/plain");
  });
  EXPECT_EQ(
      http.get_versions("h/huge").error().to_string(),
      "registry error: Failed to fetch metadata: response body is larger than 16777216 bytes");
}

TEST(HttpRegistryIntegrationTest, DroppedAndStalledConnections) {
  testing::RawServer dropped;
  auto result = HttpRegistry(dropped.url()).get_versions("a/b");
  ASSERT_FALSE(result);
  // Only the prefix is compared, because the rest of the text comes from the transport.
  EXPECT_TRUE(result.error().to_string().starts_with("registry error: Failed to fetch metadata: "))
      << result.error().to_string();

  // Promises 100 bytes of body and sends one, so the client is left waiting in the middle of an
  // answer whose status already says success.
  testing::RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{",
                             std::chrono::milliseconds(1000));
  auto client = http_client_builder().timeout(std::chrono::milliseconds(300)).build();
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto response = client->get(stalled.url() + "/x");
  ASSERT_FALSE(response);
  // The client gives up after 300 ms; the bound of 1500 ms leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The first letter is left out so that both "Timeout" and "timeout" match.
  EXPECT_NE(response.error().find("imeout"), std::string::npos) << response.error();
}

// A token given with a request follows a redirect only while the origin stays the same. Each route
// answers with one kind of redirect, and the headers recorded at the landing page show whether the
// token went along.
TEST(HttpRegistryIntegrationTest, BearerTokenStaysWithItsOrigin) {
  TestRegistry origin;
  TestRegistry elsewhere;
  origin.override_route("GET /same",
                        [](const auto&, httplib::Response& res) { res.set_redirect("/landing"); });
  origin.override_route("GET /landing", [](const auto&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  // elsewhere is captured by reference, so it has to stay alive as long as requests are sent to
  // this route.
  origin.override_route("GET /away", [&](const auto&, httplib::Response& res) {
    res.set_redirect(elsewhere.url() + "/landing");
  });
  // Leads back to the same server and port under the name localhost. The token must still be
  // dropped, so the origin is judged by the host as written in the URL and not by the machine it
  // reaches.
  origin.override_route("GET /away-by-name", [&](const auto&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(origin.port()) + "/landing");
  });
  origin.override_route("GET /loop",
                        [](const auto&, httplib::Response& res) { res.set_redirect("/loop"); });
  origin.override_route("GET /file", [](const auto&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  elsewhere.override_route("GET /landing", [](const auto&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });

  auto client = *http_client();
  // Sends the token with the first request; what happens to it on later hops is up to the client.
  auto send = [&](const std::string& path) {
    HttpRequest request;
    request.url = origin.url() + path;
    request.bearer_token = "secret-token";
    return client.send(request);
  };
  // The last recorded request is the landing page, as the redirecting one came before it. The
  // server must have had a request already, since back() needs a non-empty list. The list is held
  // in a local so that the iterator stays valid.
  auto authorization_of_last = [](const TestRegistry& server) {
    const auto requests = server.requests();
    auto it = requests.back().headers.find("Authorization");
    return it == requests.back().headers.end() ? std::string("(none)") : it->second;
  };

  ASSERT_EQ(send("/same")->status, 200);
  EXPECT_EQ(authorization_of_last(origin), "Bearer secret-token");
  ASSERT_EQ(send("/away")->status, 200);
  EXPECT_EQ(authorization_of_last(elsewhere), "(none)");
  // Checked on origin and not on elsewhere, because the redirect by name ends at the same server.
  ASSERT_EQ(send("/away-by-name")->status, 200);
  EXPECT_EQ(authorization_of_last(origin), "(none)");
  // The route points to itself, so only the client's own count can end the chain.
  EXPECT_EQ(send("/loop").error(), "too many redirects (more than 10)");
  EXPECT_EQ(send("/file").error(), "redirect to a URL that is not http or https refused");
}

TEST(RegistryUrls, NamesAreCheckedAndEncoded) {
  EXPECT_EQ(*policy_url("https://r", "acme/base"), "https://r/api/v1/policies/acme/base");
  EXPECT_EQ(*policy_url("https://r", "acme/base", "1.2.0-rc.1"),
            "https://r/api/v1/policies/acme/base/1.2.0-rc.1");
  // Capitals, digits, underscore, dot and hyphen pass unchanged. A name without a slash, as in the
  // next case, is accepted too.
  EXPECT_EQ(*bundle_download_url("https://r", "Acme_1/b.c-d", "1.0.0"),
            "https://r/api/v1/policies/Acme_1/b.c-d/1.0.0/download");
  EXPECT_EQ(*policy_url("https://r", "solo"), "https://r/api/v1/policies/solo");
  // The slashes are counted before the segments are looked at: 'a/../../x' and 'a//b' are refused
  // for their second slash, not for '..' or the empty segment. A control character is named by its
  // byte value and the name is left out of the message, which keeps a line break out of the error
  // text.
  const std::pair<std::string, std::string> refused[] = {
      {"a/../../x", "invalid policy name 'a/../../x': more than one '/'"},
      {"../x", "invalid policy name '../x': segment '..' is not allowed"},
      {"a/.", "invalid policy name 'a/.': segment '.' is not allowed"},
      {"a/b?x=1", "invalid policy name 'a/b?x=1': character '?' is not allowed"},
      {"a/b#f", "invalid policy name 'a/b#f': character '#' is not allowed"},
      {"a//b", "invalid policy name 'a//b': more than one '/'"},
      {"/b", "invalid policy name '/b': empty segment"},
      {"", "invalid policy name '': empty segment"},
      {"a/b%2F", "invalid policy name 'a/b%2F': character '%' is not allowed"},
      {"a/b c", "invalid policy name 'a/b c': character ' ' is not allowed"},
      {"a/\n", "invalid policy name: byte 0x0a is not allowed"},
  };
  for (const auto& [name, error] : refused) {
    EXPECT_EQ(policy_url("https://r", name).error(), error) << name;
  }
  // A version follows the same segment rules as a name, and because it is a single segment even
  // one slash is refused.
  EXPECT_EQ(policy_url("https://r", "a/b", "..").error(),
            "invalid version '..': segment '..' is not allowed");
  EXPECT_EQ(policy_url("https://r", "a/b", "1.0.0/x").error(),
            "invalid version '1.0.0/x': character '/' is not allowed");
  // Encoding works on UTF-8 bytes: é is the two bytes C3 A9 and becomes two escapes. The tilde
  // stays as it is.
  EXPECT_EQ(percent_encode("a b/~é"), "a%20b%2F~%C3%A9");

  TestRegistry registry;
  EXPECT_EQ(HttpRegistry(registry.url()).get_versions("a/../../x").error().to_string(),
            "registry error: invalid policy name 'a/../../x': more than one '/'");
  // No request may have gone out: the name is checked while the URL is built, before any
  // connection.
  EXPECT_TRUE(registry.requests().empty());
}

}  // namespace
}  // namespace tarn::policy

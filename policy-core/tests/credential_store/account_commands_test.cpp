/*
 * Exercises the account commands: credentials are turned into JSON and kept in a secret store,
 * auth_status and auth_logout report on them, and auth_login obtains them through a browser. For
 * the login tests the opener starts a thread that plays the browser while auth_login waits for the
 * callback, and the login helper joins that thread before results are read. A derived fixture
 * replaces the thread's HTTP client with a raw socket, so that it can send malformed callbacks or
 * nothing at all. Failures set on the store or on a registry route stay in force until they are
 * reset or replaced.
 */
#include "credential_store/account_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "registry_client/http_client.h"
#include "secrets/MemorySecretStore.h"
#include "support/test_registry.h"

namespace tarn::policy {
namespace {

using platform::MemorySecretStore;
using testing::TestRegistry;

// The order is email, organization, token, username. The registry's account record further down
// puts the username before the organization, so the two lists can't be copied from one another.
const Credentials kFull{"dev@example.test", "Acme", "tok-123", "dev"};

TEST(Credentials, JsonForm) {
  EXPECT_EQ(
      *credentials_to_json(kFull),
      R"({"email":"dev@example.test","organization":"Acme","auth_token":"tok-123","username":"dev"})");
  // Unset fields are left out of the JSON rather than written as null. Reading accepts both forms,
  // and ignores unknown keys such as "extra".
  EXPECT_EQ(*credentials_to_json(Credentials{"a@b", std::nullopt, "t", std::nullopt}),
            R"({"email":"a@b","auth_token":"t"})");
  EXPECT_EQ(*credentials_from_json(R"({"email":"a@b","organization":null,"extra":[1]})"),
            (Credentials{"a@b", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(credentials_from_json(R"({"organization":"x"})")
                  .error()
                  .starts_with("missing field `email`"));
  // A repeated key is an error here, whereas in a callback query the last value wins.
  EXPECT_FALSE(credentials_from_json(R"({"email":"a","email":"b"})"));
  EXPECT_FALSE(credentials_from_json(R"({"email":7})"));
  EXPECT_FALSE(credentials_from_json("not json"));
}

// To load_credentials an empty store, a failed lookup, text that is not JSON and an entry without
// an email are the same thing: no credentials. Saving, by contrast, passes on the reason for a
// failure.
TEST(Credentials, StoredInTheSecretStore) {
  MemorySecretStore store;
  EXPECT_FALSE(load_credentials(store));
  ASSERT_TRUE(save_credentials(store, kFull));
  EXPECT_EQ(load_credentials(store), kFull);
  ASSERT_TRUE(save_credentials(store, Credentials{"only@mail", {}, {}, {}}));
  EXPECT_EQ(load_credentials(store)->email, "only@mail");
  // Reads the raw entry to pin the two names it is filed under; with other names, logins already
  // stored would no longer be found. The outer dereference is for the lookup, the inner one for
  // the entry.
  EXPECT_EQ(**store.find("xyz.quorlin.tarn", "credentials"), R"({"email":"only@mail"})");
  for (const char* bad : {"not json", R"({"username":"x"})"}) {
    ASSERT_TRUE(store.store("xyz.quorlin.tarn", "credentials", bad));
    EXPECT_FALSE(load_credentials(store)) << bad;
  }
  store.failStores("keyring locked");
  EXPECT_EQ(save_credentials(store, kFull).error(),
            "Failed to save credentials in the secret store (memory): keyring locked");
  store.failFinds("denied");
  EXPECT_FALSE(load_credentials(store));
  // Lookups work again from here. The first deletion removes the bad entry the loop left behind,
  // the second meets an empty store.
  store.failFinds(std::nullopt);
  EXPECT_TRUE(delete_credentials(store));
  EXPECT_TRUE(delete_credentials(store));  // nothing there is fine
}

struct CommandRun {
  int status;
  std::string err;
};

// The environment borrows the store and the stream by pointer, so both must outlive the command. A
// new stream per call keeps the text of one run out of the next.
CommandRun status_of(MemorySecretStore& store) {
  std::ostringstream err;
  AccountEnvironment env;
  env.store = &store;
  env.err = &err;
  // Braces evaluate their elements from left to right, so the command has written its text before
  // err.str() copies it. Swapping the fields of CommandRun would break this.
  return {auth_status(env), err.str()};
}

CommandRun logout_of(MemorySecretStore& store) {
  std::ostringstream err;
  AccountEnvironment env;
  env.store = &store;
  env.err = &err;
  return {auth_logout(env), err.str()};
}

TEST(AccountCommands, StatusAndLogout) {
  MemorySecretStore store;
  EXPECT_EQ(status_of(store).err, "Not logged in\nRun `tarn auth login` to authenticate\n");
  ASSERT_TRUE(save_credentials(store, Credentials{"a@b", {}, "t", {}}));
  EXPECT_EQ(status_of(store).err, "Account: a@b\n");
  ASSERT_TRUE(save_credentials(store, kFull));
  const CommandRun full = status_of(store);
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.err, "Account: dev@example.test\nUsername: dev\nOrganization: Acme\n");
  // The status text must not reveal the token, even though the store holds it.
  EXPECT_EQ(full.err.find("tok-123"), std::string::npos);

  const CommandRun first = logout_of(store);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "Logged out\n");
  const CommandRun second = logout_of(store);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "Not logged in\n");

  // A deletion that fails is reported, not passed off as a logout.
  ASSERT_TRUE(save_credentials(store, kFull));
  store.failRemovals("keyring locked");
  const CommandRun failed = logout_of(store);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "Error: Failed to delete credentials from the secret store (memory): keyring locked\n");
  store.failRemovals(std::nullopt);
  // The failed removal left the entry in place, so the user is still logged in and can try again.
  EXPECT_TRUE(load_credentials(store));
}

TEST(AccountCommands, CallbackRequestLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // Parameters may come in either order and on any path. "%20" and "+" both become a space, and
  // broken escapes such as "%zz" stay as they are, but "%ff" decodes to a byte that is not UTF-8
  // and rejects the line. A bare "code" counts as an empty value, while a missing code or state
  // gives nullopt.
  const std::vector<Case> cases = {
      {"GET /?code=abc&state=s1 HTTP/1.1\r\n", std::pair{"abc", "s1"}},
      {"GET /callback?state=s1&code=abc HTTP/1.1\r\n", std::pair{"abc", "s1"}},
      {"GET /x?code=a%20b+c&state= HTTP/1.1", std::pair{"a b+c", ""}},
      {"GET /x?code=1&code=2&state=s&other HTTP/1.1", std::pair{"2", "s"}},
      {"GET /x?code=%zz%4&state=s", std::pair{"%zz%4", "s"}},
      {"GET /x?code&state=s", std::pair{"", "s"}},
      {"GET /x?code=%ff&state=s HTTP/1.1", std::nullopt},
      {"GET /x HTTP/1.1", std::nullopt},
      {"GET /x?code=a HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_callback_request_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line;
    if (parsed) {
      EXPECT_EQ(parsed->code, c.expected->first) << c.line;
      EXPECT_EQ(parsed->state, c.expected->second) << c.line;
    }
  }
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x0f;
  bytes[31] = 0xa0;
  // Two lowercase digits per byte with leading zeros kept: 0x0f gives "0f", thirty zero bytes give
  // 60 zeros and 0xa0 gives "a0", 64 characters in all.
  EXPECT_EQ(hex_encode(bytes), "0f" + std::string(60, '0') + "a0");
}

TEST(AccountCommands, SendResponse) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  send_response(fds[0], "400 Bad Request", "Invalid callback request");
  // The content type follows from the body: one that starts with the HTML doctype is sent as
  // text/html, the message above as text/plain. The length here is 15 for the doctype plus 1, so
  // 16.
  send_response(fds[0], "200 OK", "<!DOCTYPE html>x");
  ::close(fds[0]);
  std::string got;
  char buffer[512];
  // read returns 0 once the writing end is closed, so that close has to come before this loop or
  // it would wait forever.
  for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(fds[1]);
  EXPECT_EQ(got,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
            "Connection: close\r\n\r\nInvalid callback request"
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n<!DOCTYPE html>x");
}

// The browser, played by a thread: it follows the login page's redirect to the callback, as a
// browser would, after the opener has returned.
class AccountLoginIntegrationTest : public ::testing::Test {
 protected:
  AccountLoginIntegrationTest() {
    registry.add_account("tok-123", {"dev@example.test", "dev", "Acme"});
    env.store = &store;
    env.err = &err;
    env.callback_timeout = std::chrono::seconds(10);
    env.open_browser = [this](const std::string& url) {
      opened.push_back(url);
      // The fetch needs its own thread: the login page redirects to a listener that auth_login
      // serves after the opener has returned, so fetching here directly would block both sides.
      browser = std::thread([this, url] { visit(url); });
      return 0;
    };
  }
  ~AccountLoginIntegrationTest() override {
    // Destroying a std::thread that is still joinable ends the process.
    if (browser.joinable()) browser.join();
  }

  // Virtual so that a derived fixture can play a different browser. It runs on the browser thread,
  // so what it writes may be read once login() has joined.
  virtual void visit(const std::string& url) {
    auto client = http_client_builder().timeout(std::chrono::seconds(10)).build();
    auto page = client->get(url);
    if (page) browser_page = page->body;
  }

  // An empty site stands for the test registry. The join lets the next login assign a new thread,
  // and ends visit() before the fields of a derived fixture are destroyed.
  int login(bool force = false, std::string site = "") {
    if (site.empty()) site = registry.url();
    const int status = auth_login(force, site, env);
    if (browser.joinable()) browser.join();
    return status;
  }

  TestRegistry registry;
  MemorySecretStore store;
  std::ostringstream err;
  AccountEnvironment env;
  std::vector<std::string> opened;
  std::thread browser;
  std::string browser_page;
};

TEST_F(AccountLoginIntegrationTest, LogsInThroughTheBrowser) {
  ASSERT_EQ(login(), 0) << err.str();
  EXPECT_EQ(load_credentials(store), (Credentials{"dev@example.test", "Acme", "tok-123", "dev"}));
  EXPECT_EQ(err.str(),
            "Opening browser to log in to Tarn...\nWaiting for authentication...\nFetching API "
            "token...\nLogged in\n\nAccount: dev@example.test\nUsername: dev\nOrganization: "
            "Acme\n");
  EXPECT_TRUE(browser_page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(browser_page.find("close this tab"), std::string::npos);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(registry.url() + "/auth/login?port="));
  // Skips the 7 characters of "&state=" and takes the rest of the URL. The size of 64 therefore
  // also shows that state is the last parameter, as 32 bytes in hex.
  const std::string state = opened[0].substr(opened[0].find("&state=") + 7);
  EXPECT_EQ(state.size(), 64u);
  const auto token_request = registry.requests().back();
  EXPECT_EQ(token_request.path, "/api/v1/auth/token");
  EXPECT_EQ(token_request.headers.at("X-Tarn-Version"), "0.1.0");
  EXPECT_EQ(token_request.headers.at("Content-Type"), "application/json");

  // Logged in: no browser without force; with force the flow runs again.
  std::ostringstream second;
  // Redirects later output to a new stream, so the text can be compared without that of the first
  // login.
  env.err = &second;
  EXPECT_EQ(login(), 0);
  EXPECT_EQ(second.str(),
            "Already logged in as dev@example.test\nUse --force to re-authenticate\n");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(login(true), 0);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(AccountLoginIntegrationTest, SiteWithATrailingSlash) {
  // Records the URL without visiting it. No callback will come, hence the short timeout below and
  // the expected status of 1.
  env.open_browser = [this](const std::string& url) {
    opened.push_back(url);
    return 0;
  };
  env.callback_timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(login(false, registry.url() + "/"), 1);
  // The site is used exactly as given, so its slash and the one that starts the path both appear.
  EXPECT_TRUE(opened.at(0).starts_with(registry.url() + "//auth/login?port=")) << opened.at(0);
}

TEST_F(AccountLoginIntegrationTest, OpenerFailure) {
  // A nonzero result from the opener ends the login before it waits for a callback. No thread is
  // started, so there is nothing to join.
  env.open_browser = [](const std::string&) { return 3; };
  EXPECT_EQ(login(), 1);
  EXPECT_EQ(err.str(),
            "Opening browser to log in to Tarn...\nCould not open browser. Please try again.\n");
}

TEST_F(AccountLoginIntegrationTest, TokenExchangeFailures) {
  registry.override_route("POST /api/v1/auth/token", [](const auto&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  EXPECT_EQ(login(), 1);
  EXPECT_TRUE(
      err.str().ends_with("Error: Token exchange failed (500 Internal Server Error): boom\n"))
      << err.str();
  EXPECT_FALSE(load_credentials(store));

  err.str("");
  registry.override_route("POST /api/v1/auth/token", [](const auto&, httplib::Response& res) {
    // The reply carries a token but no email. The error may name the missing field but must not
    // quote the reply, which would print the token.
    res.set_content(R"({"auth_token": "secret-token"})", "application/json");
  });
  EXPECT_EQ(login(), 1);
  EXPECT_NE(err.str().find("Error: Invalid token response: missing field `email`"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("secret-token"), std::string::npos);

  err.str("");
  registry.override_route("POST /api/v1/auth/token", [](const auto&, httplib::Response& res) {
    res.set_content(R"({"email": "x@y", "auth_token": "t", "extra": 1})", "application/json");
  });
  store.failStores("keyring locked");
  EXPECT_EQ(login(), 1);
  EXPECT_TRUE(err.str().ends_with(
      "Error: Failed to save credentials in the secret store (memory): keyring locked\n"));
  store.failStores(std::nullopt);
  // Works without force because the failed attempts saved nothing; otherwise the command would
  // stop at "Already logged in". The last route override still answers, which is why the account
  // is x@y.
  EXPECT_EQ(login(), 0);
  EXPECT_EQ(load_credentials(store), (Credentials{"x@y", std::nullopt, "t", std::nullopt}));
}

// What connects to the listener first decides the login.
class CallbackIntegrationTest : public AccountLoginIntegrationTest {
 protected:
  void visit(const std::string& url) override {
    // Takes the text between "port=" and the first '&': for "?port=5000&state=ab" that is "5000".
    // It relies on port being the first parameter.
    const std::string port =
        url.substr(url.find("port=") + 5, url.find('&') - url.find("port=") - 5);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string state = url.substr(url.find("state=") + 6);
      std::string line = request;
      // Puts in the state of this login, which is not known when the table is written; 7 is the
      // length of "{state}".
      if (auto at = line.find("{state}"); at != std::string::npos) line.replace(at, 7, state);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would kill the test program.
      if (!line.empty()) (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (!hold_open) {
        ::shutdown(fd, SHUT_WR);  // all sent; an empty request is a connection closed at once
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
      } else {
        // Longer than the 300 ms read timeout set by the test that uses it, so the login has to
        // give up while the connection is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      }
    }
    ::close(fd);
  }

  std::string request;
  // When true, the sending side is not shut down and no answer is read, so the listener sees a
  // connected but silent client.
  bool hold_open = false;
  std::string answer;
};

TEST_F(CallbackIntegrationTest, Refusals) {
  struct Case {
    std::string request;
    std::string last_line;
    std::string answer_start;
  };
  // An escaped "%ff" is read and then rejected with a 400, while raw bytes that are not UTF-8
  // already fail the read. A wrong state still gets a 200 page, but the login fails. The empty
  // answer_start of the last row matches whatever came back, since each string starts with "".
  const std::vector<Case> cases = {
      {"GET /callback HTTP/1.1\r\n\r\n", "Error: Invalid callback from browser",
       "HTTP/1.1 400 Bad Request"},
      {"GET /callback?state={state} HTTP/1.1\r\n\r\n", "Error: Invalid callback from browser",
       "HTTP/1.1 400 Bad Request"},
      {"GET /callback?code=x&state=%ff HTTP/1.1\r\n\r\n", "Error: Invalid callback from browser",
       "HTTP/1.1 400 Bad Request"},
      {"GET /callback?code=x&state=wrong HTTP/1.1\r\n\r\n", "Error: State parameter mismatch",
       "HTTP/1.1 200 OK"},
      {"", "Error: Invalid callback from browser", "HTTP/1.1 400 Bad Request"},
      {"GET /?code=x&state=\xff\xfe HTTP/1.1\r\n", "Error: Failed to read callback request", ""},
  };
  for (const Case& c : cases) {
    err.str("");
    answer.clear();
    request = c.request;
    EXPECT_EQ(login(), 1) << c.request;
    EXPECT_TRUE(err.str().ends_with(c.last_line + "\n")) << c.request << ": " << err.str();
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.request << ": " << answer;
  }
  EXPECT_FALSE(load_credentials(store));
  // None of the refused callbacks may lead to a code being exchanged for a token.
  for (const auto& r : registry.requests()) EXPECT_NE(r.path, "/api/v1/auth/token");
}

TEST_F(CallbackIntegrationTest, SilentConnectionsAndNoConnectionAtAll) {
  env.read_timeout = std::chrono::milliseconds(300);
  hold_open = true;
  request = "";
  EXPECT_EQ(login(), 1);
  EXPECT_TRUE(err.str().ends_with("Error: Failed to read callback request\n")) << err.str();

  err.str("");
  env.callback_timeout = std::chrono::milliseconds(1000);
  // From here on nobody connects, so the callback timeout ends the wait instead of the read
  // timeout.
  env.open_browser = [](const std::string&) { return 0; };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(login(), 1);
  // Allows 500 ms on top of the 1000 ms timeout, so a wait that ran for two full periods would
  // fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(err.str().ends_with(
      "Error: Authentication timed out after 1 seconds\nRun `tarn auth login` to try again\n"))
      << err.str();
}

}  // namespace
}  // namespace tarn::policy

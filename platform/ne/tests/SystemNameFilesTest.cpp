/*
 * Checks the readers of the system's name files: hosts entries, name server lines, a file that is
 * read again only after a change, and the list of servers put together from several files. The two
 * parsers are given text directly, while the other tests write real files into a temporary
 * directory. Addresses come out in one canonical form, and lines that cannot be used are skipped
 * without spoiling the rest.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "XPCTestSupport.h"
#include "ne/NameServers.h"
#include "ne/SystemNameFiles.h"

namespace tarn::platform::ne {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(SystemNameFiles, HostsEntries) {
  // Only the first name of an address counts, on one line or over several, so
  // second-name-for-the-same-address and ip6-loopback are left out. Names are lowered and lose
  // their final dot. The last three lines fail in turn for a bad address, a missing name and a bad
  // name.
  const char* text =
      "# a comment\n"
      "127.0.0.1\tlocalhost\n"
      "127.0.0.1 second-name-for-the-same-address\n"
      "::1 ip6-localhost ip6-loopback\n"
      "192.0.2.10   Build.Example.TEST.  # trailing comment\n"
      "2001:DB8::0:1 v6.test\n"
      "not-an-address name.test\n"
      "192.0.2.11\n"
      "192.0.2.12 bad/name\n";
  EXPECT_EQ(readHostsEntries(text), (Entries{{"127.0.0.1", "localhost"},
                                             {"::1", "ip6-localhost"},
                                             {"192.0.2.10", "build.example.test"},
                                             {"2001:db8::1", "v6.test"}}));
  EXPECT_TRUE(readHostsEntries("").empty());
}

TEST(SystemNameFiles, Nameservers) {
  // The %eth0 scope is cut off, leaving the bare address, and blanks around a line do not matter.
  // The bogus address, the comment and the other keywords add nothing.
  const char* text =
      "search example.test\n"
      "nameserver 10.255.255.53\n"
      "nameserver fe80::1%eth0\n"
      "  nameserver   2001:db8::53  \n"
      "nameserver bogus\n"
      "# nameserver 192.0.2.99\n"
      "options ndots:1\n";
  EXPECT_EQ(readNameservers(text),
            (std::vector<std::string>{"10.255.255.53", "fe80::1", "2001:db8::53"}));
}

TEST(SystemNameFiles, AWatchedFileIsReadAgainWhenItChanges) {
  platform::testing::RuntimeDirectory dir;
  const std::string path = dir.path() + "/hosts";
  WatchedFile file(path);
  // The time is passed in, so adding kLookInterval stands for waiting.
  auto t = WatchedFile::Clock::now();
  EXPECT_EQ(file.changedText(t), "") << "a missing file reads as empty once";
  t += WatchedFile::kLookInterval;
  EXPECT_EQ(file.changedText(t), std::nullopt);

  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next look.
  std::ofstream(path) << "127.0.0.1 one\n";
  EXPECT_EQ(file.changedText(t + std::chrono::milliseconds(10)), std::nullopt)
      << "looked at no more than once a second";
  t += WatchedFile::kLookInterval;
  EXPECT_EQ(file.changedText(t), "127.0.0.1 one\n");
  t += WatchedFile::kLookInterval;
  EXPECT_EQ(file.changedText(t), std::nullopt);

  // The text grows from 14 to 18 bytes, so the two can be told apart even if both writes got the
  // same timestamp.
  std::ofstream(path) << "127.0.0.1 one two\n";  // another size
  t += WatchedFile::kLookInterval;
  EXPECT_EQ(file.changedText(t), "127.0.0.1 one two\n");
}

// The configured name servers: the resolver configuration's and what a local resolver forwards
// to; with none configured, the local host's.
TEST(SystemNameFiles, NameServersAreTheConfiguredAndTheForwardedOnes) {
  platform::testing::RuntimeDirectory dir;
  const std::string resolv = dir.path() + "/resolv.conf";
  const std::string upstreams = dir.path() + "/upstreams.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.53\noptions edns0\n";
  std::ofstream(upstreams) << "nameserver 192.0.2.53\nnameserver 2001:db8::53\n";
  NameServers servers({resolv, upstreams});
  EXPECT_EQ(servers.current(),
            (std::vector<std::string>{"127.0.0.53", "192.0.2.53", "2001:db8::53"}));
  struct Case {
    const char* address;
    bool server;
  };
  const Case cases[] = {
      {"127.0.0.53", true}, {"192.0.2.53", true}, {"2001:DB8:0::53", true},  {"192.0.2.54", false},
      {"127.0.0.1", false}, {"", false},          {"not-an-address", false}, {"192.0.2.53x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(servers.contains(c.address), c.server) << c.address;

  NameServers none({dir.path() + "/missing", dir.path() + "/missing-too"});
  EXPECT_EQ(none.current(), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace tarn::platform::ne

// The machine's DNS answers through a real packet socket: a responder on a loopback address
// answers real queries, and only answers from the configured name servers name addresses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "DnsTestSupport.h"
#include "XPCTestSupport.h"
#include "ne/HostNames.h"

namespace tarn::platform::ne {
namespace {

using testing::DnsResponder;
using testing::resolveThrough;
using testing::uniqueLoopbackAddress;

class DnsAnswerCaptureRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a packet socket and port 53 need root";
    resolvConf_ = dir_.path() + "/resolv.conf";
    hosts_ = dir_.path() + "/hosts";
    std::ofstream(resolvConf_) << "nameserver " << trusted_.address() << "\n";
    std::ofstream(hosts_) << "192.0.2.80 fixed.example.test\n";
    if (!trusted_.ready() || !untrusted_.ready()) {
      GTEST_SKIP() << "no DNS responder on the loopback interface: " << trusted_.error();
    }
  }

  platform::testing::RuntimeDirectory dir_;
  DnsResponder trusted_{uniqueLoopbackAddress(1)};
  DnsResponder untrusted_{uniqueLoopbackAddress(2)};
  std::string resolvConf_;
  std::string hosts_;
  Logger log_{"xyz.quorlin.tarn.network-extension", "test"};
};

TEST_F(DnsAnswerCaptureRootTest, AnswersOfTheConfiguredServersNameTheirAddresses) {
  HostNames names({resolvConf_, hosts_}, log_);
  names.start();
  trusted_.answer("api.example.test", "192.0.2.77", 300);
  untrusted_.answer("api.example.test", "192.0.2.99", 300);
  untrusted_.answer("evil.example.test", "192.0.2.98", 300);

  ASSERT_EQ(resolveThrough(trusted_.address(), "api.example.test"), "192.0.2.77");
  // No waiting: the answer is taken in before the name is looked up.
  EXPECT_EQ(names.nameFor("192.0.2.77"), "api.example.test");

  ASSERT_EQ(resolveThrough(untrusted_.address(), "api.example.test"), "192.0.2.99");
  ASSERT_EQ(resolveThrough(untrusted_.address(), "evil.example.test"), "192.0.2.98");
  EXPECT_EQ(names.nameFor("192.0.2.99"), std::nullopt);
  EXPECT_EQ(names.nameFor("192.0.2.98"), std::nullopt);

  EXPECT_EQ(names.nameFor("192.0.2.80"), "fixed.example.test");
  // Only an answer is a sign that someone asked for the name.
  EXPECT_TRUE(names.find("192.0.2.77")->answered);
  EXPECT_FALSE(names.find("192.0.2.80")->answered);
  names.stop();
}

TEST_F(DnsAnswerCaptureRootTest, ZeroLifetimeAnswersStillNameTheConnectThatFollows) {
  HostNames names({resolvConf_, hosts_}, log_);
  names.start();
  trusted_.answer("short.example.test", "192.0.2.78", 0);
  ASSERT_EQ(resolveThrough(trusted_.address(), "short.example.test"), "192.0.2.78");
  EXPECT_EQ(names.nameFor("192.0.2.78"), "short.example.test");
  names.stop();
}

}  // namespace
}  // namespace tarn::platform::ne

/*
 * Pins down how blocked operations become override rules. One route starts from the strings a
 * notification carries, where a network target must first be split into host and port; the other
 * starts from a typed denial and the action decided for it. Both can fail, since a signal denial
 * has no rule to become, and the notification route then gives a message.
 */
#include "OverrideRules.h"

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

// A tail after the last colon counts as a port if it is a decimal number up to 65535, so
// 2001:db8::1:443 gives port 443, and brackets around a host are dropped. With any other tail the
// port is empty: example.com:65536 still loses its tail, whereas fe80::1:ffff stays whole, as it
// is an address without a port.
TEST(OverrideRulesTest, NetworkTargetsSplitAtTheLastColon) {
  struct Case {
    std::string target;
    HostAndPort expected;
  } cases[] = {
      {"example.com:443", {"example.com", 443}},
      {"2001:db8::1:443", {"2001:db8::1", 443}},
      {"[::1]:8080", {"::1", 8080}},
      {"example.com:65535", {"example.com", 65535}},
      {"example.com:65536", {"example.com", std::nullopt}},
      {"example.com:https", {"example.com", std::nullopt}},
      {"example.com:", {"example.com", std::nullopt}},
      {"example.com:-1", {"example.com", std::nullopt}},
      {"example.com", {"example.com", std::nullopt}},
      {"fe80::1:ffff", {"fe80::1:ffff", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitNetworkTarget(c.target), c.expected) << c.target;
}

TEST(OverrideRulesTest, NotificationDetailsBecomeAllowRules) {
  auto file = allowRuleFromNotification("file", "/etc/hosts", "read", {});
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<FilesystemRule>(*file),
            (FilesystemRule{"/etc/hosts", PolicyAction::allow, FileOperation::read}));
  // A missing, differently cased or unknown operation does not fail; it gives a rule with no
  // operation set.
  for (auto op : {std::optional<std::string>(), std::optional<std::string>("READ"),
                  std::optional<std::string>("chmod")}) {
    auto any = allowRuleFromNotification("file", "/x", op, {});
    EXPECT_FALSE(std::get<FilesystemRule>(*any).operation.has_value());
  }

  auto net = allowRuleFromNotification("network", "api.example.com:443", std::nullopt, {});
  const auto& rule = std::get<NetworkRule>(*net);
  EXPECT_EQ(rule.host, "api.example.com");
  EXPECT_EQ(rule.ports, std::vector<std::uint16_t>{443});
  EXPECT_FALSE(rule.maxInboundBytes || rule.maxOutboundBytes || rule.paths);
  // 99999 does not fit a port, so the rule names the host and leaves the ports unset.
  auto noPort = allowRuleFromNotification("network", "api.example.com:99999", std::nullopt, {});
  EXPECT_FALSE(std::get<NetworkRule>(*noPort).ports.has_value());

  auto exec = allowRuleFromNotification("exec", "/usr/bin/git", std::nullopt, {});
  EXPECT_EQ(std::get<ExecRule>(*exec), ExecRule::fromArgs("/usr/bin/git", {}, PolicyAction::allow));
  auto io = allowRuleFromNotification("iodevice", "AppleUSBHost", std::nullopt, {});
  EXPECT_EQ(std::get<IoDeviceRule>(*io).deviceClass, "AppleUSBHost");

  auto signal = allowRuleFromNotification("signal", "SIGKILL->pid(1)", std::nullopt, {});
  ASSERT_FALSE(signal);
  EXPECT_EQ(signal.error().message, "Signal denial override not supported (use exec rules)");
  auto unknown = allowRuleFromNotification("mount", "/x", std::nullopt, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown denial type for override: mount");
}

TEST(OverrideRulesTest, PromptDenialsBecomeRulesWithTheDecidedAction) {
  auto file = ruleForDenial(FileDenial{"/a", "write", std::nullopt}, PolicyAction::deny);
  EXPECT_EQ(std::get<FilesystemRule>(*file),
            (FilesystemRule{"/a", PolicyAction::deny, FileOperation::write}));
  // The typed denial holds host and port separately, so an IPv6 address needs no splitting here.
  auto net = ruleForDenial(NetworkDenial{"2001:db8::1", 443, std::nullopt}, PolicyAction::allow);
  EXPECT_EQ(std::get<NetworkRule>(*net).host, "2001:db8::1");
  EXPECT_EQ(std::get<NetworkRule>(*net).ports, std::vector<std::uint16_t>{443});
  auto exec =
      ruleForDenial(ExecDenial{"/usr/bin/git", {"git", "push"}, std::nullopt}, PolicyAction::allow);
  // The arguments git push leave their mark as subcommands.
  EXPECT_TRUE(std::get<ExecRule>(*exec).subcommands.has_value());
  EXPECT_FALSE(ruleForDenial(SignalDenial{9, 1, std::nullopt}, PolicyAction::allow));
  auto io = ruleForDenial(IoDeviceDenial{"IOHID", std::nullopt}, PolicyAction::deny);
  EXPECT_EQ(std::get<IoDeviceRule>(*io), (IoDeviceRule{"IOHID", PolicyAction::deny}));
}

}  // namespace
}  // namespace tarn::agent

// Merging must never change what the engine decides: generated policies are merged, and both
// versions are compiled and asked the same generated questions.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/merge_exact.h"
#include "commands/merge_wildcard.h"
#include "engine/policy_engine.h"
#include "serialization/serialize.h"
#include "variables/expand.h"

namespace tarn::policy::commands {
namespace {

// Both policies of a comparison are expanded with this one context, so its values cannot be what
// sets them apart. question_paths spells the roots /w/p and /h/u out by hand; change them here
// alone and its questions no longer reach the expanded rules.
const VariableContext kContext{"/w/p", "/h/u", "u", "s1"};

// The seed and the order of calls together fix the policy that comes out, so a seed named in a
// failure can be run again. std::uniform_int_distribution may differ between standard libraries,
// so this holds within one toolchain.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // The distribution includes both bounds, hence n - 1: below(2) gives 0 or 1. n must be at least
  // 1, because an empty range breaks the distribution's precondition.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // below(100) gives 0 to 99, so chance(30) is true for the 30 values 0 to 29.
  bool chance(int percent) { return below(100) < percent; }
  // The vector must not be empty, since below needs at least 1. The result refers into the vector,
  // so a caller that goes on to grow it has to take a copy first, as rules does.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
  }

  // Repeating "/" in the roots weights the draw: three of seven go to the file system root. The
  // result ends in a slash, so that callers can append a leaf directly: "~/" with the names a and
  // bin gives "~/a/bin/".
  std::string directory() {
    static const std::vector<std::string> kRoots = {"/", "/", "/", "~/", "./", "$HOME/", ""};
    static const std::vector<std::string> kNames = {"a", "b", "B", "bin", "x.d"};
    std::string path = pick(kRoots);
    const int depth = 1 + below(2);
    for (int i = 0; i < depth; ++i) path += pick(kNames) + "/";
    return path;
  }

  std::string literal_path() {
    static const std::vector<std::string> kLeaves = {"run",      "x.log", "lib-1.so",
                                                     "lib-2.so", "Run",   "a"};
    return directory() + pick(kLeaves);
  }

  std::string wildcard_path() {
    static const std::vector<std::string> kLeaves = {"**",    "**",    "*",   "*",
                                                     "lib-*", "*.log", "r*n", "lib*"};
    // The second draw happens just when the first one fails, so a bare "*" comes up in about 4.75
    // percent of calls, not 5.
    if (chance(5)) return "**/x.log";
    if (chance(5)) return "*";
    std::string dir = directory();
    return dir + pick(kLeaves);
  }

  std::string path() { return chance(40) ? wildcard_path() : literal_path(); }

  Action action() { return chance(35) ? Action::Deny : Action::Allow; }

  std::optional<std::int32_t> precedence() {
    if (!chance(20)) return std::nullopt;
    static const std::vector<std::int32_t> kValues = {0, 70, 80, 95};
    return pick(kValues);
  }

  FileOperations operations() {
    if (chance(50)) return FileOperations::all();
    // below(31) gives 0 to 30, so bits runs from 1 to 31: some combination of the low five bits,
    // but not the empty one.
    std::uint8_t bits = static_cast<std::uint8_t>(1 + below(31));
    return FileOperations(bits);
  }

  Ports ports() {
    if (chance(40)) return Ports::all();
    static const std::vector<std::uint16_t> kPorts = {80, 443, 8080};
    std::vector<std::uint16_t> list;
    for (std::uint16_t p : kPorts) {
      if (chance(50)) list.push_back(p);
    }
    // The three coin flips all fail one time in eight; port 443 then stands in, so from_vec is not
    // handed an empty list.
    if (list.empty()) list.push_back(443);
    return Ports::from_vec(std::move(list));
  }

  HostPattern host() {
    static const std::vector<std::string> kHosts = {
        "*.svc.test", "**.svc.test",  "*",           "api.svc.test", "API.svc.test", "web.svc.test",
        "svc.test",   "a.b.svc.test", "badsvc.test", "*.test",       "x.test"};
    // The address forms go through from_str, unlike the names below. Its result is dereferenced
    // unchecked, which relies on both literals parsing.
    if (chance(8)) return *HostPattern::from_str(chance(50) ? "10.0.0.1" : "10.0.0.0/8");
    return HostPattern::hostname(pick(kHosts));
  }

  // Later rules often repeat an earlier one, whole or with one field changed, so that the
  // stage's folds and duplicates come up.
  template <typename Rule, typename Fresh, typename Vary>
  std::vector<Rule> rules(int count, Fresh fresh, Vary vary) {
    std::vector<Rule> out;
    for (int i = 0; i < count; ++i) {
      // The first rule is necessarily a fresh one: there is nothing to copy yet, and the empty
      // check also keeps pick away from an empty vector.
      if (!out.empty() && chance(30)) {
        // The copy is needed twice over: vary must not change the earlier rule, and push_back may
        // move the storage that pick's reference points into.
        Rule copy = pick(out);
        // About three copies in ten stay exact duplicates, which is what the duplicate removal
        // needs; the rest differ in what vary draws again.
        if (chance(70)) vary(copy);
        out.push_back(std::move(copy));
      } else {
        out.push_back(fresh());
      }
    }
    return out;
  }

  // The sections are drawn in a fixed order and are present in each policy, which lets the
  // wildcard test use files without a check. The sizes run from 3 to 14 file rules, 2 to 11
  // network rules, 2 to 9 exec rules and 1 to 4 device rules.
  Policy policy() {
    Policy p;
    p.files = FilesystemPolicy{rules<FilesystemRule>(
        3 + below(12),
        [&] {
          return FilesystemRule{path(), action(), operations(), precedence()};
        },
        [&](FilesystemRule& r) {
          // Drawing the operations again leaves two rules on one path whose operations could be
          // united; a new wildcard path instead may cover the path of the earlier rule.
          if (chance(50)) {
            r.operations = operations();
          } else {
            r.path = wildcard_path();
          }
        })};
    p.network = NetworkPolicy{rules<NetworkRule>(
        2 + below(10),
        [&] {
          NetworkRule r;
          r.host = host();
          r.ports = ports();
          if (chance(30)) r.direction = chance(50) ? Direction::Inbound : Direction::Outbound;
          if (chance(20)) r.transports = Transport::Tcp;
          r.action = action();
          r.precedence = precedence();
          return r;
        },
        [&](NetworkRule& r) { r.ports = ports(); })};
    p.exec = ExecPolicy{rules<ExecRule>(
        2 + below(8),
        [&] {
          ExecRule r;
          r.path = path();
          // The subcommand and the flag below are the same words that kArgvs asks about, so these
          // narrower rules can take part in a decision.
          if (chance(25)) r.subcommand = "push";
          if (chance(20)) r.args = std::vector<ArgSelector>{ArgFlag{"-f"}};
          r.action = action();
          r.precedence = precedence();
          return r;
        },
        [&](ExecRule& r) { r.path = wildcard_path(); })};
    p.io_devices = IoDevicePolicy{rules<IoDeviceRule>(
        1 + below(4),
        [&] {
          static const std::vector<std::string> kClasses = {"IOUSB", "IOUSB*", "*"};
          return IoDeviceRule{pick(kClasses), action(), precedence()};
        },
        [&](IoDeviceRule& r) { r.action = action(); })};
    return p;
  }

 private:
  // Each draw advances this one engine. Adding, dropping or reordering a draw anywhere in the
  // class therefore changes the policies that the later seeds and sections give.
  std::mt19937 rng_;
};

// The questions: every literal path the generator can make (and one level deeper), in both
// cases, under the expanded roots.
std::vector<std::string> question_paths() {
  std::vector<std::string> out;
  // Each root yields itself plus 5 * (1 + 9 + 5 * (1 + 9)) = 300 paths, so the five roots give
  // 1505. Some come twice, such as /w/p/a, which costs time but does not affect the result.
  const std::vector<std::string> roots = {"/", "/h/u/", "/w/p/", "/w/p/a/", "/h/u/bin/"};
  const std::vector<std::string> names = {"a", "b", "B", "bin", "x.d"};
  const std::vector<std::string> leaves = {"run", "x.log", "lib-1.so", "lib-2.so", "Run",
                                           "a",   "rn",    "lib",      "other"};
  for (const std::string& root : roots) {
    // The directory itself is asked about without its trailing slash. "/" is kept whole, since
    // cutting it would leave an empty path.
    out.push_back(root.size() > 1 ? root.substr(0, root.size() - 1) : root);
    for (const std::string& a : names) {
      out.push_back(root + a);
      for (const std::string& leaf : leaves) out.push_back(root + a + "/" + leaf);
      for (const std::string& b : names) {
        out.push_back(root + a + "/" + b);
        for (const std::string& leaf : leaves) out.push_back(root + a + "/" + b + "/" + leaf);
      }
    }
  }
  return out;
}

const std::vector<std::string> kHosts = {"api.svc.test", "web.svc.test", "q.svc.test",
                                         "svc.test",     "a.b.svc.test", "badsvc.test",
                                         "x.test",       "10.0.0.1",     "10.2.3.4"};
// The first word takes the program's place; the rest are the four combinations of the generated
// subcommand and flag.
const std::vector<std::vector<std::string>> kArgvs = {
    {"x"}, {"x", "push"}, {"x", "-f"}, {"x", "push", "-f"}};

struct Difference {
  std::string question;
  Decision before;
  Decision after;
};

// Asks both engines the same questions in the same order and stops at the first disagreement;
// nothing returned means that they agreed throughout. One call asks up to 1505 * 9 path questions,
// 72 network questions and 3 device questions.
std::optional<Difference> first_difference(const Policy& before, const Policy& after,
                                           const std::vector<std::string>& paths) {
  // The merge worked on the unexpanded spelling, and expansion happens here on both sides. A merge
  // that holds for the spelled paths but not for the expanded ones therefore shows up as a
  // difference.
  const PolicyEngine a(expand_variables(before, kContext));
  const PolicyEngine b(expand_variables(after, kContext));
  for (const std::string& path : paths) {
    for (FileOperation op : {FileOperation::Read, FileOperation::Write, FileOperation::Create,
                             FileOperation::Delete, FileOperation::Rename}) {
      const Decision x = a.evaluate_filesystem(path, op);
      const Decision y = b.evaluate_filesystem(path, op);
      if (x != y) return Difference{"file " + path + " " + std::string(to_string(op)), x, y};
    }
    for (const auto& argv : kArgvs) {
      const Decision x = a.evaluate_exec(path, std::span<const std::string>(argv));
      const Decision y = b.evaluate_exec(path, std::span<const std::string>(argv));
      if (x != y) return Difference{"exec " + path + " " + argv.back(), x, y};
    }
  }
  for (const std::string& host : kHosts) {
    // Port 22 is in no generated port list, so it separates rules for all ports from rules that
    // name some.
    for (std::uint16_t port : {80, 443, 8080, 22}) {
      for (Direction d : {Direction::Inbound, Direction::Outbound}) {
        const Decision x = a.evaluate_network(host, port, d);
        const Decision y = b.evaluate_network(host, port, d);
        if (x != y) return Difference{"network " + host + ":" + std::to_string(port), x, y};
      }
    }
  }
  // IOUSBDevice is matched by a generated wildcard or not at all, and Other can match "*" alone.
  for (const char* cls : {"IOUSB", "IOUSBDevice", "Other"}) {
    const Decision x = a.evaluate_io_device(cls);
    const Decision y = b.evaluate_io_device(cls);
    if (x != y) return Difference{std::string("io ") + cls, x, y};
  }
  return std::nullopt;
}

// A policy that cannot be serialised gives the error text instead, so a failure message can still
// be printed.
std::string yaml_of(const Policy& policy) {
  auto text = serialization::to_yaml(policy);
  return text ? *text : text.error();
}

TEST(MergeProperty, ExactStageNeverChangesADecision) {
  const std::vector<std::string> paths = question_paths();
  std::size_t removed_total = 0;
  for (std::uint32_t seed = 1; seed <= 250; ++seed) {
    Generator gen(seed);
    const Policy before = gen.policy();
    Policy after = before;
    removed_total += run_exact_stage(after);
    if (auto diff = first_difference(before, after, paths)) {
      FAIL() << "seed " << seed << ": " << diff->question << " was " << to_string(diff->before)
             << ", now " << to_string(diff->after) << "\nbefore:\n"
             << yaml_of(before) << "after:\n"
             << yaml_of(after);
    }
  }
  // The generator must give the stage work, or the property says nothing.
  EXPECT_GT(removed_total, 250u);
}

// The wildcard stage generalises on purpose, so questions it had no answer for may get one;
// but whatever a replaced rule decided must stay decided the same way.
TEST(MergeProperty, WildcardStageKeepsTheDecisionsOfTheRulesItReplaces) {
  std::size_t merged_total = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    Policy before = gen.policy();
    // A family of similar rules for the stage to find, among the generated ones.
    const std::string dir = gen.directory();
    // Action and precedence are drawn once for the whole family, since rules that differ in them
    // are not proposed together. The operations are drawn for each rule and may differ.
    const Action action = gen.action();
    const auto precedence = gen.precedence();
    for (const char* leaf : {"run", "x.log", "lib-1.so", "lib-2.so", "a", "Run"}) {
      before.files->rules.push_back(
          FilesystemRule{dir + leaf, action, gen.operations(), precedence});
    }
    Policy after = before;
    std::istringstream in;
    std::ostringstream out;
    // The flag accepts every proposal, so the empty input is not needed for answers. The callback
    // takes the place of the save and reports success without writing a file.
    auto merged = run_wildcard_stage(after, true, in, out,
                                     [](Policy&) { return tl::expected<void, std::string>{}; });
    ASSERT_TRUE(merged);
    merged_total += *merged;

    // The questions: each replaced rule's own path and operations, as the engine sees them.
    std::set<std::string> remaining;
    // These are the unexpanded paths, in the same spelling as those of the earlier policy that are
    // looked up below.
    for (const FilesystemRule& r : after.files->rules) remaining.insert(r.path);
    const PolicyEngine a(expand_variables(before, kContext));
    const PolicyEngine b(expand_variables(after, kContext));
    for (const FilesystemRule& r : before.files->rules) {
      // A path that is still present was not replaced, and a path with a star is a pattern rather
      // than a file one could ask about.
      if (r.path.find('*') != std::string::npos || remaining.contains(r.path)) continue;
      // The engines hold expanded rules, so the question has to be expanded as well: "~/a/run" is
      // asked as "/h/u/a/run".
      const std::string path = expand_variables(r.path, kContext);
      for (FileOperation op : {FileOperation::Read, FileOperation::Write, FileOperation::Create,
                               FileOperation::Delete, FileOperation::Rename}) {
        // Operations outside the replaced rule are skipped, because the merged rule may cover more
        // of them than this rule did.
        if (!r.operations.contains(op)) continue;
        const Decision x = a.evaluate_filesystem(path, op);
        const Decision y = b.evaluate_filesystem(path, op);
        ASSERT_EQ(x, y) << "seed " << seed << ": " << path << " " << to_string(op) << "\nbefore:\n"
                        << yaml_of(before) << "after:\n"
                        << yaml_of(after);
      }
    }
  }
  // With 300 seeds this asks for more than one merged rule per seed on average; a stage that
  // proposes nothing would pass the comparisons above without testing anything.
  EXPECT_GT(merged_total, 300u);
}

}  // namespace
}  // namespace tarn::policy::commands

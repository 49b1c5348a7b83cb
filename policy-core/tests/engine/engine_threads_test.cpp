/*
 * Checks that concurrent evaluation on one shared PolicyEngine gives the same answers as a single
 * thread. A large generated policy is loaded once, a list of questions is answered on the main
 * thread as the expected result, and then eight threads ask the same questions repeatedly from
 * shifted starting points. Each thread records its answers in its own vector, and these are
 * compared with the expected ones after the join.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/policy_engine.h"
#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

// Builds YAML with numbered rules: file rules for 0 to 199, network and exec rules for 0 to 99. A
// few rules without a number follow in the files and io_devices sections.
std::string generated_policy() {
  std::string yaml = "schema_version: 1\nfiles:\n  rules:\n";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    yaml += "    - path: /home/u/Project" + n + "/**\n";
    yaml += "    - path: /home/u/project" + n + "/secret\n      action: deny\n";
    yaml += "    - path: \"*.ext" + n + "\"\n      operations: [read]\n";
  }
  yaml += "    - path: \"**/.git/**\"\n      action: deny\n      operations: [write]\n";
  yaml += "network:\n  rules:\n";
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    yaml += "    - host: api" + n + ".corp.lan\n";
    yaml += "    - host: \"*.svc" + n + ".lan\"\n      ports: [443]\n";
    yaml += "    - host: 10." + n + ".0.0/16\n      action: deny\n";
  }
  yaml += "exec:\n  rules:\n";
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    yaml += "    - path: /opt/tool" + n + "/bin/run\n";
    // Same program as the rule above, narrowed by sub-command and flag, so that the two argv
    // vectors below can get different answers from one path.
    yaml += "    - path: /opt/tool" + n +
            "/bin/run\n      subcommand: deploy\n"
            "      args: [{flag: --force}]\n      action: deny\n";
  }
  yaml +=
      "io_devices:\n  rules:\n    - class: IOSurface*\n    - class: \"*UserClient\"\n"
      "      action: deny\n";
  return yaml;
}

// One engine, evaluated from eight threads at once, answers exactly as it does from one.
TEST(PolicyEngine, EvaluatesFromManyThreadsWithoutLocks) {
  auto policy = read_policy_yaml(generated_policy());
  ASSERT_TRUE(policy) << policy.error().to_string();
  // Const, so the questions can call only const members of the shared engine.
  const PolicyEngine engine(*policy);

  const std::vector<std::string> argv_force = {"run", "deploy", "--force"};
  const std::vector<std::string> argv_plain = {"run", "deploy"};
  std::vector<std::function<Decision()>> questions;
  // Numbers run past the generated ones on purpose: from 201 on no numbered file rule exists, and
  // from 102 on no numbered network or exec rule, which yields Unknown answers. The 74 values of i
  // give 9 questions each, 666 in total.
  for (int i = 0; i < 220; i += 3) {
    const std::string n = std::to_string(i);
    const std::string file = "/home/u/project" + n + "/secret";
    const std::string ext = "/tmp/a.ext" + n;
    const std::string git = "/home/u/Project" + n + "/.git/HEAD";
    const std::string host = "x.svc" + n + ".lan";
    const std::string ip = "10." + n + ".1.1";
    const std::string mapped = "::ffff:10." + n + ".1.1";
    const std::string tool = "/opt/tool" + n + "/bin/run";
    // The string is captured by copy because it dies at the end of this iteration, while engine
    // and the argv vectors, captured by reference, outlive the questions.
    questions.push_back(
        [&, file] { return engine.evaluate_filesystem(file, FileOperation::Read); });
    questions.push_back([&, ext] { return engine.evaluate_filesystem(ext, FileOperation::Read); });
    questions.push_back([&, git] { return engine.evaluate_filesystem(git, FileOperation::Write); });
    questions.push_back(
        [&, host] { return engine.evaluate_network(host, 443, Direction::Outbound); });
    questions.push_back([&, ip] { return engine.evaluate_network(ip, 80, Direction::Outbound); });
    questions.push_back(
        [&, mapped] { return engine.evaluate_network(mapped, 80, Direction::Inbound); });
    questions.push_back([&, tool] { return engine.evaluate_exec(tool, std::span(argv_force)); });
    questions.push_back([&, tool] { return engine.evaluate_exec(tool, std::span(argv_plain)); });
    questions.push_back([&] { return engine.evaluate_io_device("IOSurfaceRootUserClient"); });
  }

  // Answered before any thread starts, so this is the single-threaded result.
  std::vector<Decision> expected;
  for (const auto& q : questions) expected.push_back(q());
  // The answers must not all be the same, or the comparison shows little.
  EXPECT_NE(std::count(expected.begin(), expected.end(), Decision::Allow), 0);
  EXPECT_NE(std::count(expected.begin(), expected.end(), Decision::Deny), 0);
  EXPECT_NE(std::count(expected.begin(), expected.end(), Decision::Unknown), 0);

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> ready = 0;
  // Sized up front: each thread appends only to its own element, and the outer vector never
  // reallocates while the threads run.
  std::vector<std::vector<Decision>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads spin until the last one has started, so that their evaluations overlap instead of
      // running one after another.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto& mine = answers[t];
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the questions from a different starting point.
        for (std::size_t k = 0; k < questions.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t) * 37) % questions.size();
          mine.push_back(questions[i]());
        }
      }
    });
  }
  // The joins must come before the answers are read; they make each thread's writes visible here.
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), questions.size() * kRounds);
    for (std::size_t j = 0; j < answers[t].size(); ++j) {
      const std::size_t k = j % questions.size();
      // Repeats the thread's own formula to find which question answer j belongs to. For t = 2 and
      // j = 700 with 666 questions, k is 34 and i is 108.
      const std::size_t i = (k + static_cast<std::size_t>(t) * 37) % questions.size();
      ASSERT_EQ(answers[t][j], expected[i]) << "thread " << t << " question " << i;
    }
  }
}

}  // namespace
}  // namespace tarn::policy

#pragma once

#include <string>
#include <vector>

#include "types/policy.h"

namespace tarn::policy {

// What a policy's files section says of reading, for a floor the kernel enforces: the trees in
// which every path may be read, and the places at or beneath which some rule may refuse a read.
struct ReadPlan {
  // Absolute directories; "/x/**" allowing reads makes "/x" one. None unless the root is one:
  // the kernel reads a program it starts beneath the floor too, and refuses one outside it.
  std::vector<std::string> allowed;
  // Absolute lower-cased paths: the literal beginning of each rule that may refuse a read (any
  // path at or beneath it may match the rule). A rule whose pattern is not anchored at the root
  // may match anywhere: the plan then allows nothing.
  std::vector<std::string> narrowed;
};

// Conservative: a deny rule counts wherever it could match, whatever the precedence of the rules
// around it would decide.
ReadPlan plan_reads(const Policy& policy);

}  // namespace tarn::policy

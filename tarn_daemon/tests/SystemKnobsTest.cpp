#include "SystemKnobs.h"

#include <gtest/gtest.h>

namespace tarn::daemon {
namespace {

TEST(SystemKnobs, WhatAWriteUnderProcAndSysReaches) {
  using Kind = SystemKnob::Kind;
  struct Case {
    const char* path;
    std::optional<Kind> kind;
    pid_t pid = 0;
  };
  const Case cases[] = {
      {"/proc/sys/kernel/core_pattern", Kind::KernelSetting},
      {"/proc/sys", Kind::KernelSetting},
      {"/proc/sysrq-trigger", Kind::KernelSetting},
      {"/proc/irq/1/smp_affinity", Kind::KernelSetting},
      {"/proc", Kind::KernelSetting},
      {"/sys/kernel/uevent_helper", Kind::KernelSetting},
      {"/sys", Kind::KernelSetting},
      {"/proc/12/oom_score_adj", Kind::ProcessFile, 12},
      {"/proc/12/task/13/comm", Kind::ProcessFile, 12},
      {"/proc//12/mem", Kind::ProcessFile, 12},
      {"/proc/12", Kind::ProcessFile, 12},
      {"/proc/12x/mem", Kind::KernelSetting},
      {"/proc/0/mem", Kind::KernelSetting},
      {"/procfs/sys/x", std::nullopt},
      {"/system/x", std::nullopt},
      {"/tmp/proc/sys/x", std::nullopt},
      {"proc/sys/x", std::nullopt},
      {"/home/u/project/file", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto knob = systemKnob(c.path);
    ASSERT_EQ(knob.has_value(), c.kind.has_value());
    if (!knob) continue;
    EXPECT_EQ(knob->kind, *c.kind);
    EXPECT_EQ(knob->pid, c.pid);
  }
}

}  // namespace
}  // namespace tarn::daemon

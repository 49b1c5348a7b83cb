#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tarn::bridge {

// What a command function printed on the process's own streams, with its status.
struct Printed {
  std::int32_t status;
  std::string out;
  std::string err;
};

template <typename F>
Printed printed(F&& call) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::int32_t status = call();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {status, std::move(out), std::move(err)};
}

}  // namespace tarn::bridge

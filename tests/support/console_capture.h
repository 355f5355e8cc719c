// Runs a piece of a test with standard output and standard error captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs `f`; returns what it wrote to standard output, "|", then what it wrote
// to standard error.
template <typename F>
std::string quiet(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  return out + "|" + testing::internal::GetCapturedStderr();
}

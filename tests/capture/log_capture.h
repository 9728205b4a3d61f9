#pragma once
// Collects what the logger writes at warn level and above while it lives.

#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace quorvel::test {

class LogCapture {
 public:
  LogCapture() {
    log::install_with(log::Filter::parse("warn", log::Level::Error), log::Style::Never);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
    log::install_with(log::Filter::parse("", log::Level::Error), log::Style::Never);
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  bool taken_ = false;
};

}  // namespace quorvel::test

#pragma once
// Collects what the logger writes while it lives, at the levels a filter lets through; the
// program's default filter is back afterwards.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/log.h"

namespace quorvel::test {

class LogCapture {
 public:
  // `filter` as QUORVEL_LOG takes it; empty lets info and above through.
  explicit LogCapture(std::string_view filter = "") {
    log::install_with(log::Filter::parse(filter, log::Level::Info), log::Style::Never);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    text();
    log::install_with(log::Filter::parse("", log::Level::Error), log::Style::Never);
  }
  // Everything captured; capturing ends at the first call.
  std::string text() {
    if (!done_) {
      captured_ = testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return captured_;
  }
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  bool done_ = false;
  std::string captured_;
};

}  // namespace quorvel::test

#pragma once
// The lines of what an agent writes, split as they arrive in pieces of any size. Every line an
// agent sends passes here before anything reads it; its fuzz driver feeds it the same text cut in
// different places.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/unicode_text.h"

namespace quorvel::agents {

// Splits a stream into lines at line feeds (a carriage return before one dropped), holding at
// most `max` bytes of a line that has not ended yet. Past that, a line either fails the stream or
// is cut there and marked with an ellipsis, the rest of it dropped.
class LineSplitter {
 public:
  LineSplitter(std::size_t max, bool cut) : max_(max), cut_(cut) {}

  // False when a line passed the limit and may not be cut.
  template <typename OnLine>
  bool feed(std::string_view data, OnLine& on_line) {
    while (!data.empty()) {
      const auto nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (nl != std::string_view::npos && held_.empty() && !cutting_ && part.size() <= max_) {
        // The common case: a whole line in what was read, handed on without a copy.
        deliver(part, on_line);
      } else {
        if (!cutting_) {
          if (held_.size() + part.size() > max_) {
            if (!cut_) return false;
            // The cut is placed in what is held and what came together, one byte past the limit
            // looked at: a character split between two reads is left out whole, as it would be
            // had the line come in one piece.
            held_.append(part.substr(0, max_ - held_.size() + 1));
            held_.resize(utf8_prefix(held_, max_).size());
            held_ += "\u2026";
            cutting_ = true;
          } else {
            held_.append(part);
          }
        }
        if (nl == std::string_view::npos) return true;
        deliver(held_, on_line);
        held_.clear();
        cutting_ = false;
      }
      data.remove_prefix(nl + 1);
    }
    return true;
  }

  // The last line, when the stream ended without a line feed.
  template <typename OnLine>
  void finish(OnLine& on_line) {
    if (!held_.empty()) deliver(held_, on_line);
    held_.clear();
  }

 private:
  template <typename OnLine>
  static void deliver(std::string_view line, OnLine& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }

  std::size_t max_;
  bool cut_;
  std::string held_;
  bool cutting_ = false;
};

}  // namespace quorvel::agents

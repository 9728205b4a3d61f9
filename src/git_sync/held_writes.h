#pragma once
// The store's writes held for as long as the guard lives: whatever way the holder leaves, the lines
// that arrived meanwhile are written.

#include "store/store.h"

namespace quorvel::git {

class HeldWrites {
 public:
  explicit HeldWrites(Store& store) : store_(store) { store_.hold_writes(); }
  ~HeldWrites() { release(); }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;
  void release() {
    if (held_) store_.apply_held_lines();
    held_ = false;
  }

 private:
  Store& store_;
  bool held_ = true;
};

}  // namespace quorvel::git

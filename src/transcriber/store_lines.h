#pragma once
// The transcript store as segment handling writes to it.

#include <memory>

#include "store/store.h"
#include "transcriber/segment.h"

namespace quorvel {

class StoreLines final : public LineStore {
 public:
  explicit StoreLines(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<StoredLine> append_line(const DateTime& t, std::uint64_t d, std::string text,
                                 std::optional<std::string> lang) override;
  Result<StoredLine> update_line(const DateTime& t, std::string text, std::uint64_t d) override;
  std::optional<std::string> write_unsaved_lines() override { return store_->write_unsaved_lines(); }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace quorvel

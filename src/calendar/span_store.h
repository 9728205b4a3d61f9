#pragma once
// What the calendar uses of the transcript store: reading spans and lines, saving and closing
// calendar spans. The application's store answers through `store_spans`; tests put a recorder
// in between.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/records.h"

namespace quorvel {
class Store;
}

namespace quorvel::calendar {

class SpanStore {
 public:
  virtual ~SpanStore() = default;
  virtual Result<std::vector<Span>> list_spans() = 0;
  virtual Result<std::vector<TranscriptLine>> load_day(LocalDate day) = 0;
  virtual Result<Span> close_span(std::string_view id, const DateTime& end) = 0;
  virtual Result<Span> save_span(const DateTime& start, const DateTime& end, std::string title, std::string notes,
                                 SpanSource source, std::optional<std::string> event_id, bool untitled) = 0;
};

std::shared_ptr<SpanStore> store_spans(std::shared_ptr<Store> store);

}  // namespace quorvel::calendar

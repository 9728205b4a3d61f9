#include "calendar/span_store.h"

#include "store/store.h"

namespace quorvel::calendar {
namespace {

class StoreSpans final : public SpanStore {
 public:
  explicit StoreSpans(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<std::vector<Span>> list_spans() override { return store_->list_spans(); }
  Result<std::vector<TranscriptLine>> load_day(LocalDate day) override { return store_->load_day(day); }
  Result<Span> close_span(std::string_view id, const DateTime& end) override { return store_->close_span(id, end); }
  Result<Span> save_span(const DateTime& start, const DateTime& end, std::string title, std::string notes,
                         SpanSource source, std::optional<std::string> event_id, bool untitled) override {
    return store_->save_span(start, end, std::move(title), std::move(notes), source, std::move(event_id), untitled);
  }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace

std::shared_ptr<SpanStore> store_spans(std::shared_ptr<Store> store) {
  return std::make_shared<StoreSpans>(std::move(store));
}

}  // namespace quorvel::calendar

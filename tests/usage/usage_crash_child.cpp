// Queues usage events in a loop until it is killed, as record_event does, acknowledging each id on
// standard output ("+<id>") only after the append returned. Every tenth event it delivers the
// oldest batch as the engine does, announcing the ids first ("-<id> …"), so that kills land inside
// the outbox's rewrites as well as its appends.
//
// Usage: usage_crash_child <data folder> <first number>
// Exit status 2 when an outbox operation fails.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "support/child_steps.h"
#include "usage/outbox.h"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  usage::Outbox outbox(std::filesystem::path(argv[1]) / usage::kOutboxFile);
  for (long n = std::atol(argv[2]);; ++n) {
    const std::string id = fmt::format("event-{}", n);
    json::Json event{{"name", "span_opened"}, {"span_ref", "0123456789abcdef"}, {"source", "user"}, {"id", id}};
    if (auto appended = outbox.append(static_cast<std::uint64_t>(n), std::move(event)); !appended) test::fail(appended.error().what());
    test::acknowledge("+" + id + "\n");
    if (n % 10 != 0) continue;
    auto batch = outbox.take_batch(static_cast<std::uint64_t>(n));
    std::string sending = "-";
    for (const auto& e : batch.events) sending += " " + e["id"].get<std::string>();
    test::acknowledge(sending + "\n");
    if (auto removed = outbox.remove_sent(batch.events); !removed) test::fail(removed.error().what());
  }
}

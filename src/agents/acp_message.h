#pragma once
// What an agent sends, read without trusting its shape: one JSON-RPC message a line.
//
// A line nested deeper than json::kMaxDepth is refused before a value is built, so no later copy,
// write or free of a message recurses deeper than that. The id of a message is kept as the agent
// wrote it, so an answer carries it back byte for byte (a number beyond every integer type, a
// string with escapes). Members are read through AcpField, which never throws: a member that is
// missing, or of another type than asked for, reads as absent. The live sessions and the one-shot
// runs read every field of an agent's message through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvel::agents {

struct AcpMessage {
  json::Json body;  // an object
  // The id's text as written (its value's bytes), empty when the message has no id.
  std::string raw_id;
};

// Fails with a short reason for a line that is not one JSON object, or that nests too deep.
Result<AcpMessage> parse_acp_message(std::string_view line);

// The one message an agent sends most, read without building it: a `session/update` notification
// carrying a chunk of the agent's answer (or thoughts) as text. Nothing for any other line, and for
// a line that is not JSON; those are read whole with parse_acp_message, which answers the same.
struct TextChunk {
  bool thought = false;
  std::string text;
};
std::optional<TextChunk> read_text_chunk(std::string_view line);

// A member of an agent's message, or of its members, as the type the reader expects.
class AcpField {
 public:
  AcpField() = default;
  explicit AcpField(const json::Json& value) : value_(&value) {}

  // The member named `key` of an object; absent for anything else.
  AcpField operator[](std::string_view key) const;
  bool present() const { return value_ != nullptr; }
  bool is_object() const { return value_ != nullptr && value_->is_object(); }
  bool is_array() const { return value_ != nullptr && value_->is_array(); }
  // The value itself, for the few places that keep it as it came; nullptr when absent.
  const json::Json* json() const { return value_; }

  // A string, as a view into the message.
  std::optional<std::string_view> text() const;
  // Any integer that fits.
  std::optional<std::int64_t> integer() const;
  // A non-negative integer, larger ones cut to the largest 32-bit value.
  std::optional<std::uint32_t> count() const;
  // True only for the boolean true.
  bool flag() const;

 private:
  const json::Json* value_ = nullptr;
};

}  // namespace quorvel::agents

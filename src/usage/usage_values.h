#pragma once
// The small closed sets of words that usage events carry. Each set is a list of texts in a fixed
// order; a value is its index. Writers put the text into events; readers of the page's fields
// accept the text, the index, or a one-key object whose value is null or {} (the forms the page's
// serializer may produce), and command arguments accept only the text or a one-key object with null.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvel::usage {

struct ValueSet {
  std::string_view name;
  std::span<const std::string_view> texts;
};

// Sets read from the page and written into events.
extern const ValueSet kModelsShown;            // suggested, all
extern const ValueSet kContinueOutcome;        // test, next
extern const ValueSet kSpeedVerdict;           // keeps_up, tight, slow, timed_out, failed
extern const ValueSet kPermissionCheckTrigger;  // enter, recheck
extern const ValueSet kPermissionStatus;       // ok, denied, unknown
extern const ValueSet kPermissionKind;         // system_audio
extern const ValueSet kDocMode;                // view, suggest, edit
extern const ValueSet kSettingsSection;        // general … flags
extern const ValueSet kDownloadSource;         // onboarding, settings
extern const ValueSet kOnboardingStep;         // welcome, model, permissions, consent
extern const ValueSet kOnboardingBusy;         // none, downloading, testing

// Sets only written.
extern const ValueSet kTemplateField;    // name, description, agent, cwd, instructions, enabled
extern const ValueSet kPushProblemKind;  // diverged … other
extern const ValueSet kOnboardingTrigger;  // first_launch, relaunch, restart

// A field of a page event.
Result<std::uint8_t> read_event_value(const json::Json& v, const ValueSet& set);
// A command argument.
Result<std::uint8_t> read_argument_value(const json::Json& v, const ValueSet& set);
// The text of a stored value (usage.json): the text only.
Result<std::uint8_t> read_stored_value(const json::Json& v, const ValueSet& set);

inline std::string_view text_of(const ValueSet& set, std::uint8_t index) { return set.texts[index]; }
// The index of a text, or the size of the set when it is not one of them.
std::uint8_t index_of(const ValueSet& set, std::string_view text);

// "unknown variant `x`, expected one of `a`, `b`".
Error unknown_value(std::string_view got, std::span<const std::string_view> expected);

// The calendar provider as events write it: the provider kinds google, apple, microsoft, ics
// become google, apple, outlook, ics; nothing for another text.
std::optional<std::string_view> calendar_provider_text(std::string_view provider_kind);

}  // namespace quorvel::usage

#pragma once
// The interface-language catalogues the page carries (frontend/src/i18n/locales/<code>.json),
// built into the program so the backend's own texts (tray, notifications) come from the same
// files. Each is one flat JSON object mapping keys to texts.

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::ui {

// The catalogue file of a language code ("en", "de"), or nothing.
std::optional<std::string_view> catalog_json(std::string_view code);
std::vector<std::string_view> catalog_codes();

}  // namespace quorvel::ui

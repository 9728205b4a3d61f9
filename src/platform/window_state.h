#pragma once
// The main window's size, place and maximised state, kept between runs in a file of the shell's
// own ("window-state.json" in the data folder): {"main":{"x":..,"y":..,"width":..,"height":..,
// "maximized":false}}. A missing or unreadable file restores nothing.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace quorvel::platform {

std::optional<WindowGeometry> read_window_state(const std::filesystem::path& file, std::string_view label);
// Replaces the entry of `label`, keeping the others.
Result<void> write_window_state(const std::filesystem::path& file, std::string_view label,
                                const WindowGeometry& geometry);

}  // namespace quorvel::platform

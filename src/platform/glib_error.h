#pragma once

#include <glib.h>

#include <string>

namespace quorvel::platform {

// The message of a GLib error, which is freed; "unknown error" when there is none.
inline std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace quorvel::platform

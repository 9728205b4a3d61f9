#pragma once
// How the window's requests to the page's own origin are answered from the embedded files. A
// request path is percent-decoded and looked up in the table; a path that names a page route
// rather than a file falls back, in turn, to that path plus ".html", plus "/index.html", and to
// "/index.html". Requests under "/assets/" never fall back: a missing script, style or font is a
// 404, not the entry page. Nothing outside the table is ever answered.

#include <optional>
#include <string>
#include <string_view>

#include "ui/asset_store.h"

namespace quorvel::ui {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // The answer is a page document (it gets the content security policy).
  bool document = false;
};

AssetResponse serve_asset(const AssetStore& store, std::string_view request_path);

// The content type of an asset: from its bytes where they say it (PNG, WOFF2), else from the
// path's extension; "application/octet-stream" when neither tells.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

// Percent-decodes a URL path; nothing for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quorvel::ui

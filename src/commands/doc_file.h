#pragma once
// Markdown documents opened for review, as files: where they may come from, how they are read
// (normalised text, content hash, line-ending style) and how an edited text is written back
// without overwriting a version the reviewer has not seen.
//
// Every failure is one sentence for the page. Nothing here logs and nothing keeps state: the
// registry of open documents belongs to the application state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvel::commands {

// Larger files are not read; a file of exactly this size is.
inline constexpr std::uintmax_t kMaxReviewBytes = 2'097'152;

struct DocContent {
  std::string path;  // the canonical path, lossy UTF-8
  std::string name;  // its last component, "" when it has none
  std::string text;  // normalised: CR LF and lone CR become LF, NUL becomes U+FFFD
  std::string hash;  // SHA-256 of `text`, 64 lower-case hex digits
  bool crlf = false; // the file holds at least one CR LF pair
};

struct DocWriteOutcome {
  bool written = false;
  std::string text;  // conflict only: the text on disk now
  std::string hash;  // the digest of the text on disk now, normalised as a read gives it
};

// The file's text with CR LF and lone CR turned into LF and NUL into U+FFFD, in one pass.
std::string normalise_doc_text(std::string_view raw);
// The name ends in .md or .markdown, in any case ("notes.MD"); ".md" alone has no extension.
bool is_markdown_name(const std::filesystem::path& path);
// "doc-" and the first 16 hex digits of the SHA-256 of the canonical path's text.
std::string doc_handle(const std::filesystem::path& canonical);

// The canonical path of a document the page asks to open. The path must hold no NUL; the name must
// end in .md or .markdown (any case), and so must the name of the file it leads to; the path must
// not climb with ".."; it must name a regular file (links followed) whose canonical path lies
// inside one of `places` (the folders documents may come from). Each refusal names the path as
// given.
Result<std::filesystem::path> resolve_doc_path(std::string_view given,
                                               const std::vector<std::filesystem::path>& places);

// Every later read and write reaches the document below its folder, opened from the root without
// following a link: what was canonical at open must still be, so a folder or file swapped for a
// link since is refused ("the document's path now leads through a link, …"), and so is anything
// but a regular file ("not a file: {}"), which is never opened for reading, so a FIFO cannot block.

// Reads a document: "file no longer exists: {}" when it is gone, "file too large to review: {}"
// above kMaxReviewBytes, "stream did not contain valid UTF-8" for other encodings.
Result<DocContent> load_doc(const std::filesystem::path& canonical);

// Writes `text` over the document when its current content hash is `expected_hash` (compared
// byte for byte); otherwise answers the conflict and leaves the file alone. A file without any
// write permission bit, or one this process may not write, is refused ("the file is read-only,
// …"). A line the text leaves as the file had it is written with its own bytes (its line end, a
// lone CR, a NUL); the lines it changes or adds end in CR LF when `crlf` is set, else in LF. The
// new bytes go to a hidden temporary
// file in the document's folder (flushed to disk, with the document's permissions) that is
// renamed over it. A change that lands on disk while the temporary file is written is seen too:
// the write then answers the conflict and the temporary file is removed; temporary files that
// writers killed on the way left behind go with the next write. "written" carries the
// digest a read of the file now reports, which differs from the text's own for a lone CR or a NUL.
Result<DocWriteOutcome> write_doc(const std::filesystem::path& canonical, std::string_view text,
                                  std::string_view expected_hash, bool crlf);
// The same, running `before_replace` once the new text is on disk and before it replaces the
// document (tests change the document there).
Result<DocWriteOutcome> write_doc(const std::filesystem::path& canonical, std::string_view text,
                                  std::string_view expected_hash, bool crlf,
                                  const std::function<void()>& before_replace);

json::Json to_json(const DocContent& content);
json::Json to_json(const DocWriteOutcome& outcome);

}  // namespace quorvel::commands

#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvel::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // An empty vector has no buffer to hand libsodium, which may not be given none.
  if (text.empty()) return std::vector<unsigned char>();
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("the signature library could not start");
  std::string_view key_line;
  for (auto line : lines_of(text)) {
    line = trim_line(line);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto bytes = base64_decode(key_line);
  if (!bytes || bytes->size() != 2 + 8 + 32 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("the update key is not a minisign public key");
  }
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

Result<std::string> verify_signature(const MinisignKey& key, std::string_view message,
                                     std::string_view signature_file) {
  if (!sodium_ready()) return fail("the signature library could not start");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not in the minisign format");
  }
  auto sig = base64_decode(trim_line(lines[1]));
  auto global = base64_decode(trim_line(lines[3]));
  if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return fail("the signature is not in the minisign format");
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return fail("the signature uses an unknown algorithm");
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return fail("the signature was made with another key");
  }
  const unsigned char* signature = sig->data() + 10;
  int verified;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.public_key.data());
  }
  if (verified != 0) return fail("the signature does not verify");
  // The trusted comment is signed together with the signature, so neither can be swapped.
  std::string comment(lines[2].substr(kTrustedPrefix.size()));
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  signed_comment += comment;
  if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.public_key.data()) != 0) {
    return fail("the signature's trusted comment does not verify");
  }
  return comment;
}

}  // namespace quorvel::updater

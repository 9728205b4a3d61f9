#include "calendar/keychain.h"

#include <mutex>

namespace quorvel::calendar {

namespace {

std::mutex opener_mutex;
CredentialStoreOpener opener;

}  // namespace

void use_credential_store(CredentialStoreOpener next) {
  std::lock_guard lock(opener_mutex);
  opener = std::move(next);
}

Result<KeychainEntry> keychain_entry(std::string_view account) {
  CredentialStoreOpener open;
  {
    std::lock_guard lock(opener_mutex);
    open = opener;
  }
  auto store = open ? open() : platform::system_credential_store();
  // Where no store runs the user reads this text: it says which store is missing and the way out.
  if (!store) {
    std::string text = "open keychain entry: " + store.error().message();
    const Error* why = store.error().cause();
    return fail(why ? Error(std::move(text), *why) : Error(std::move(text)));
  }
  return KeychainEntry(std::move(*store), std::string(account));
}

Result<void> keychain_store(std::string_view account, std::string_view value) {
  TRY(auto entry, keychain_entry(account));
  if (auto written = entry.write(value); !written) return fail(written.error().context("store secret in keychain"));
  return {};
}

Result<std::optional<std::string>> keychain_read(std::string_view account) {
  TRY(auto entry, keychain_entry(account));
  auto value = entry.read();
  if (!value) return fail(value.error().context("read secret from keychain"));
  return value;
}

Result<void> keychain_delete(std::string_view account) {
  TRY(auto entry, keychain_entry(account));
  if (auto removed = entry.remove(); !removed) return fail(removed.error().context("delete secret from keychain"));
  return {};
}

}  // namespace quorvel::calendar

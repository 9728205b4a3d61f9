#pragma once
// The calendar's credential entries: service "quorvel", accounts "calendar.google",
// "calendar.microsoft" (refresh tokens) and "calendar.ics" (the feed's address). The values never
// leave these entries for a log line, an error text or an event.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/credential_store.h"

namespace quorvel::calendar {

inline constexpr std::string_view kKeychainService = "quorvel";
inline constexpr std::string_view kGoogleAccount = "calendar.google";
inline constexpr std::string_view kMicrosoftAccount = "calendar.microsoft";
inline constexpr std::string_view kIcsAccount = "calendar.ics";

// One entry of the store, opened.
class KeychainEntry {
 public:
  KeychainEntry(std::shared_ptr<platform::CredentialStore> store, std::string account)
      : store_(std::move(store)), account_(std::move(account)) {}
  Result<void> write(std::string_view value) const { return store_->write(kKeychainService, account_, value); }
  Result<std::optional<std::string>> read() const { return store_->read(kKeychainService, account_); }
  Result<void> remove() const { return store_->remove(kKeychainService, account_); }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string account_;
};

// The entry of `account`; "open keychain entry: " and the store's reason when it cannot be reached.
Result<KeychainEntry> keychain_entry(std::string_view account);
// "store secret in keychain" when the write fails.
Result<void> keychain_store(std::string_view account, std::string_view value);
// Nothing when no entry exists; "read secret from keychain" when the read fails.
Result<std::optional<std::string>> keychain_read(std::string_view account);
// Deleting an entry that does not exist succeeds; "delete secret from keychain" otherwise.
Result<void> keychain_delete(std::string_view account);

// Where the entries go: the system's store unless a test puts its own in (an empty function
// puts the system's back).
using CredentialStoreOpener = std::function<Result<std::shared_ptr<platform::CredentialStore>>()>;
void use_credential_store(CredentialStoreOpener opener);

}  // namespace quorvel::calendar

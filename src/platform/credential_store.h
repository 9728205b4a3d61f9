#pragma once
// The system's credential store: small secrets (refresh tokens, private feed addresses) kept under
// a service name and an account name. On Linux it is the Secret Service (GNOME Keyring, KWallet)
// through libsecret; a JSON file, unencrypted, only when QUORVEL_CREDENTIAL_FILE names one (for
// machines without a Secret Service, and tests).
//
// Error texts never carry a stored value. Operations block for a D-Bus round trip or a file write;
// any thread may call them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored value; nothing when there is no entry.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Writes the value, replacing an earlier one.
  virtual Result<void> write(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deletes the entry; an entry that does not exist counts as deleted.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// A JSON file of entries, written 0600 through a temporary file in a folder created 0700.
std::shared_ptr<CredentialStore> file_credential_store(std::filesystem::path file);
// The Secret Service on the session bus; fails when no service answers.
Result<std::shared_ptr<CredentialStore>> secret_service_store();
// The store the program uses: the file QUORVEL_CREDENTIAL_FILE names (with a warning, once, that
// it is not encrypted), else the Secret Service.
Result<std::shared_ptr<CredentialStore>> system_credential_store();

}  // namespace quorvel::platform

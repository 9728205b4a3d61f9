// The Secret Service through libsecret's synchronous calls, which run their own main context and
// so may be called from any thread.

#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace quorvel::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "app.quorvel.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &kSchema;
}

Error take(GError* error) {
  Error out(error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed");
  if (error != nullptr) g_error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                               nullptr);
    if (error != nullptr) return fail(take(error));
    if (value == nullptr) return std::optional<std::string>{};
    std::optional<std::string> out(value);
    secret_password_free(value);
    return out;
  }

  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override {
    const std::string s(service), a(account), v(value);
    const std::string label = "Quorvel: " + a;
    GError* error = nullptr;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                    "service", s.c_str(), "account", a.c_str(), nullptr)) {
      return fail(take(error));
    }
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // False with no error: there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return fail(take(error));
    return {};
  }

 private:
  SecretService* service_;
};

}  // namespace

Result<std::shared_ptr<CredentialStore>> secret_service_store() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    return fail(take(error).context(
        "no secret store is running (a Secret Service such as GNOME Keyring or KWallet): start one, or set "
        "QUORVEL_CREDENTIAL_FILE to a file to keep calendar secrets in (not encrypted)"));
  }
  return std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>(service));
}

}  // namespace quorvel::platform

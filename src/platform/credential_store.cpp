#include "platform/credential_store.h"

#include <cstdlib>
#include <mutex>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace quorvel::platform {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::credentials";

using json::Json;

// {"<service>": {"<account>": "<value>"}}. One lock for the process: a write reads the whole
// file, changes it and puts it back.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex());
    TRY(Json entries, load());
    auto s = entries.find(std::string(service));
    if (s == entries.end()) return std::optional<std::string>{};
    auto a = s->find(std::string(account));
    if (a == s->end()) return std::optional<std::string>{};
    if (!a->is_string()) return failf("the credential file {} holds an entry that is not text", file_.string());
    return std::optional<std::string>(a->get<std::string>());
  }

  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(mutex());
    TRY(Json entries, load());
    entries[std::string(service)][std::string(account)] = std::string(value);
    return save(entries);
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex());
    TRY(Json entries, load());
    auto s = entries.find(std::string(service));
    if (s == entries.end() || !s->contains(std::string(account))) return {};
    s->erase(std::string(account));
    if (s->empty()) entries.erase(s);
    return save(entries);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

  Result<Json> load() const {
    if (!path_exists(file_)) return Json::object();
    TRY(std::string text, read_file(file_));
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return failf("the credential file {} is not a JSON object", file_.string());
    for (const auto& [_, accounts] : parsed->items()) {
      if (!accounts.is_object()) return failf("the credential file {} is not a JSON object of services", file_.string());
    }
    return std::move(*parsed);
  }

  Result<void> save(const Json& entries) const {
    if (file_.has_parent_path()) TRY_VOID(create_private_dirs(file_.parent_path()));
    return write_file_atomic(file_, entries.dump(2) + "\n");
  }

  std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<CredentialStore> file_credential_store(std::filesystem::path file) {
  return std::make_shared<FileCredentialStore>(std::move(file));
}

Result<std::shared_ptr<CredentialStore>> system_credential_store() {
  const char* file = std::getenv("QUORVEL_CREDENTIAL_FILE");
  if (file != nullptr && *file != '\0') {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      log::warn(kTarget, "credentials are kept unencrypted in {} (QUORVEL_CREDENTIAL_FILE)", file);
    });
    return file_credential_store(file);
  }
  return secret_service_store();
}

}  // namespace quorvel::platform

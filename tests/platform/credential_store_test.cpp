// The credential stores: the JSON file store, and the Secret Service through libsecret against a
// real gnome-keyring-daemon on a private session bus (unlocked without a prompt).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "common/child_process.h"
#include "common/files.h"
#include "platform/credential_store.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// What every store does with entries: written, replaced, kept apart by service and account,
// deleted, and deleting a missing one is fine.
void exercise(CredentialStore& store) {
  EXPECT_EQ(store.read("quorvel", "calendar.google").value(), std::nullopt);
  ASSERT_TRUE(store.write("quorvel", "calendar.google", "1//first"));
  ASSERT_TRUE(store.write("quorvel", "calendar.google", "1//second \u00e9\"\n"));
  ASSERT_TRUE(store.write("quorvel", "calendar.ics", "https://cal.example.com/private/a.ics"));
  ASSERT_TRUE(store.write("other", "calendar.google", "theirs"));
  EXPECT_EQ(store.read("quorvel", "calendar.google").value(), "1//second \u00e9\"\n");
  EXPECT_EQ(store.read("other", "calendar.google").value(), "theirs");
  ASSERT_TRUE(store.remove("quorvel", "calendar.google"));
  EXPECT_EQ(store.read("quorvel", "calendar.google").value(), std::nullopt);
  EXPECT_EQ(store.read("quorvel", "calendar.ics").value(), "https://cal.example.com/private/a.ics");
  EXPECT_TRUE(store.remove("quorvel", "calendar.google"));
  EXPECT_TRUE(store.remove("quorvel", "calendar.microsoft"));
}

TEST(FileCredentialStore, KeepsEntriesPrivately) {
  test::TempDir dir;
  const fs::path file = dir.path() / "private/credentials.json";
  auto store = file_credential_store(file);
  exercise(*store);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second store on the same file sees the same entries.
  EXPECT_EQ(file_credential_store(file)->read("quorvel", "calendar.ics").value(), "https://cal.example.com/private/a.ics");
}

TEST(FileCredentialStore, ADamagedFileFailsWithoutShowingItsContent) {
  test::TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  ASSERT_TRUE(write_file_atomic(file, R"({"quorvel": {"calendar.google": "1//token"}, "x": 1})"));
  auto store = file_credential_store(file);
  auto read = store->read("quorvel", "calendar.google");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().what().find("1//token"), std::string::npos) << read.error().what();
  EXPECT_FALSE(store->write("quorvel", "calendar.google", "new"));
}

TEST(SystemCredentialStore, TheFileIsUsedOnlyWhenNamed) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("QUORVEL_CREDENTIAL_FILE", (dir.path() / "c.json").string());
  auto store = system_credential_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->write("quorvel", "calendar.ics", "x"));
  EXPECT_TRUE(fs::exists(dir.path() / "c.json"));
}

// A private session bus with gnome-keyring's Secret Service, unlocked with a password on its
// standard input so that nothing prompts. One for the whole process: libsecret keeps its
// connection to the first bus it meets. Both daemons are this process's children, ended at exit.
struct PrivateKeyring {
  test::TempDir home;
  std::optional<ChildProcess> bus;
  std::optional<ChildProcess> keyring;
  bool ready = false;

  PrivateKeyring() {
    if (!fs::exists("/usr/bin/gnome-keyring-daemon") || !fs::exists("/usr/bin/dbus-daemon")) return;
    const fs::path dir = home.path();
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    // The bus's children (an activated service) take its environment: set it first.
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto started = ChildProcess::spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!started) return;
    bus.emplace(std::move(*started));
    UniqueFd out(bus->take_stdout());
    std::string address;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') address += c;
    if (address.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    SpawnOptions piped;
    piped.pipe_stdin = true;
    auto daemon = ChildProcess::spawn("/usr/bin/gnome-keyring-daemon",
                                      {"--foreground", "--unlock", "--components=secrets"}, piped);
    if (!daemon) return;
    keyring.emplace(std::move(*daemon));
    UniqueFd in(keyring->take_stdin());
    (void)write_all(in.get(), "test-pass");
    in.reset();
    // Asked without libsecret, which would have the bus start a second, locked keyring.
    for (int i = 0; i < 200 && !ready; ++i) {
      auto owner = test::run_process("/usr/bin/dbus-send",
                                     {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      ready = owner.out.find("boolean true") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static PrivateKeyring& get() {
    static PrivateKeyring keyring;
    return keyring;
  }
};

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateKeyring::get().ready) {
      GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are needed for the Secret Service tests";
    }
  }
  const fs::path& home() const { return PrivateKeyring::get().home.path(); }
};

TEST_F(SecretService, KeepsEntriesInTheKeyring) {
  auto store = secret_service_store();
  ASSERT_TRUE(store) << store.error().what();
  ASSERT_TRUE((*store)->remove("quorvel", "calendar.google"));  // a repeated run starts afresh
  ASSERT_TRUE((*store)->remove("quorvel", "calendar.ics"));
  ASSERT_TRUE((*store)->remove("other", "calendar.google"));
  exercise(**store);
  ASSERT_TRUE((*store)->write("quorvel", "calendar.microsoft", "0.A-refresh"));
  // The value is the keyring's: secret-tool-style lookups by the same attributes find it, and
  // nothing was written in the clear under the data folder.
  auto again = secret_service_store();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->read("quorvel", "calendar.microsoft").value(), "0.A-refresh");
  for (const auto& entry : fs::recursive_directory_iterator(home() / "data")) {
    if (!entry.is_regular_file()) continue;
    auto text = read_file(entry.path());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("0.A-refresh"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quorvel::platform

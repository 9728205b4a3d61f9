// One program per user and data folder: the first start listens, later starts hand their links
// over, and only peers of the same user are heard.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/single_instance.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class Received {
 public:
  SingleInstance::LinksHandler handler() {
    return [this](std::vector<std::string> links) {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(links));
      changed_.notify_all();
    };
  }
  std::vector<std::vector<std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return batches_.size() >= count; });
    return batches_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
};

TEST(SingleInstance, LaterStartsHandTheirLinksToTheFirst) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "instance";
  Received received;
  auto first = SingleInstance::claim(dir, received.handler());
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*first)->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second claim finds the first and gets no listener.
  auto second = SingleInstance::claim(dir, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ASSERT_TRUE(forward_links(dir, {"quorvel://pause?minutes=5", "quorvel://toggle"}));
  ASSERT_TRUE(forward_links(dir, {}));
  EXPECT_EQ(received.wait_for(2), (std::vector<std::vector<std::string>>{
                                      {"quorvel://pause?minutes=5", "quorvel://toggle"}, {}}));
  EXPECT_FALSE(forward_links(dir, std::vector<std::string>(17, "quorvel://pause")));

  // When the first ends, its socket goes, and the next start is the first again.
  first->reset();
  EXPECT_FALSE(fs::exists(dir / "instance.sock"));
  auto error = forward_links(dir, {"quorvel://resume"});
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().what().starts_with("no running instance answers")) << error.error().what();
  auto third = SingleInstance::claim(dir, received.handler());
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(SingleInstance, ALaterStartCanAskTheFirstToQuit) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "instance";
  Received received;
  std::atomic<int> quits{0};
  auto first = SingleInstance::claim(dir, received.handler(), [&] { ++quits; });
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(forward_quit(dir));
  ASSERT_TRUE(forward_links(dir, {"quorvel://resume"}));
  // The request was answered before it was carried out: the links after it show it has been.
  EXPECT_EQ(received.wait_for(1), (std::vector<std::vector<std::string>>{{"quorvel://resume"}}));
  EXPECT_EQ(quits.load(), 1);
  first->reset();
  EXPECT_FALSE(forward_quit(dir));
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "shared";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto claimed = SingleInstance::claim(dir, nullptr);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().what(), dir.string() + " is not a private folder of this user");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "link");
  EXPECT_FALSE(SingleInstance::claim(tmp.path() / "link", nullptr));
}

TEST(SingleInstance, HearsNoPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "instance";
  Received received;
  auto first = SingleInstance::claim(dir, received.handler());
  ASSERT_TRUE(first && *first);
  // Let the other user reach the socket at all, so that only the peer check stands in the way.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod((*first)->socket_path().c_str(), 0666);
  // The server may close before, while or after the client writes: any of those is a refusal.
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "  s.sendall(b'[\"quorvel://pause\"]')\n"
      "  s.shutdown(socket.SHUT_WR)\n"
      "  print(repr(s.recv(16)))\n"
      "except (BrokenPipeError, ConnectionResetError):\n"
      "  print(repr(b''))\n";
  auto result = test::run_process("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                       "/usr/bin/python3", "-c", client,
                                                       (*first)->socket_path().string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "b''\n");
  // The same message from this user is taken.
  ASSERT_TRUE(forward_links(dir, {"quorvel://resume"}));
  EXPECT_EQ(received.wait_for(1), (std::vector<std::vector<std::string>>{{"quorvel://resume"}}));
}

}  // namespace
}  // namespace quorvel::platform

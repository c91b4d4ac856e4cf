// A background session's identifier is the caller's text: it never names a folder outside the
// sessions folder, however it is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/net/url_session.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temporary_container.h"

namespace platform {
namespace {

// Each identifier is opened as a real session under sessions, which sits one level below root so
// that a folder made beside it can be seen. The process id in root's name keeps concurrent test
// runs apart.
TEST(BackgroundIdentifierTest, StoresStayInsideTheSessionsFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("bg-identifier-" + std::to_string(::getpid()));
  const auto sessions = root / "sessions";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(sessions);
  // Taken as a path, ".." would be root itself and "../../escaped" would land beside root. The
  // last one, 300 characters, is longer than the 255 bytes common file systems allow for a name,
  // so it cannot be used as it stands.
  const std::string identifiers[] = {
      "plain.identifier_1", "..", "../../escaped", "a/b", "com.example_{\"_destURL\":\"file:\\/\\/\\/tmp\\/x\"}",
      std::string(300, 'x'),
  };
  for (const auto& identifier : identifiers) {
    auto configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
    configuration.setBackgroundDirectory(sessions.string());
    auto session = URLSession::sessionWithConfiguration(configuration);
    // The weak pointer tells when the session is really gone: after invalidating it and dropping
    // this reference, the main loop runs until whatever still holds the session lets go.
    std::weak_ptr<URLSession> weak = session;
    session->invalidateAndCancel();
    session.reset();
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return weak.expired(); }));
  }
  // Every store is one folder directly inside; nothing was made beside it.
  std::size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    ++folders;
  }
  // Six identifiers must give six folders: one that escaped would be missing here, and two sharing
  // a folder would lower the count as well.
  EXPECT_EQ(folders, std::size(identifiers));
  EXPECT_TRUE(std::filesystem::exists(sessions / "plain.identifier_1"));
  std::size_t besides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) besides += entry.path() != sessions;
  EXPECT_EQ(besides, 0u);
  std::filesystem::remove_all(root);
}

TEST(BackgroundIdentifierTest, UploadBodiesAreOwnerOnlyCopiesAndLeftoversGo) {
  const auto root = std::filesystem::temp_directory_path() / ("bg-upload-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const auto body = root / "body.bin";
  std::ofstream(body) << "payload";
  auto configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("uploads");
  configuration.setBackgroundDirectory((root / "sessions").string());
  const auto store = root / "sessions" / "uploads";
  {
    auto session = URLSession::sessionWithConfiguration(configuration);
    // The task is never resumed, as only the copy matters here; it must exist as soon as the task
    // is made.
    auto task = session->uploadTaskWithRequest(URLRequest(URL::URLWithString("http://127.0.0.1:1/")), URL::fileURLWithPath(body.string()));
    ASSERT_TRUE(task);
    const auto copy = task->originalRequest()->HTTPBodyFile();
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::filesystem::path(*copy).parent_path(), store);
    // Masking with perms::all leaves the nine rwx bits, so the file must be exactly 0600 and its
    // folder 0700.
    EXPECT_EQ(std::filesystem::status(*copy).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    std::weak_ptr<URLSession> weak = session;
    session->invalidateAndCancel();
    session.reset();
    // The first session must be gone before its identifier and store are used again below.
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return weak.expired(); }));
  }
  // A copy no record names (a killed run's) goes when the session is made again.
  std::ofstream(store / "upload-left1.body") << "stale";
  auto again = URLSession::sessionWithConfiguration(configuration);
  // Checked without running the main loop, so the clean-up has to happen while the session is
  // being made.
  EXPECT_FALSE(std::filesystem::exists(store / "upload-left1.body"));
  std::weak_ptr<URLSession> weak = again;
  again->invalidateAndCancel();
  again.reset();
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return weak.expired(); }));
  std::filesystem::remove_all(root);
}

// Without a folder of their own, sessions live in the container the process uses, including a root
// set for the process (not the user's data directory behind it).
TEST(BackgroundIdentifierTest, WithoutAFolderSessionsLiveInTheContainersLibrary) {
  testsupport::TemporaryContainer container;
  const auto sessions = std::filesystem::path(container.root()) / "Library" / "URLSessions";
  auto configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("in.container");
  // No folder was set, so the path is worked out from the container's root, and it can be asked
  // for before the session exists.
  EXPECT_EQ(configuration.resolvedBackgroundDirectory(), sessions.string());
  auto session = URLSession::sessionWithConfiguration(configuration);
  EXPECT_TRUE(std::filesystem::is_directory(sessions / "in.container"));
  std::weak_ptr<URLSession> weak = session;
  session->invalidateAndCancel();
  session.reset();
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace platform

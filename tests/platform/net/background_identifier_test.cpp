// A background session's identifier is the caller's text: it never names a folder outside the
// sessions folder, however it is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/net/url_session.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
namespace {

TEST(BackgroundIdentifierTest, StoresStayInsideTheSessionsFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("bg-identifier-" + std::to_string(::getpid()));
  const auto sessions = root / "sessions";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(sessions);
  const std::string identifiers[] = {
      "plain.identifier_1", "..", "../../escaped", "a/b", "com.example_{\"_destURL\":\"file:\\/\\/\\/tmp\\/x\"}",
      std::string(300, 'x'),
  };
  for (const auto& identifier : identifiers) {
    auto configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
    configuration.setBackgroundDirectory(sessions.string());
    auto session = URLSession::sessionWithConfiguration(configuration);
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
  EXPECT_EQ(folders, std::size(identifiers));
  EXPECT_TRUE(std::filesystem::exists(sessions / "plain.identifier_1"));
  std::size_t besides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) besides += entry.path() != sessions;
  EXPECT_EQ(besides, 0u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace platform

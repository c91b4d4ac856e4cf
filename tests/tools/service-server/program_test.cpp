// The service-server program as scripts start it: every answer, whichever endpoint gives it (installations,
// crash settings, measurement upload and configuration, experiments, a path none takes), is one whole line
// on standard error with the program's name, the method, the path without its query and the status, also
// when many connections are answered at the same time.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"

namespace serviceserver {
namespace {

constexpr int kLineTimeoutMillis = testspawn::kLineMillis;

struct Call {
  const char* method;
  const char* path;
};

TEST(ServiceServerProgramTest, EveryAnswerOfEveryEndpointIsOneWholeLineAlsoWhenAnsweredAtOnce) {
  const Call calls[] = {
      {"GET", "/spi/v2/platforms/linux/vov/1:1:linux:ab/settings"},
      {"GET", "/config/app/1:1:linux:ab"},
      {"POST", "/a"},
      {"POST", "/sdk-exp"},
      {"POST", "/v1/projects/stand-in/installations/"},
      {"GET", "/no/such/path"},
      {"POST", "/no/such/path"},
  };
  testspawn::SpawnOptions options;
  options.outputPipe = true;
  options.keepErrors = true;
  testspawn::Child program(SERVICE_SERVER_PROGRAM, {SERVICE_SERVER_PROGRAM, "--port", "0"}, options);
  const std::string listening = program.readLine(kLineTimeoutMillis);
  const std::string prefix = "service-server listening on http://127.0.0.1:";
  ASSERT_TRUE(listening.starts_with(prefix)) << listening;
  const int port = std::stoi(listening.substr(prefix.size()));

  constexpr int kThreads = 8;
  constexpr int kRoundsEach = 4;
  std::vector<std::vector<std::string>> expected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client http("127.0.0.1", port);
      for (int round = 0; round < kRoundsEach; ++round) {
        for (const Call& call : calls) {
          // The query never reaches the log.
          const std::string target = std::string(call.path) + "?round=" + std::to_string(round);
          const httplib::Result answer = std::string(call.method) == "GET" ? http.Get(target)
                                                                            : http.Post(target, "{}", "application/json");
          if (!answer) continue;
          expected[t].push_back(std::string("service-server: ") + call.method + " " + call.path + " " +
                                std::to_string(answer->status));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> all;
  for (const auto& lines : expected) all.insert(all.end(), lines.begin(), lines.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRoundsEach) * std::size(calls));

  const testspawn::Ending ended = program.stop();  // its workers have noted every answer once it has gone
  EXPECT_TRUE(ended.exited(0));
  std::vector<std::string> logged;
  std::istringstream text(ended.errors);
  for (std::string line; std::getline(text, line);) logged.push_back(line);
  std::sort(all.begin(), all.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, all);
}

}  // namespace
}  // namespace serviceserver

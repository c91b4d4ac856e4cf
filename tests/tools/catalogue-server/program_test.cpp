// The catalogue-server program as scripts start it: flags, the listening line, generated chapter audio,
// and a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/spawn.h"
#include "tests/tools/catalogue-server/signed_client.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

constexpr int kLineTimeoutMillis = testspawn::kLineMillis;

// The program started by the test kit, which judges how it ends. Standard output is read line by line;
// standard error is kept by the kit and read as it grows.
class Program {
 public:
  explicit Program(const std::vector<std::string>& flags) : child_(start(flags)) {
    if (!child_.started()) throw std::runtime_error("spawn");
  }

  // The next line the program writes to standard output, or empty when none comes in time.
  std::string readLine() { return child_.readLine(kLineTimeoutMillis); }

  // The first `count` lines of standard error once there are that many (bounded wait), or what came.
  std::vector<std::string> errorLines(std::size_t count) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineTimeoutMillis);
    do {
      lines.clear();
      std::istringstream text(errors());
      for (std::string line; lines.size() < count && std::getline(text, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // another process: nothing to pump
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }

  std::string errors() {
    if (auto ended = child_.wait(0)) return ended->errors;
    return child_.errorsSoFar();
  }

  // Sends SIGTERM and returns the exit status.
  int stop() { return child_.stop().exitCode(); }

  int wait() { return child_.wait().value_or(testspawn::Ending{}).exitCode(); }

 private:
  static testspawn::Child start(const std::vector<std::string>& flags) {
    std::vector<std::string> args{CATALOGUE_SERVER_PROGRAM};
    args.insert(args.end(), flags.begin(), flags.end());
    testspawn::SpawnOptions options;
    options.outputPipe = true;
    options.keepErrors = true;
    return testspawn::Child(CATALOGUE_SERVER_PROGRAM, args, options);
  }

  testspawn::Child child_;
};

int portOf(const std::string& line) {
  const std::string prefix = "catalogue-server listening on http://127.0.0.1:";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return line.starts_with(prefix) ? std::stoi(line.substr(prefix.size())) : 0;
}

TEST(ProgramTest, ServesTheSampleWithGeneratedAudioUntilTerminated) {
  Program program({"--port", "0", "--key", "Zz9YyXx8WwVv7UuTt6Ss"});
  int port = portOf(program.readLine());
  ASSERT_GT(port, 0);

  SignedClient client(port, "Zz9YyXx8WwVv7UuTt6Ss");
  Session user = client.registerUser();
  auto details = client.getJson("getbookdetails", {{"book", "1001"}}, user);
  std::string link = decodeTexts(details["chlist"])[0]["link"];
  auto audio = client.http().Get(link.substr(link.find("/files/")));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 200);
  EXPECT_EQ(audio->body.substr(0, 4), "RIFF");
  EXPECT_EQ(SignedClient(port).get("newuser", {}, std::nullopt)->status, 401);

  EXPECT_EQ(program.stop(), 0);
}

TEST(ProgramTest, LoadsTheCatalogueFile) {
  auto path = std::filesystem::temp_directory_path() / ("catalogue-" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << R"({"books": [{"id": 7, "title": "From a file",
                             "chapters": [{"title": "One", "link": "/files/7/1.wav"}]}]})";
  Program program({"--catalogue", path.string()});
  int port = portOf(program.readLine());
  ASSERT_GT(port, 0);

  SignedClient client(port);
  Session user = client.registerUser();
  EXPECT_EQ(client.getJson("getbookdetails", {{"book", "7"}}, user)["title_key"], "From a file");
  EXPECT_EQ(client.http().Get("/files/7/1.wav")->status, 200);
  EXPECT_EQ(program.stop(), 0);
  std::filesystem::remove(path);
}

// A second server on a port in use does not share it: it says so and exits with a failure, and the
// first one keeps answering.
TEST(ProgramTest, APortInUseIsRefusedWithAMessage) {
  Program first({"--port", "0"});
  const int port = portOf(first.readLine());
  ASSERT_GT(port, 0);
  Program second({"--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.errors(),
            "catalogue-server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
  SignedClient(port).registerUser();
  EXPECT_EQ(first.stop(), 0);
}

// Each answer is one line on standard error: the program's name, method, path (never its query) and
// status, whatever the route, also for a refused call and a path no route takes. Lines of calls on
// several connections may come in any order.
TEST(ProgramTest, NotesEveryAnswerByMethodPathAndStatus) {
  Program program({"--port", "0"});
  const int port = portOf(program.readLine());
  ASSERT_GT(port, 0);

  SignedClient client(port);
  Session user = client.registerUser();
  client.getJson("search", {{"limit", "40"}, {"offset", "0"}, {"query", "wren"}}, user);
  EXPECT_EQ(SignedClient(port).get("getrecs", {{"limit", "1"}, {"offset", "0"}}, std::nullopt)->status, 401);
  EXPECT_EQ(client.http().Get("/files/1001/01.wav?part=1")->status, 200);
  EXPECT_EQ(client.http().Get("/pictures/nothing")->status, 404);
  EXPECT_EQ(client.http().Get("/no/such/route")->status, 404);

  std::vector<std::string> lines = program.errorLines(6);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "catalogue-server: GET /api/getrecs 401", "catalogue-server: GET /api/newuser 200",
                       "catalogue-server: GET /api/search 200", "catalogue-server: GET /files/1001/01.wav 200",
                       "catalogue-server: GET /no/such/route 404", "catalogue-server: GET /pictures/nothing 404"}));
  EXPECT_EQ(program.stop(), 0);
}

// Answers given at the same time on many connections are still one whole line each: no line is cut into
// by another, and there is exactly one per answer.
TEST(ProgramTest, AnswersAtTheSameTimeAreOneWholeLineEach) {
  Program program({"--port", "0"});
  const int port = portOf(program.readLine());
  ASSERT_GT(port, 0);
  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 25;
  std::vector<std::vector<std::string>> expected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client http("127.0.0.1", port);
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string path = i % 2 ? "/pictures/none-" + std::to_string(t) : "/api/getrecs";
        auto answer = http.Get(path + "?limit=" + std::to_string(i));
        if (answer) expected[t].push_back("catalogue-server: GET " + path + " " + std::to_string(answer->status));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> all;
  for (const auto& lines : expected) all.insert(all.end(), lines.begin(), lines.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRequestsEach));
  EXPECT_EQ(program.stop(), 0);  // its workers have noted every answer once it has gone
  std::vector<std::string> logged;
  std::istringstream text(program.errors());
  for (std::string line; std::getline(text, line);) logged.push_back(line);
  std::sort(all.begin(), all.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, all);
}

TEST(ProgramTest, RefusesUnknownFlags) {
  Program program({"--colour", "blue"});
  EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace catalogue::testing

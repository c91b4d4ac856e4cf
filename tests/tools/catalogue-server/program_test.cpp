// The catalogue-server program as scripts start it: flags, the listening line, generated chapter audio,
// and a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/tools/catalogue-server/signed_client.h"

extern char** environ;

namespace catalogue::testing {
namespace {

using nlohmann::json;

constexpr int kLineTimeoutMillis = 10000;

class Program {
 public:
  // With `withErrors`, standard error comes through the same lines as standard output.
  explicit Program(const std::vector<std::string>& flags, bool withErrors = false) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args{CATALOGUE_SERVER_PROGRAM};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    output_ = fds[0];
    if (failed != 0) throw std::runtime_error("spawn");
  }

  ~Program() {
    if (pid_ > 0) stop();
    close(output_);
  }

  // The next line the program writes, or empty when none comes in time.
  std::string readLine() {
    std::string line;
    char c = 0;
    pollfd readable{output_, POLLIN, 0};
    while (poll(&readable, 1, kLineTimeoutMillis) == 1 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Sends SIGTERM and returns the exit status.
  int stop() {
    kill(pid_, SIGTERM);
    return wait();
  }

  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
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
  Program second({"--port", std::to_string(port)}, true);
  const std::string line = second.readLine();
  EXPECT_EQ(line, "catalogue-server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(second.wait(), 1);
  SignedClient(port).registerUser();
  EXPECT_EQ(first.stop(), 0);
}

// Each answer is one line on standard error: method, path (never its query) and status, whatever the
// route, also for a refused call and a path no route takes. Lines of calls on several connections may
// come in any order.
TEST(ProgramTest, NotesEveryAnswerByMethodPathAndStatus) {
  Program program({"--port", "0"}, true);
  const int port = portOf(program.readLine());
  ASSERT_GT(port, 0);

  SignedClient client(port);
  Session user = client.registerUser();
  client.getJson("search", {{"limit", "40"}, {"offset", "0"}, {"query", "wren"}}, user);
  EXPECT_EQ(SignedClient(port).get("getrecs", {{"limit", "1"}, {"offset", "0"}}, std::nullopt)->status, 401);
  EXPECT_EQ(client.http().Get("/files/1001/01.wav?part=1")->status, 200);
  EXPECT_EQ(client.http().Get("/pictures/nothing")->status, 404);
  EXPECT_EQ(client.http().Get("/no/such/route")->status, 404);

  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(program.readLine());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /api/getrecs 401", "GET /api/newuser 200", "GET /api/search 200",
                                             "GET /files/1001/01.wav 200", "GET /no/such/route 404",
                                             "GET /pictures/nothing 404"}));
  EXPECT_EQ(program.stop(), 0);
}

TEST(ProgramTest, RefusesUnknownFlags) {
  Program program({"--colour", "blue"});
  EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace catalogue::testing

// The signin-provider program as scripts start it: flags, the listening line, an exchange, a console
// that names no secret, and a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

extern char** environ;

namespace signinprovider::testing {
namespace {

using nlohmann::json;

constexpr int kLineTimeoutMillis = 10000;

class Program {
 public:
  explicit Program(const std::vector<std::string>& flags) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> args{SIGNIN_PROVIDER_PROGRAM};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    output_ = out[0];
    errors_ = err[0];
    if (failed != 0) throw std::runtime_error("spawn");
  }

  ~Program() {
    if (pid_ > 0) stop();
    close(output_);
    close(errors_);
  }

  std::string readLine() {
    std::string line;
    char c = 0;
    pollfd readable{output_, POLLIN, 0};
    while (poll(&readable, 1, kLineTimeoutMillis) == 1 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Everything written to standard error; call after the program ended.
  std::string errors() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(errors_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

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
  int errors_ = -1;
};

int portOf(const std::string& line) {
  const std::string prefix = "signin-provider listening on http://127.0.0.1:";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return line.starts_with(prefix) ? std::stoi(line.substr(prefix.size())) : 0;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + name + "=" + httplib::detail::encode_query_param(value);
  }
  return out;
}

TEST(ProgramTest, SignsInAnAccountFromTheFileAndNamesNoSecretOnTheConsole) {
  auto path = std::filesystem::temp_directory_path() / ("accounts-" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << R"([{"sub": "77", "email": "file@example.org", "given_name": "File"}])";
  Program program({"--port", "0", "--client", "1-a.apps.example", "--accounts", path.string(),
                   "--token-lifetime", "30"});
  int port = portOf(program.readLine());
  ASSERT_GT(port, 0);
  httplib::Client http("127.0.0.1", port);

  auto page = http.Get("/o/oauth2/v2/auth?" + form({{"client_id", "1-a.apps.example"},
                                                    {"redirect_uri", "example.apps.1-a:/oauth2callback"},
                                                    {"response_type", "code"}, {"scope", "email"},
                                                    {"verifier", "secret-verifier"}}));
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("file@example.org"), std::string::npos);
  std::smatch request;
  ASSERT_TRUE(std::regex_search(page->body, request, std::regex(R"re(name="request" value="([^"]+)")re")));
  auto approved = http.Post("/o/oauth2/v2/auth/decision",
                            form({{"request", request[1].str()}, {"account", "77"}, {"action", "allow"}}),
                            "application/x-www-form-urlencoded");
  ASSERT_EQ(approved->status, 302);
  std::string location = approved->get_header_value("Location");
  std::string code = httplib::detail::decode_url(location.substr(location.find("code=") + 5, location.find('&') - location.find("code=") - 5), true);
  auto tokens = http.Post("/token",
                          form({{"grant_type", "authorization_code"}, {"code", code}, {"client_id", "1-a.apps.example"},
                                {"redirect_uri", "example.apps.1-a:/oauth2callback"}, {"verifier", "secret-verifier"}}),
                          "application/x-www-form-urlencoded");
  ASSERT_EQ(tokens->status, 200) << tokens->body;
  json body = json::parse(tokens->body);
  EXPECT_EQ(body["expires_in"], 30);

  EXPECT_EQ(program.stop(), 0);
  std::string console = program.errors();
  EXPECT_NE(console.find("POST /token 200"), std::string::npos) << console;
  for (const std::string& secret : {code, std::string("secret-verifier"), body["access_token"].get<std::string>(),
                                    body["refresh_token"].get<std::string>(), request[1].str()}) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret;
  }
  std::filesystem::remove(path);
}

TEST(ProgramTest, RefusesUnknownFlags) {
  Program program({"--colour", "blue"});
  EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace signinprovider::testing

// The signin-provider program as scripts start it: flags, the listening line, an exchange, a console
// that names no secret, and a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/spawn.h"


namespace signinprovider::testing {
namespace {

using nlohmann::json;

constexpr int kLineTimeoutMillis = testspawn::kLineMillis;

// The program started by the test kit, which judges how it ends. Standard output is read line by line;
// standard error is kept by the kit.
class Program {
 public:
  // Throws when the program could not be started, so a test ends there instead of waiting for a
  // line that cannot come.
  explicit Program(const std::vector<std::string>& flags) : child_(start(flags)) {
    if (!child_.started()) throw std::runtime_error("spawn");
  }

  std::string readLine() { return child_.readLine(kLineTimeoutMillis); }

  // Everything written to standard error; call after the program ended.
  std::string errors() { return child_.wait(0).value_or(testspawn::Ending{}).errors; }

  // Ends a program that would otherwise go on serving, and returns its exit code; wait() is for
  // one that ends by itself.
  int stop() { return child_.stop().exitCode(); }

  int wait() { return child_.wait().value_or(testspawn::Ending{}).exitCode(); }

 private:
  // Static because it runs while child_ is still being constructed. The program's path is also the
  // first argument, as argv[0] by convention, with the flags after it.
  static testspawn::Child start(const std::vector<std::string>& flags) {
    std::vector<std::string> args{SIGNIN_PROVIDER_PROGRAM};
    args.insert(args.end(), flags.begin(), flags.end());
    testspawn::SpawnOptions options;
    // readLine() depends on the output pipe and errors() on the kept error text, so both options
    // are needed.
    options.outputPipe = true;
    options.keepErrors = true;
    return testspawn::Child(SIGNIN_PROVIDER_PROGRAM, args, options);
  }

  testspawn::Child child_;
};

int portOf(const std::string& line) {
  const std::string prefix = "signin-provider listening on http://127.0.0.1:";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return line.starts_with(prefix) ? std::stoi(line.substr(prefix.size())) : 0;
}

// Values are percent-encoded and names are taken as they are: example.apps.1-a:/oauth2callback
// becomes example.apps.1-a%3A%2Foauth2callback. The result serves both as a query and as a form
// body.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + name + "=" + httplib::detail::encode_query_param(value);
  }
  return out;
}

TEST(ProgramTest, SignsInAnAccountFromTheFileAndNamesNoSecretOnTheConsole) {
  // The process id keeps test runs going on at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("accounts-" + std::to_string(getpid()) + ".json");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the program reads it.
  std::ofstream(path) << R"([{"sub": "77", "email": "file@example.org", "given_name": "File"}])";
  // Port 0 lets the system choose a free port; the listening line is how the test learns which
  // one.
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
  // Cuts out the text between code= and the first ampersand. In x?code=ab&scope=email, code= is at
  // 2 and the ampersand at 9, so the cut starts at 7 and takes 9 - 2 - 5 = 2 characters. It is
  // decoded because form() encodes it again, and a code encoded twice would not match.
  std::string code = httplib::detail::decode_url(location.substr(location.find("code=") + 5, location.find('&') - location.find("code=") - 5), true);
  auto tokens = http.Post("/token",
                          form({{"grant_type", "authorization_code"}, {"code", code}, {"client_id", "1-a.apps.example"},
                                {"redirect_uri", "example.apps.1-a:/oauth2callback"}, {"verifier", "secret-verifier"}}),
                          "application/x-www-form-urlencoded");
  ASSERT_EQ(tokens->status, 200) << tokens->body;
  json body = json::parse(tokens->body);
  // The 30 comes from the --token-lifetime flag, so this shows that the flag reaches the token
  // answer.
  EXPECT_EQ(body["expires_in"], 30);

  // The program has to end before its error output is collected, so that the console text is
  // complete.
  EXPECT_EQ(program.stop(), 0);
  std::string console = program.errors();
  // Proves that the console was captured and the exchange logged; without it, the searches for
  // secrets below would also pass on empty output.
  EXPECT_NE(console.find("POST /token 200"), std::string::npos) << console;
  // Covers the values that would let a reader of the console act for the user: the code, the
  // verifier, both tokens and the request value behind the decision.
  for (const std::string& secret : {code, std::string("secret-verifier"), body["access_token"].get<std::string>(),
                                    body["refresh_token"].get<std::string>(), request[1].str()}) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret;
  }
  std::filesystem::remove(path);
}

// Answers given at the same time on many connections are one whole line each, one per answer, also for
// a method no route takes.
TEST(ProgramTest, AnswersAtTheSameTimeAreOneWholeLineEach) {
  Program program({"--port", "0"});
  const int port = portOf(program.readLine());
  ASSERT_GT(port, 0);
  constexpr int kThreads = 8;
  constexpr int kRoundsEach = 8;
  // Sized before the threads start, and each thread appends to its own inner list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> expected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      httplib::Client http("127.0.0.1", port);
      for (int round = 0; round < kRoundsEach; ++round) {
        // The query is sent but left out of the expected lines, so the log must name the path
        // alone.
        const std::string query = "?round=" + std::to_string(round);
        const auto note = [&](const char* call, const httplib::Result& answer) {
          // The status is taken from the answer received, so the test compares the log with what
          // clients saw and fixes no status itself. A request without an answer adds no line and
          // shows up in the count below.
          if (answer) expected[t].push_back(std::string("signin-provider: ") + call + " " + std::to_string(answer->status));
        };
        note("GET /oauth2/v3/certs", http.Get("/oauth2/v3/certs" + query));
        note("POST /token", http.Post("/token" + query, "", "text/plain"));
        note("DELETE /nothing", http.Delete("/nothing" + query));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(program.stop(), 0);  // its workers have noted every answer once it has gone
  std::vector<std::string> all;
  for (const auto& lines : expected) all.insert(all.end(), lines.begin(), lines.end());
  // 8 threads x 8 rounds x 3 calls = 192 answers; fewer means that a request failed.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRoundsEach * 3));
  std::vector<std::string> logged;
  std::istringstream text(program.errors());
  for (std::string line; std::getline(text, line);) logged.push_back(line);
  // The order of lines from different threads is up to chance, so both lists are sorted first.
  // Comparing them whole then catches a missing, doubled or torn line, and any other output on
  // standard error.
  std::sort(all.begin(), all.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, all);
}

TEST(ProgramTest, RefusesUnknownFlags) {
  Program program({"--colour", "blue"});
  // The program ends by itself here, so the test waits for it and sends no stop. Exit code 2 sets
  // a refused command line apart from the 0 of a clean stop.
  EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace signinprovider::testing

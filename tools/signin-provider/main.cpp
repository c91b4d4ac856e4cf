// The stand-in account provider as a program, for running the application against it:
//   signin-provider [--host 127.0.0.1] [--port 8481] [--client <client id>]... [--accounts <file.json>]
//                   [--token-lifetime <seconds>] [--config-prefix <path>]
// The accounts file is an array of {"sub","email","email_verified","given_name","family_name","picture","hd"}.
// Every answer is one line on standard error: the program's name, the method, the path (never its query)
// and the status, written whole.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/signin-provider/provider.h"

namespace {

constexpr const char* kName = "signin-provider";

// Writes one line to standard error in a single call: the server's worker threads note their answers at
// the same time, and lines written piece by piece would mix.
void writeLine(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}


constexpr const char* kUsage =
    "usage: signin-provider [--host 127.0.0.1] [--port 8481] [--client <client id>]... [--accounts <file.json>]\n"
    "                       [--token-lifetime <seconds>] [--config-prefix <path>]\n";
constexpr int kDefaultPort = 8481;

std::vector<signinprovider::Account> loadAccounts(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  nlohmann::json list = nlohmann::json::parse(file);
  if (!list.is_array()) throw std::runtime_error(path + " is not an array of accounts");
  std::vector<signinprovider::Account> accounts;
  for (const auto& item : list) {
    signinprovider::Account account{item.at("sub").get<std::string>(), item.at("email").get<std::string>()};
    account.emailVerified = item.value("email_verified", true);
    account.givenName = item.value("given_name", "");
    account.familyName = item.value("family_name", "");
    account.picture = item.value("picture", "");
    account.hostedDomain = item.value("hd", "");
    accounts.push_back(std::move(account));
  }
  return accounts;
}

bool parseArguments(int argc, char** argv, signinprovider::ProviderOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = std::stoi(value);
    } else if (flag == "--client") {
      options.clients.push_back(signinprovider::Client{value});
    } else if (flag == "--accounts") {
      options.accounts = loadAccounts(value);
    } else if (flag == "--token-lifetime") {
      options.accessTokenLifetime = std::chrono::seconds(std::stoi(value));
    } else if (flag == "--config-prefix") {
      options.configPrefix = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signinprovider::ProviderOptions options;
  options.port = kDefaultPort;
  try {
    if (!parseArguments(argc, argv, options)) {
      std::cerr << kUsage;
      return 2;
    }
    options.accessLog = [](const std::string& method, const std::string& path, int status) {
      writeLine(std::string(kName) + ": " + method + " " + path + " " + std::to_string(status));
    };
    // Blocked before the server's threads start, so that only the wait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    signinprovider::SigninProvider provider(options);
    provider.start();
    std::cout << "signin-provider listening on " << provider.baseURL() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    provider.stop();
  } catch (const std::exception& error) {
    writeLine(std::string(kName) + ": " + error.what());
    return 1;
  }
  return 0;
}

// The stand-in service server as a program, for running the application against it:
//   service-server [--host 127.0.0.1] [--port 8482] [--api-key <key>] [--crash-reports <folder>]
//                  [--measurement-app <app id>]
// Every answer is one line on standard error: the program's name, the method, the path (never its query)
// and the status, written whole. The measurement configuration is served for the stand-in application's
// app ID (or the one given), as the real service does for an application it knows; any other app ID is
// answered 404.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

#include "tools/service-server/service_server.h"

namespace {

constexpr const char* kName = "service-server";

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
    "usage: service-server [--host 127.0.0.1] [--port 8482] [--api-key <key>] [--crash-reports <folder>]\n"
    "                      [--measurement-app <app id>]\n";
constexpr int kDefaultPort = 8482;
// The app ID of the application's service property list, as the default API key is its key.
constexpr const char* kDefaultMeasurementAppID = "1:482130000001:ios:5f2c0a9e7b1d4c3a";

bool parseArguments(int argc, char** argv, serviceserver::ServerOptions& options, std::string& crashReports,
                    std::string& measurementApp) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = std::stoi(value);
    } else if (flag == "--api-key") {
      options.apiKey = value;
    } else if (flag == "--crash-reports") {
      crashReports = value;
    } else if (flag == "--measurement-app") {
      measurementApp = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  serviceserver::ServerOptions options;
  options.port = kDefaultPort;
  std::string crashReports;
  std::string measurementApp = kDefaultMeasurementAppID;
  try {
    if (!parseArguments(argc, argv, options, crashReports, measurementApp)) {
      std::cerr << kUsage;
      return 2;
    }
    options.accessLog = [](const std::string& method, const std::string& path, int status) {
      writeLine(std::string(kName) + ": " + method + " " + path + " " + std::to_string(status));
    };
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    serviceserver::ServiceServer server(options);
    // Every crash report received is written there, one folder per report.
    if (!crashReports.empty()) server.uploads().setCrashReportFolder(crashReports);
    server.measurement().setConfig(measurementApp, serviceserver::ConfigFixture{});
    server.start();
    std::cout << "service-server listening on " << server.baseURL() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& error) {
    writeLine(std::string(kName) + ": " + error.what());
    return 1;
  }
  return 0;
}

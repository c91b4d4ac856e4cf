// The stand-in service server as a program, for running the application against it:
//   service-server [--host 127.0.0.1] [--port 8482] [--api-key <key>] [--crash-reports <folder>]
//                  [--measurement-app <app id>]
// Every answer is noted on standard error by method, path and status only. The measurement configuration
// is served for the stand-in application's app ID (or the one given), as the real service does for an
// application it knows; any other app ID is answered 404.

#include <csignal>
#include <iostream>
#include <string>

#include "tools/service-server/service_server.h"

namespace {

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
      std::cerr << method << " " << path << " " << status << std::endl;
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
    std::cerr << "service-server: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

// The stand-in catalogue server as a program, for running the application against it:
//   catalogue-server [--host 127.0.0.1] [--port 0] [--key <signing key>] [--catalogue <file.json>]
// Every chapter link that is a "/files/" path of the server gets a generated minute of tone as its audio.
// Every answer is one line on standard error: the program's name, the method, the path (never its query)
// and the status, written whole.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/pictures.h"
#include "tools/catalogue-server/wav.h"

namespace {

constexpr const char* kName = "catalogue-server";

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
    "usage: catalogue-server [--host 127.0.0.1] [--port 0] [--key <signing key>] [--catalogue <file.json>]\n";
constexpr std::string_view kFilesPrefix = "/files/";
// A minute per chapter, its loudness changing every tenth of a second, so the waveform has a shape.
constexpr double kChapterSeconds = 60.0;
constexpr int kChapterSampleRate = 8000;
constexpr double kLoudnessStepSeconds = 0.1;

struct Arguments {
  catalogue::ServerOptions options;
  std::string cataloguePath;
};

bool parseArguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (flag == "--host") {
      arguments.options.host = value;
    } else if (flag == "--port") {
      arguments.options.port = std::stoi(value);
    } else if (flag == "--key") {
      arguments.options.signingKey = value;
    } else if (flag == "--catalogue") {
      arguments.cataloguePath = value;
    } else {
      return false;
    }
  }
  return true;
}

catalogue::Catalogue loadCatalogue(const std::string& path) {
  if (path.empty()) return catalogue::sampleCatalogue();
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  return catalogue::catalogueFromJson(nlohmann::json::parse(file));
}

void registerChapterAudio(catalogue::CatalogueServer& server, const catalogue::Catalogue& books) {
  std::string tone = catalogue::makeVaryingToneWav(kChapterSeconds, kChapterSampleRate, kLoudnessStepSeconds);
  for (const auto& book : books.books) {
    for (const auto& chapter : book.chapters) {
      for (const std::string& link : {chapter.link, chapter.altLink}) {
        if (link.starts_with(kFilesPrefix)) server.setFile(link.substr(kFilesPrefix.size()), tone);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  try {
    if (!parseArguments(argc, argv, arguments)) {
      std::cerr << kUsage;
      return 2;
    }
    arguments.options.accessLog = [](const std::string& method, const std::string& path, int status) {
      writeLine(std::string(kName) + ": " + method + " " + path + " " + std::to_string(status));
    };
    // Blocked before the server's threads start, so that only the wait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    catalogue::Catalogue books = loadCatalogue(arguments.cataloguePath);
    // With a known port the pictures are this server's own (an address chosen at start cannot be).
    if (arguments.options.port != 0) {
      catalogue::pointPicturesAt(books, "http://" + arguments.options.host + ":" + std::to_string(arguments.options.port));
    }
    // Numbered from the clock: a start never hands out a number an earlier start gave, as a real server
    // does not (one start registers far fewer users than a microsecond count moves between two).
    catalogue::CatalogueServer server(
        std::make_shared<catalogue::CatalogueState>(books, catalogue::CatalogueState::firstUserIdFromClock()),
        arguments.options);
    registerChapterAudio(server, books);
    server.start();
    std::cout << "catalogue-server listening on " << server.baseUrl() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& error) {
    writeLine(std::string(kName) + ": " + error.what());
    return 1;
  }
  return 0;
}

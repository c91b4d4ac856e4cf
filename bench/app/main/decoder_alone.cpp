// The idle-window benchmark's baseline for a playing chapter: the chapter at the address given plays
// through the platform's player (download, decoding, the sound device) with nothing else around it, no
// window, no screens, until the process is stopped. What this process costs is what the application
// cannot avoid while it plays. Plain http is allowed: the address is the benchmark's loopback server.
#include <cstdio>

#include "platform/dispatch/run_loop.h"
#include "platform/media/player.h"
#include "platform/media/player_item.h"
#include "platform/media/url_asset.h"
#include "platform/net/url.h"
#include "platform/net/url_session_configuration.h"

int main(int argc, char** argv) {
  const auto url = argc == 2 ? platform::URL::URLWithString(argv[1]) : std::nullopt;
  if (!url) {
    std::fprintf(stderr, "usage: %s CHAPTER-URL\n", argv[0]);
    return 2;
  }
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  const auto player = platform::Player::create(platform::PlayerItem::create(platform::URLAsset::create(*url)));
  player->play();
  platform::RunLoop::main().run();
  return 0;
}

// What the listener is told, and what stays of an account, in the built executable's real window under
// Xvfb, driven through the X test extension as a new user would (mouse and keys only). The words of an
// alert are read from the window's picture: each line of dark ink in the alert's panel is measured and
// set against the same words laid out in the alert's fonts at its width, so a title or message of other
// words does not pass for them.
// - A link to a book the catalogue does not have says "Book not found", a link naming nothing says "Link
//   not understood", each in its own words.
// - An account's session the catalogue forgets while the window is open (the catalogue started again
//   with nothing of its users): the review sent then fails in words that say why, the tabs say the
//   account was signed out; the account's open list offers no Edit and is not listed, Recent holds none
//   of its books; Settings' "Sign in" asks in the browser, where the listener chooses the account.
// - A second home of the account shows, on its own list's row, the name the listener set on the first.
// The desktop's browser is a stand-in that notes the address it is handed; the test does in it what the
// person does. Every process the test starts is stopped by its id.
#include <gtest/gtest.h>
// Before Xlib, whose macros (Success, None, Bool, ...) clash with the HTTP library's names.
#include <httplib.h>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/color.h"
#include "platform/graphics/context.h"
#include "platform/graphics/font.h"
#include "platform/graphics/image.h"
#include "platform/graphics/text_layout.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/main/home_store.h"
#include "tests/app/main/phone_window.h"
#include "tests/app/main/window_fixture.h"
#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/wav.h"
#include "tools/signin-provider/provider.h"

namespace {

using namespace xsession;
using namespace phonewindow;

using windowtest::clickUntilShown;
using windowtest::appleButtonTop;
using windowtest::clickCardSignInUntil;
using windowtest::kUnusedLoopback;
constexpr char kDecisionPath[] = "/o/oauth2/v2/auth/decision";

// The phone window at one pixel per point: the tab bar's labels, the login dialog's Zuderu button and
// Close, My Collections' "+" (an own list's Edit in its place on the list's screen).
constexpr int kTabLabelY = 812 - 83 + 24;
constexpr int kFavouritesTab = 0, kCatalogueTab = 1, kCollectionsTab = 2, kSettingsTab = 4;
constexpr int kDialogSignInX = 187, kDialogSignInY = 404;
constexpr int kDialogCloseX = 315, kDialogCloseY = 274;
constexpr int kBarRightX = 344;
// The favourites' segments in the bar (Favorites, Recent, Downloaded).
constexpr int kRecentSegmentX = 187;
// The book page's "Reviews" (the middle of the three under the description) and, chosen, its first row
// "Review this book"; the review editor (pushed over the page): the first star of its rating, and Send.
constexpr int kReviewsX = 187, kReviewsY = 494;
constexpr int kReviewThisBookY = 557;
constexpr int kStarX = 41, kStarY = 303;
constexpr int kSendX = 187, kSendY = 638;
// A form's Cancel, left in its bar.
constexpr int kFormCancelX = 33;
const Pixel kSystemBlue{0, 122, 255};
// The catalogue's first row.
constexpr std::int64_t kFirstBook = 1001;
const Pixel kBlack{0, 0, 0};

int tabX(int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); }

// ---- words read from a picture ----

// A line of ink: the rows and columns its dark pixels span.
struct InkLine {
  int top = 0, bottom = 0, left = 0, right = 0;
  int width() const { return right - left + 1; }
};

// The lines of dark ink in a box (rows with a dark pixel, a row without between two lines).
std::vector<InkLine> inkLines(const std::function<bool(int, int)>& dark, int x0, int y0, int x1, int y1) {
  std::vector<InkLine> lines;
  bool inLine = false;
  for (int y = y0; y < y1; ++y) {
    int left = -1, right = -1;
    for (int x = x0; x < x1; ++x) {
      if (!dark(x, y)) continue;
      if (left < 0) left = x;
      right = x;
    }
    if (left < 0) {
      inLine = false;
      continue;
    }
    if (!inLine) lines.push_back({y, y, left, right});
    inLine = true;
    auto& line = lines.back();
    line.bottom = y;
    line.left = std::min(line.left, left);
    line.right = std::max(line.right, right);
  }
  return lines;
}

bool darkPixel(const Pixel& p) { return std::max({p.r, p.g, p.b}) < 120; }

// The lines of ink the words make laid out as a label lays them out (wrapped at `width`, centred when
// asked) in `colour` on white, read with `ink`.
std::vector<InkLine> wordsIn(const std::string& words, const platform::Font& font, const platform::Color& colour,
                             const std::function<bool(const Pixel&)>& ink, double width = 340, bool centred = false) {
  platform::TextAttributes attributes;
  attributes.font = font;
  attributes.foregroundColor = colour;
  const platform::AttributedString text(words, attributes);
  platform::TextLayoutOptions options;
  if (centred) options.alignment = platform::TextAlignment::Center;
  const auto laidOut = platform::boundingRect(text, {width, 10000}, platform::StringDrawingOptions::UsesLineFragmentOrigin, options);
  const double height = std::ceil(laidOut.size.height) + 4;
  const auto image = platform::ImageRenderer({width, height}, 1, true).image([&](platform::GraphicsContext& context) {
    context.setFillColor(platform::Color::white(1));
    context.fillRect(platform::Rect(0, 0, width, height));
    context.drawText(text, platform::Rect(0, 0, width, height), options);
  });
  if (!image) return {};
  return inkLines([&](int x, int y) {
    const std::uint32_t argb = image->pixel(x, y);
    return ink(Pixel{static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff), static_cast<int>(argb & 0xff)});
  }, 0, 0, image->pixelWidth(), image->pixelHeight());
}

// Whether the lines read match the words' lines: as many, each as wide (within the pixel or two that
// another position of the same glyphs gives) and as high.
bool sameLines(const std::vector<InkLine>& read, const std::vector<InkLine>& words) {
  if (read.size() != words.size()) return false;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (std::abs(read[i].width() - words[i].width()) > 2) return false;
    if (std::abs((read[i].bottom - read[i].top) - (words[i].bottom - words[i].top)) > 2) return false;
  }
  return true;
}

std::string linesText(const std::vector<InkLine>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += "[" + std::to_string(line.left) + "-" + std::to_string(line.right) + " x " + std::to_string(line.top) +
            "-" + std::to_string(line.bottom) + "]";
  }
  return text.empty() ? "no lines" : text;
}

// An alert's panel (270 wide, in the middle of the window) and the dark lines of its words: its title
// (bold, 17) then its message (13), both 238 wide inside the panel; the buttons under a separator are not
// read. Empty when no alert shows.
const Pixel kPanel{242, 242, 247};
std::vector<InkLine> alertLines(const WindowPicture& picture) {
  if (!picture.valid()) return {};
  const auto panel = [&](int y) {
    const Pixel p = picture.at(58, y);
    return std::abs(p.r - kPanel.r) <= 6 && std::abs(p.g - kPanel.g) <= 6 && std::abs(p.b - kPanel.b) <= 6;
  };
  int top = -1;
  for (int y = 60; y < 760 && top < 0; ++y) {
    bool run = true;
    for (int dy = 0; dy < 24 && run; ++dy) run = panel(y + dy);
    if (run) top = y;
  }
  if (top < 0) return {};
  int bottom = top;
  while (bottom < 780 && panel(bottom)) ++bottom;
  return inkLines([&](int x, int y) { return darkPixel(picture.at(x, y)); }, 60, top, 316, bottom);
}

// An alert come to rest: the whole window dimmed, up to its top (the top bar's near white turns grey),
// and its panel whole in the middle.
bool alertAtRest(const WindowPicture& picture) {
  const Pixel top = picture.at(187, 20);
  if (std::max({top.r, top.g, top.b}) >= 190) return false;
  int panelTop = -1, panelBottom = -1;
  for (int y = 0; y < picture.height(); ++y) {
    const Pixel p = picture.at(187, y);
    if (std::abs(p.r - kPanel.r) <= 6 && std::abs(p.g - kPanel.g) <= 6 && std::abs(p.b - kPanel.b) <= 6) {
      if (panelTop < 0) panelTop = y;
      panelBottom = y;
    }
  }
  return panelTop > 0 && std::abs((panelTop + panelBottom) / 2 - picture.height() / 2) <= 12;
}

// The words an alert should show: its title's lines, then its message's.
std::vector<InkLine> alertWords(const std::string& title, const std::string& message) {
  auto lines = wordsIn(title, platform::Font::boldSystemFont(17), platform::Color::label(), darkPixel, 238, true);
  const auto messageLines = wordsIn(message, platform::Font::systemFont(13), platform::Color::label(), darkPixel, 238, true);
  lines.insert(lines.end(), messageLines.begin(), messageLines.end());
  return lines;
}

// The stand-in catalogue's texts, as the application words them.
constexpr char kBookNotFoundTitle[] = "Book not found";
constexpr char kBookNotFoundMessage[] =
    "The catalogue has no such book: the link may be mistyped, or the book was taken out of the catalogue.";
constexpr char kLinkNotUnderstoodTitle[] = "Link not understood";
constexpr char kLinkNotUnderstoodFormat[] =
    "Pelloran has nothing to open for %@. A link opens a book (/book/<number>), an author (/author/<name>) or "
    "a collection (/collection/<key>).";
constexpr char kReviewFailedTitle[] = "Failed to send review";
constexpr char kReviewSignedOutMessage[] =
    "The Pelloran server no longer knows your session. If you were signed in, you have been signed out: sign "
    "in again in Settings to send it under your account, or Retry to send it without.";
constexpr char kSignedOutTitle[] = "Signed out";
constexpr char kSignedOutMessage[] =
    "The Pelloran server no longer knows your account's session, so you have been signed out. Your "
    "favourites, bookmarks, lists and downloads on this device are kept; sign in again to sync them.";

// The lines of ink of one colour in a box of the picture.
std::vector<InkLine> inkIn(const WindowPicture& picture, const std::function<bool(const Pixel&)>& ink, int x0, int y0, int x1,
                           int y1) {
  return inkLines([&](int px, int py) { return ink(picture.at(px, py)); }, x0, y0, x1, y1);
}
// Text of a row: black or the owner's grey, not the white around it.
bool rowInk(const Pixel& p) { return std::max({p.r, p.g, p.b}) < 190 && std::abs(p.r - p.b) < 24; }
// The bar's blue buttons.
bool blueInk(const Pixel& p) { return p.b > 200 && p.b - p.r > 70; }

// Whether a row of My Collections shows a list named `name` whose owner reads `owner`: two lines of the
// row's text, one under the other, as wide as those words in the row's fonts.
bool collectionRowShows(const WindowPicture& picture, const std::string& name, const std::string& owner) {
  const auto title = wordsIn(name, platform::Font::boldSystemFont(17), platform::Color::label(), rowInk);
  const auto by = wordsIn(owner, platform::Font::systemFont(17 * 0.8), platform::Color::systemGray(), rowInk);
  if (title.size() != 1 || by.size() != 1) return false;
  const auto lines = inkIn(picture, rowInk, 16, 130, 300, 700);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (sameLines({lines[i]}, title) && sameLines({lines[i + 1]}, by) && lines[i + 1].top - lines[i].bottom < 16) return true;
  }
  return false;
}

// Whether a row of My Collections shows a list named `name`, whoever its owner.
bool collectionRowNamed(const WindowPicture& picture, const std::string& name) {
  const auto title = wordsIn(name, platform::Font::boldSystemFont(17), platform::Color::label(), rowInk);
  const auto lines = inkIn(picture, rowInk, 16, 130, 300, 700);
  return std::any_of(lines.begin(), lines.end(), [&](const InkLine& line) { return sameLines({line}, title); });
}

// ---- the fixture ----

// "scheme://host:port" and the rest ("/path?query") of an absolute http address.
std::optional<std::pair<std::string, std::string>> splitAddress(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const auto pathStart = url.find('/', schemeEnd + 3);
  if (pathStart == std::string::npos) return std::pair{url, std::string("/")};
  return std::pair{url.substr(0, pathStart), url.substr(pathStart)};
}

// The value of the first input named `name` on the page (the provider writes `name="x" value="y"`).
std::string inputValue(const std::string& page, const std::string& name) {
  const std::string marker = "name=\"" + name + "\" value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  const auto end = page.find('"', start);
  return end == std::string::npos ? std::string() : page.substr(start, end - start);
}

class WindowAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("pelloran-account-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "browser");
    state_ = std::make_shared<catalogue::CatalogueState>(catalogue::sampleCatalogue());
    server_ = std::make_unique<catalogue::CatalogueServer>(state_);
    port_ = server_->start();
    // The first book's first chapter, long enough to play while it is looked at.
    for (const auto& book : catalogue::sampleCatalogue().books) {
      if (book.id == kFirstBook) server_->setFile(book.chapters[0].link.substr(7), catalogue::makeVaryingToneWav(60, 8000, 0.1));
    }
    signinprovider::ProviderOptions options;
    options.accounts = {kAccount};
    provider_ = std::make_unique<signinprovider::SigninProvider>(options);
    provider_->start();
    // The desktop opener the application starts (found first on its PATH): it only notes the address.
    opened_ = root_ / "browser" / "opened";
    const auto opener = root_ / "browser" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
  }
  void TearDown() override {
    provider_->stop();
    server_->stop();
    std::filesystem::remove_all(root_);
  }

  // The catalogue started again on its port knowing the books and nothing of the users (their sessions,
  // lists and names gone), as a catalogue whose user data was lost.
  void restartTheCatalogue() {
    server_->stop();
    state_ = std::make_shared<catalogue::CatalogueState>(catalogue::sampleCatalogue());
    catalogue::ServerOptions options;
    options.port = port_;
    server_ = std::make_unique<catalogue::CatalogueServer>(state_, options);
    ASSERT_EQ(server_->start(), port_);
  }

  // The application on `display` over `home` against the stand-ins, with `arguments` after the program;
  // its window once there (0 when it never came).
  std::unique_ptr<ChildProcess> start(VirtualDisplay& display, const std::filesystem::path& home, WindowId* window,
                                      const std::vector<std::string>& arguments = {}) {
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {
        {"PELLORAN_HOME", home.string()},
        {"PELLORAN_KEY_HOME", home.string() + ".keys"},
        {"PELLORAN_CATALOGUE_URL", server_->baseUrl() + "/"},
        {"PELLORAN_PICTURE_DOMAIN", server_->baseUrl().substr(7)},
        {"PELLORAN_SERVICES_URL", kUnusedLoopback},
        {"PELLORAN_SIGNIN_URL", provider_->baseURL()},
        {"PATH", (root_ / "browser").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DISPLAY", display.name()},
        {"SDL_VIDEODRIVER", "x11"},
        {"PELLORAN_KEY_STORE", "file"},
        // The window system's libraries keep buffers for the life of the process.
        {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::vector<std::string> command = {PELLORAN_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto app = std::make_unique<ChildProcess>(command, env, std::vector<std::string>{"WAYLAND_DISPLAY"});
    *window = 0;
    Display* x = display.connection();
    if (!app->started() || !x) return app;
    eventually([&] { return (*window = findWindow(x, DefaultRootWindow(x), "Pelloran")) != 0; });
    return app;
  }

  std::filesystem::path home(const std::string& name) const { return root_ / name; }

  // The window's picture kept beside the homes (for a look when a check fails, or always with
  // PELLORAN_KEEP_PICTURES).
  void keep(Display* x, WindowId window, const std::string& name) const {
    const WindowPicture picture(x, window);
    picture.save((std::filesystem::temp_directory_path() / ("pelloran-account-" + name + ".ppm")).string());
    if (const char* dir = std::getenv("PELLORAN_KEEP_PICTURES")) picture.save((std::filesystem::path(dir) / (name + ".ppm")).string());
  }

  // One click, and another only when nothing came of it within ten seconds: for a click whose next
  // screen has a control of its own under the same point (a sheet's Done, a bar's button, a playing
  // book's pause), which a second click would press.
  static bool clickAndWait(Display* x, WindowId window, int px, int py, const std::function<bool()>& shown) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(x, window, px, py);
      if (eventually(shown, 10)) return true;
    }
    return false;
  }

  // An alert at rest showing these words (looked at until it does, bounded); on a miss, what was read
  // instead.
  static std::string waitForAlert(Display* x, WindowId window, const std::vector<InkLine>& words, double seconds = 30) {
    std::vector<InkLine> read;
    if (eventually([&] {
          const WindowPicture picture(x, window);
          return sameLines(read = alertLines(picture), words) && alertAtRest(picture);
        }, seconds)) {
      return {};
    }
    return "read " + linesText(read) + "\nexpected " + linesText(words);
  }
  // An alert, at rest or not: the top of the window dimmed, and lines in a panel.
  static bool alertShown(Display* x, WindowId window) {
    const WindowPicture picture(x, window);
    const Pixel top = picture.at(187, 20);
    return std::max({top.r, top.g, top.b}) < 190 && !alertLines(picture).empty();
  }

  static bool dialogShown(Display* x, WindowId window) {
    return WindowPicture(x, window).contains(kDialogCloseX - 30, kDialogCloseY - 10, kDialogCloseX + 30,
                                             kDialogCloseY + 10, kSystemBlue);
  }

  // The addresses the application handed to the desktop's browser so far.
  std::vector<std::string> openedAddresses() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  // A click on the point, again every eight seconds until the application hands the browser an address
  // (a sign-in takes a moment to start, and a second one would replace the first). That address.
  // The card's Zuderu "Sign in" clicked until the browser is asked to open an address; that address.
  std::optional<std::string> signInFromTheCard(Display* x, WindowId window) {
    const std::size_t before = openedAddresses().size();
    if (!clickCardSignInUntil(x, window, [&] { return openedAddresses().size() > before; })) return std::nullopt;
    // A click sent just before the address came may still open another within the second.
    const std::size_t seen = openedAddresses().size();
    eventually([&] { return openedAddresses().size() > seen; }, 1);
    return openedAddresses().back();
  }

  std::optional<std::string> clickUntilTheBrowserOpens(Display* x, WindowId window, int px, int py) {
    const std::size_t before = openedAddresses().size();
    int polls = 0;
    if (!eventually([&] {
          if (polls++ % 400 == 0) click(x, window, px, py);
          return openedAddresses().size() > before;
        }, 40)) {
      return std::nullopt;
    }
    const std::size_t seen = openedAddresses().size();
    eventually([&] { return openedAddresses().size() > seen; }, 1);
    return openedAddresses().back();
  }

  // What the person does in the browser with the address the application opened: the provider's page
  // (which must let the person choose among its accounts), Allow for the account, and the answer
  // followed to the application's loopback address. Empty when all went through, else what went wrong.
  std::string chooseTheAccountInTheBrowser(const std::string& address) {
    const auto provider = splitAddress(address);
    if (!provider) return "not an address: " + address;
    httplib::Client browser(provider->first);
    const auto page = browser.Get(provider->second);
    if (!page || page->status != 200) return "the provider's page did not load";
    const std::string request = inputValue(page->body, "request");
    if (request.empty() || page->body.find(kAccount.subject) == std::string::npos) {
      return "the page offers no choice of the account:\n" + page->body;
    }
    const auto decision = browser.Post(kDecisionPath, "request=" + request + "&account=" + kAccount.subject + "&action=allow",
                                       "application/x-www-form-urlencoded");
    if (!decision || decision->status != 302) return "the decision was not answered with a redirect";
    const std::string location = decision->get_header_value("Location");
    const auto loopback = splitAddress(location);
    if (!loopback || !location.starts_with("http://127.0.0.1:")) return "the answer leaves loopback: " + location;
    httplib::Client back(loopback->first);
    back.set_read_timeout(30, 0);
    const auto received = back.Get(loopback->second);
    if (!received || received->status != 200) return "the application's loopback address did not take the answer";
    if (received->body.find("<title>Signed in</title>") == std::string::npos) return "not signed in:\n" + received->body;
    return {};
  }

  // Exchanges of a Zuderu ID token the catalogue answered.
  std::size_t zuderuExchanges() const {
    std::size_t answered = 0;
    for (const auto& request : server_->requests("updatev3gid")) {
      if (request.status == 200 && request.header("X-GTOKEN")) ++answered;
    }
    return answered;
  }

  // The settings tab scrolled down to its end, where the sign-in card is; the top of its black "Sign in
  // with Apple" button once it rests there (the Zuderu button lies 52 above its middle), -1 when none.
  static int settingsSignInButtonTop(Display* x, WindowId window) {
    clickUntilShown(x, window, tabX(kSettingsTab), kTabLabelY,
                    [&] { return WindowPicture(x, window).contains(280, 100, 375, 160, Pixel{52, 199, 89}); });
    wheel(x, window, 187, 400, 30);
    int apple = -1, steady = 0;
    eventually([&] {
      const int top = appleButtonTop(WindowPicture(x, window));
      steady = top >= 0 && top == apple ? steady + 1 : 0;
      apple = top;
      return steady >= 10;
    }, 30);
    return steady >= 10 ? apple : -1;
  }

  static inline const signinprovider::Account kAccount{"108244613374520935501", "reader@example.org", true, "Ada",
                                                       "Reader"};
  std::filesystem::path root_;
  std::filesystem::path opened_;
  std::shared_ptr<catalogue::CatalogueState> state_;
  std::unique_ptr<catalogue::CatalogueServer> server_;
  int port_ = 0;
  std::unique_ptr<signinprovider::SigninProvider> provider_;
};

// The own lists a home holds, by name.
std::vector<std::string> ownListNames(const std::filesystem::path& home) {
  std::vector<std::string> names;
  homestore::readStore(home,
                       "SELECT \"name\" FROM \"BookList\" WHERE \"isOwned\" = 1 AND (\"userDeleted\" IS NULL OR "
                       "\"userDeleted\" = 0) AND \"name\" IS NOT NULL",
                       [&](sqlite3_stmt* row) {
                         const auto* text = sqlite3_column_text(row, 0);
                         names.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                       });
  return names;
}

// A link to a book the catalogue does not have, handed to the running window by a second start on its
// home, says "Book not found" in the words for it (not the words of a lost connection), and its OK
// closes it; a start with a link that names nothing the application knows says "Link not understood"
// with that link in its message.
TEST_F(WindowAccountTest, ALinkToNoBookAndALinkToNothingAreToldInTheirOwnWords) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  const auto home = this->home("links");
  WindowId window = 0;
  auto app = start(display, home, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(x, window, kDialogCloseX, kDialogCloseY, [&] { return !dialogShown(x, window); }))
      << app->errorOutput();
  // The catalogue's first row shows: the window is at rest.
  ASSERT_TRUE(eventually([&] { return WindowPicture(x, window).contains(20, 250, 100, 350, kBlack, 60); })) << app->errorOutput();

  WindowId same = 0;
  auto second = start(display, home, &same, {"--link", "https://example.org/book/987654321"});
  EXPECT_EQ(second->wait(kWaitSeconds), 0) << "the second start hands its link over and ends\n" << second->errorOutput();
  const std::string notFound = waitForAlert(x, window, alertWords(kBookNotFoundTitle, kBookNotFoundMessage));
  keep(x, window, "book-not-found");
  EXPECT_EQ(notFound, "") << app->errorOutput();
  const auto asked = server_->requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const catalogue::LoggedRequest& r) { return r.status == 404; }))
      << "the catalogue was asked and said it has no such book";
  pressKey(x, XK_Return);
  EXPECT_TRUE(eventually([&] { return !alertShown(x, window); })) << "OK closes it\n" << app->errorOutput();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();

  const std::string nothing = "https://example.org/nothing/here";
  app = start(display, home, &window, {"--link", nothing});
  ASSERT_TRUE(window) << app->errorOutput();
  std::string message = kLinkNotUnderstoodFormat;
  message.replace(message.find("%@"), 2, nothing);
  const std::string notUnderstood = waitForAlert(x, window, alertWords(kLinkNotUnderstoodTitle, message));
  keep(x, window, "link-not-understood");
  EXPECT_EQ(notUnderstood, "") << app->errorOutput();
  pressKey(x, XK_Return);
  EXPECT_TRUE(eventually([&] { return !alertShown(x, window); })) << "OK closes it\n" << app->errorOutput();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}


// Signed in on one home, the listener makes a public list, names itself when asked and plays a book a
// moment; a second home of the account shows the list with that name, which it was never given. Back on
// the first home (the book in Recent), the listener opens the list (its Edit offered) and writes a
// review; the catalogue is started again with nothing of its users, and the review is sent: it fails in
// words that say the session is gone and the account signed out, the tabs say so too, and its Retry
// sends it with the device's new session. Then the list's screen is gone with its Edit and My
// Collections does not list it, Recent holds none of the account's books, and Settings' "Sign in" hands
// the provider's page to the browser, where the listener chooses the account again (no silent sign-in);
// signed in, the account has the name it had on this home.
TEST_F(WindowAccountTest, AnAccountTheCatalogueForgetsDuringARunIsToldAndLeavesNothingEditableOrListed) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance = 40) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  const auto clickUntil = [&](int px, int py, const std::function<bool()>& shown) {
    return clickUntilShown(x, window, px, py, shown);
  };
  const auto clickOnce = [&](int px, int py, const std::function<bool()>& shown) {
    return clickAndWait(x, window, px, py, shown);
  };
  const auto quit = [&](ChildProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(kWaitSeconds), 0) << app.errorOutput();
  };
  // Signed in from the launch dialog, the account chosen in the browser.
  const auto signInFromTheDialog = [&](ChildProcess& app, std::size_t exchanges) {
    EXPECT_TRUE(eventually([&] { return dialogShown(x, window); })) << app.errorOutput();
    const auto address = clickUntilTheBrowserOpens(x, window, kDialogSignInX, kDialogSignInY);
    EXPECT_TRUE(address) << app.errorOutput();
    if (address) {
      EXPECT_EQ(chooseTheAccountInTheBrowser(*address), "") << app.errorOutput();
    }
    EXPECT_TRUE(eventually([&] { return zuderuExchanges() == exchanges && !dialogShown(x, window); }, 30)) << app.errorOutput();
    return !HasFailure();
  };
  // A form (the list editor's, the display name's): Done in its bar; the list editor's says "Public".
  const auto formShown = [&](bool listEditor) {
    return shows(kFormDoneX, kFormBarY, 12, 5, kSystemBlue) && shows(40, kPublicSwitchY, 24, 6, kBlack, 90) == listEditor;
  };
  const auto fieldInk = [&] {
    return inkIn(WindowPicture(x, window), [](const Pixel& p) { return std::max({p.r, p.g, p.b}) < 90; }, 22,
                 kFormFieldY - 16, 350, kFormFieldY + 16);
  };
  // A click in the form's field, then the letters; again when they did not show.
  const auto typeIntoTheField = [&](std::initializer_list<unsigned long> letters) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(x, window, kFormFieldX, kFormFieldY);
      for (unsigned long letter : letters) pressKey(x, letter);
      if (eventually([&] { return !fieldInk().empty(); }, 10)) return true;
    }
    return false;
  };
  // A tab chosen: its icon blue above its label.
  const auto tabChosen = [&](int index) { return shows(tabX(index), kTabLabelY - 6, 10, 4, kSystemBlue); };
  // The bar's right button: "+" (as high as wide) on My Collections, the word Edit on an own list's
  // screen.
  const auto barButton = [&] { return inkIn(WindowPicture(x, window), blueInk, 290, kFormBarY - 22, 372, kFormBarY + 2); };
  const auto addShown = [&] {
    const auto lines = barButton();
    return tabChosen(kCollectionsTab) && lines.size() == 1 && lines[0].width() >= 12 &&
           std::abs(lines[0].width() - (lines[0].bottom - lines[0].top + 1)) <= 3;
  };
  const auto editShown = [&] {
    const auto lines = barButton();
    return tabChosen(kCollectionsTab) && lines.size() == 1 && lines[0].width() >= 2 * (lines[0].bottom - lines[0].top + 1);
  };
  const auto bookPageShown = [&] { return shows(kListenX, kListenY, 20, 5, kSystemBlue); };
  const auto miniPlayerPlaying = [&] { return shows(kMiniPlayerPauseX, kMiniPlayerY, 4, 6, kBlack, 8); };
  const auto collections = [&] { return clickUntil(tabX(kCollectionsTab), kTabLabelY, addShown); };

  // The first home signs in, makes the public list "trip" and names itself "ann" when asked.
  const auto first = home("first");
  std::int64_t uid = 0;
  std::vector<InkLine> typedName;
  {
    auto app = start(display, first, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(signInFromTheDialog(*app, 1));
    ASSERT_EQ(state_->users().size(), 1u);
    uid = state_->users()[0].uid;
    ASSERT_TRUE(collections()) << app->errorOutput();
    ASSERT_TRUE(clickOnce(kBarRightX, kFormBarY - 10, [&] { return formShown(true); })) << app->errorOutput();
    ASSERT_TRUE(typeIntoTheField({XK_t, XK_r, XK_i, XK_p})) << app->errorOutput();
    ASSERT_TRUE(clickUntil(kPublicSwitchX, kPublicSwitchY,
                           [&] { return shows(kPublicSwitchX - 10, kPublicSwitchY, 4, 4, Pixel{52, 199, 89}); }))
        << app->errorOutput();
    ASSERT_TRUE(clickOnce(kFormDoneX, kFormBarY, [&] { return formShown(false); })) << "the name asked for\n" << app->errorOutput();
    ASSERT_TRUE(typeIntoTheField({XK_a, XK_n, XK_n})) << app->errorOutput();
    typedName = fieldInk();
    ASSERT_TRUE(clickOnce(kFormDoneX, kFormBarY, [&] { return !formShown(false) && !formShown(true); })) << app->errorOutput();
    ASSERT_TRUE(eventually([&] {
      const auto lists = state_->ownLists(uid);
      const auto user = state_->user(uid);
      return user && user->displayName == "ann" && lists.size() == 1 && lists[0].name == "trip" && lists[0].owner == "ann";
    }, 30)) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return collectionRowShows(WindowPicture(x, window), "trip", "ann"); }, 30))
        << "the own list's row names the listener\n" << app->errorOutput();
    keep(x, window, "first-home-list");
    // The catalogue's first book played a moment (the mini player's pause shows): it is in Recent.
    ASSERT_TRUE(clickUntil(tabX(kCatalogueTab), kTabLabelY, [&] { return !addShown(); })) << app->errorOutput();
    ASSERT_TRUE(clickUntil(kFirstRowX, kFirstRowY, bookPageShown)) << app->errorOutput();
    ASSERT_TRUE(clickOnce(kListenX, kListenY, miniPlayerPlaying)) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return homestore::lastOpenedBook(first) == kFirstBook; }, 30)) << app->errorOutput();
    click(x, window, kMiniPlayerPauseX, kMiniPlayerY);
    quit(*app);
  }

  // A second home of the account: its own list's row names the owner the catalogue keeps.
  {
    auto app = start(display, home("second"), &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(signInFromTheDialog(*app, 2));
    ASSERT_TRUE(eventually([&] { return ownListNames(home("second")) == std::vector<std::string>{"trip"}; }, 30))
        << app->errorOutput();
    ASSERT_TRUE(collections()) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return collectionRowShows(WindowPicture(x, window), "trip", "ann"); }, 30))
        << "the second home's row names the account's owner\n" << app->errorOutput();
    keep(x, window, "second-home-list");
    quit(*app);
  }

  auto app = start(display, first, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  const auto failed = [&](const std::string& name) {
    keep(x, window, name);
    return app->errorOutput();
  };
  // Recent: its segment chosen on the favourites tab (the bar's segments, the chosen one white); a
  // book's row shows its cover at the left, tall and dark, where an empty list's message has only lines
  // of text.
  const auto segmentChosen = [&](int px) { return shows(px, kFormBarY - 11, 12, 4, Pixel{255, 255, 255}, 1); };
  const auto recentRows = [&] {
    const auto lines = inkIn(WindowPicture(x, window), [](const Pixel& p) { return std::max({p.r, p.g, p.b}) < 120; }, 20,
                             130, 68, 700);
    return std::count_if(lines.begin(), lines.end(), [](const InkLine& line) { return line.bottom - line.top >= 40; });
  };
  // Chosen once: the tab shows it again as it was left, without a click on the segment.
  const auto showRecent = [&] {
    if (!clickUntil(tabX(kFavouritesTab), kTabLabelY, [&] {
          return tabChosen(kFavouritesTab) && (segmentChosen(104) || segmentChosen(kRecentSegmentX));
        })) {
      return false;
    }
    return segmentChosen(kRecentSegmentX) ||
           clickUntil(kRecentSegmentX, kFormBarY - 11, [&] { return segmentChosen(kRecentSegmentX); });
  };
  ASSERT_TRUE(showRecent()) << failed("recent-before");
  EXPECT_TRUE(eventually([&] { return recentRows() == 1; }, 30)) << "the account's book in Recent\n" << failed("recent-before");
  keep(x, window, "recent-before");

  // The list's screen offers Edit.
  ASSERT_TRUE(collections()) << failed("collections");
  ASSERT_TRUE(eventually([&] { return collectionRowShows(WindowPicture(x, window), "trip", "ann"); }, 30)) << failed("row");
  ASSERT_TRUE(clickUntil(kFirstRowX, 280, editShown)) << "Edit: read " << linesText(barButton()) << "\n" << failed("list-edit");
  keep(x, window, "list-edit");

  // A review of the catalogue's first book: its page, its reviews, "Review this book"; a star given, not
  // yet sent.
  ASSERT_TRUE(clickUntil(tabX(kCatalogueTab), kTabLabelY, [&] { return !editShown(); })) << failed("catalogue");
  ASSERT_TRUE(clickUntil(kFirstRowX, kFirstRowY, bookPageShown)) << failed("book");
  const auto reviewThisBook =
      wordsIn("Review this book", platform::Font::boldSystemFont(18), platform::Color::systemBlue(), blueInk);
  ASSERT_TRUE(clickUntil(kReviewsX, kReviewsY, [&] {
    const auto row = inkIn(WindowPicture(x, window), blueInk, 16, kReviewThisBookY - 16, 360, kReviewThisBookY + 16);
    return sameLines(row, reviewThisBook);
  })) << failed("reviews");
  // The editor: Send under its rows.
  const auto reviewEditorShown = [&] { return shows(kSendX, kSendY, 20, 6, kSystemBlue) && !bookPageShown(); };
  ASSERT_TRUE(clickUntil(kFirstRowX, kReviewThisBookY, reviewEditorShown)) << failed("review-editor");
  const auto bluePixels = [&] {
    const WindowPicture picture(x, window);
    int n = 0;
    for (int py = kStarY - 27; py < kStarY + 27; ++py) {
      for (int px = 16; px < 359; ++px) n += blueInk(picture.at(px, py));
    }
    return n;
  };
  const int unrated = bluePixels();
  ASSERT_TRUE(clickUntil(kStarX, kStarY, [&] { return bluePixels() > unrated + 100; }))
      << "a star given\n" << failed("review-star");
  keep(x, window, "review-written");

  // The catalogue forgets its users; the review is sent.
  restartTheCatalogue();
  click(x, window, kSendX, kSendY);
  const auto signedOutWords = alertWords(kSignedOutTitle, kSignedOutMessage);
  const auto reviewWords = alertWords(kReviewFailedTitle, kReviewSignedOutMessage);
  bool toldSignedOut = false, toldReview = false;
  for (int told = 0; told < 2; ++told) {
    std::vector<InkLine> read;
    const bool shown = eventually([&] {
      const WindowPicture picture(x, window);
      read = alertLines(picture);
      return alertAtRest(picture) &&
             ((!toldSignedOut && sameLines(read, signedOutWords)) || (!toldReview && sameLines(read, reviewWords)));
    }, 30);
    if (!shown) {
      ADD_FAILURE() << "read " << linesText(read) << "\nthe sign-out's " << linesText(signedOutWords) << "\nthe review's "
                    << linesText(reviewWords) << "\n" << failed("told-" + std::to_string(told));
      break;
    }
    if (sameLines(read, signedOutWords)) {
      toldSignedOut = true;
      keep(x, window, "told-signed-out");
      pressKey(x, XK_Return);
    } else {
      toldReview = true;
      keep(x, window, "told-review-failed");
      // Return is the alert's Retry.
      pressKey(x, XK_Return);
    }
    eventually([&] { return !sameLines(alertLines(WindowPicture(x, window)), read); }, 10);
  }
  EXPECT_TRUE(toldSignedOut && toldReview);
  // The retry asks for a name first (the account's went with it), and goes without one at Cancel, with
  // the device's new session; the editor gives way to the book's page.
  ASSERT_TRUE(eventually([&] { return formShown(false); }, 30)) << failed("review-name");
  ASSERT_TRUE(clickOnce(kFormCancelX, kFormBarY, [&] { return !formShown(false); })) << failed("review-name-cancelled");
  EXPECT_TRUE(eventually([&] {
    const auto posts = server_->requests("postRev");
    return posts.size() == 2 && posts[0].status == 401 && posts[1].status == 200;
  }, 30)) << server_->requests("postRev").size() << " review posts\n" << failed("review-retried");
  ASSERT_TRUE(eventually([&] { return bookPageShown() && !alertShown(x, window); }, 30)) << failed("review-sent");

  // Nothing of the account stays editable or listed: the list's screen is gone, with its Edit, and My
  // Collections does not list it; Recent is empty.
  ASSERT_TRUE(clickUntil(tabX(kCollectionsTab), kTabLabelY, [&] { return tabChosen(kCollectionsTab); })) << failed("list-after");
  EXPECT_TRUE(eventually([&] {
    const WindowPicture picture(x, window);
    return addShown() && !collectionRowNamed(picture, "trip");
  }, 30)) << "My Collections without the list, no Edit\n" << failed("list-after");
  keep(x, window, "list-after");
  EXPECT_TRUE(showRecent() && eventually([&] { return recentRows() == 0; }, 30)) << "Recent empty\n" << failed("recent-after");
  keep(x, window, "recent-after");

  // Settings' "Sign in" asks in the browser, where the listener chooses the account; signed in again, the
  // account has the name it had.
  const int apple = settingsSignInButtonTop(x, window);
  ASSERT_GE(apple, 0) << "the card offers the sign-in\n" << failed("card");
  const std::size_t pages = provider_->requests("auth").size();
  const auto address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << "the provider's page in the browser\n" << failed("card-sign-in");
  EXPECT_TRUE(address->starts_with(provider_->baseURL() + "/o/oauth2/v2/auth?")) << *address;
  EXPECT_EQ(zuderuExchanges(), 0u) << "no silent sign-in";
  EXPECT_EQ(chooseTheAccountInTheBrowser(*address), "") << failed("browser");
  EXPECT_EQ(provider_->requests("auth").size(), pages + 1);
  // Signed in again, the settings' Display Name (its row above the card) opens its form with the name.
  int signOut = -1;
  ASSERT_TRUE(eventually([&] {
    const auto lines = inkIn(WindowPicture(x, window), blueInk, 120, 100, 255, kTabLabelY - 40);
    signOut = zuderuExchanges() == 1 && lines.size() == 1 ? lines[0].top : -1;
    return signOut >= 0;
  }, 30)) << "signed in again: the card's Sign Out\n" << failed("signed-in-again");
  keep(x, window, "signed-in-again");
  ASSERT_TRUE(clickUntil(kFirstRowX, signOut - 157, [&] { return formShown(false); })) << failed("display-name");
  EXPECT_TRUE(eventually([&] { return sameLines(fieldInk(), typedName); }, 10))
      << "the name: read " << linesText(fieldInk()) << ", typed " << linesText(typedName) << "\n" << failed("display-name");
  keep(x, window, "display-name");
  quit(*app);
}

}  // namespace

// The catalogue server's endpoints: each is reached at "api/<name>" with the caller's own query items
// (in this order, before the common items) and, for the token exchanges, one extra header. GET
// endpoints are sent synchronously, POST endpoints carry a JSON body and no own items.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace app {

enum class CatalogueMethod { Get, Post };

struct CatalogueEndpoint {
  static constexpr std::size_t kMaxItems = 4;

  std::string_view name;
  CatalogueMethod method = CatalogueMethod::Get;
  std::array<std::string_view, kMaxItems> ownItems{};  // unused places are empty
  std::string_view extraHeader{};                      // empty: none

  std::size_t ownItemCount() const {
    std::size_t count = 0;
    while (count < kMaxItems && !ownItems[count].empty()) ++count;
    return count;
  }
};

// Page size of every paged listing ("limit").
inline constexpr std::string_view kCataloguePageLimit = "40";

namespace endpoints {

using enum CatalogueMethod;

inline constexpr CatalogueEndpoint getrecs{"getrecs", Get, {"limit", "offset"}};
inline constexpr CatalogueEndpoint search{"search", Get, {"limit", "offset", "query"}};
inline constexpr CatalogueEndpoint newbooks{"newbooks", Get, {"limit", "offset"}};
inline constexpr CatalogueEndpoint getsimilar{"getsimilar", Get, {"limit", "offset", "book"}};
inline constexpr CatalogueEndpoint getlist{"getlist", Get, {"key"}};
inline constexpr CatalogueEndpoint getbookdetails{"getbookdetails", Get, {"book"}};
inline constexpr CatalogueEndpoint getgenres{"getgenres", Get, {"syslang"}};
inline constexpr CatalogueEndpoint getgenre{"getgenre", Get, {"genre", "limit", "offset"}};
inline constexpr CatalogueEndpoint searchauthors{"searchauthors", Get, {"query", "limit", "offset", "format"}};
inline constexpr CatalogueEndpoint loadauthor{"loadauthor", Get, {"author"}};
inline constexpr CatalogueEndpoint searchreaders{"searchreaders", Get, {"query", "limit", "offset"}};
inline constexpr CatalogueEndpoint loadreader{"loadreader", Get, {"reader"}};
inline constexpr CatalogueEndpoint newuser{"newuser", Get};
inline constexpr CatalogueEndpoint updatev3gid{"updatev3gid", Get, {}, "X-GTOKEN"};
inline constexpr CatalogueEndpoint updateaid{"updateaid", Get, {}, "X-APPLE-TOKEN"};
inline constexpr CatalogueEndpoint setnm{"setnm", Get, {"nm"}};
inline constexpr CatalogueEndpoint startup{"startup", Get, {"country"}};
inline constexpr CatalogueEndpoint getUserHistory{"getUserHistory", Get, {"ver", "page"}};
inline constexpr CatalogueEndpoint like{"like", Get, {"book"}};
inline constexpr CatalogueEndpoint star{"star", Get, {"book"}};
inline constexpr CatalogueEndpoint unstar{"unstar", Get, {"book"}};
inline constexpr CatalogueEndpoint srchlsts{"srchlsts", Get, {"query", "limit", "offset"}};
inline constexpr CatalogueEndpoint getlistdetails{"getlistdetails", Get, {"key"}};
inline constexpr CatalogueEndpoint lklst{"lklst", Get, {"key"}};
inline constexpr CatalogueEndpoint postRev{"postRev", Post};
inline constexpr CatalogueEndpoint postlist{"postlist", Post};
inline constexpr CatalogueEndpoint postUserHistory{"postUserHistory", Post};

// Every endpoint, in the order above.
inline constexpr std::array all{
    getrecs,    search,         newbooks,       getsimilar, getlist,    getbookdetails, getgenres,
    getgenre,   searchauthors,  loadauthor,     searchreaders, loadreader, newuser,     updatev3gid,
    updateaid,  setnm,          startup,        getUserHistory, like,     star,           unstar,
    srchlsts,   getlistdetails, lklst,          postRev,    postlist,   postUserHistory,
};

}  // namespace endpoints

}  // namespace app

#pragma once

// Strict readers for the JSON bodies the client posts (history, list and review messages): a key that is
// missing, unknown or of the wrong type refuses the whole message, naming what is wrong.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/catalogue-server/catalogue_state.h"

namespace catalogue::messages {

template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string problem;  // set when value is absent
};

// {"msg": "histories", "histories": [{"book": "<decimal>", "time", "cp": {"chapter", "position"}, "bms"?}]}
Parsed<std::vector<HistoryEntry>> history(const nlohmann::json& body);
// {"msg": "userlist", "key", "pub", "deleted", and optionally "name", "ver", "books", "flags", "owner"}
Parsed<BookList> list(const nlohmann::json& body);
// {"msg": "rev", "plid", "title", "reviewer", "text", "stars"}
Parsed<Review> review(const nlohmann::json& body);

}  // namespace catalogue::messages

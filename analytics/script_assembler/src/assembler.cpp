/*
 * Turns text into wire bytes in one recursive-descent pass with no syntax tree in between. The two
 * entry points create a parser over the text, and its methods share one cursor that only moves
 * forward. Each nested message is built in a buffer of its own and then appended to its parent,
 * because its length has to come before its bytes. A false result travels up through every level
 * and becomes nullopt, so partly filled buffers are dropped.
 */
#include "analytics/script_assembler/assembler.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace analytics::testing {
namespace {

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte:
// 300 becomes AC 02.
void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// The low three bits hold the wire type, so field 6 with wire type 1 gives 0x31.
void key(std::vector<std::uint8_t>& out, int field, int wire) { varint(out, static_cast<std::uint64_t>(field << 3 | wire)); }
void bytesField(std::vector<std::uint8_t>& out, int field, const std::vector<std::uint8_t>& bytes) {
  key(out, field, 2);
  varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}

  bool atEnd() {
    skip();
    return i_ >= t_.size();
  }

  // Whether the next expression is an activity "(@activity name rule ...)"; consumes its head.
  bool activityHead() {
    skip();
    static constexpr char kHead[] = "(@activity";
    // On a mismatch only blanks and comments have been consumed, so entity() can still read the
    // same "(".
    if (t_.compare(i_, sizeof kHead - 1, kHead) != 0) return false;
    i_ += sizeof kHead - 1;
    return true;
  }

  // The rest of an activity after its head: the name, the rule expressions, ")".
  bool activity(std::vector<std::uint8_t>& out) {
    std::string name;
    if (!word(name)) return false;
    bytesField(out, 1, std::vector<std::uint8_t>(name.begin(), name.end()));
    while (true) {
      skip();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ')') {
        ++i_;
        return true;
      }
      std::vector<std::uint8_t> rule;
      if (!entity(rule)) return false;
      bytesField(out, 2, rule);
    }
  }

  // One entity's bytes.
  bool entity(std::vector<std::uint8_t>& out) {
    skip();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '(') {
      ++i_;
      skip();
      bool named = true;
      std::string name;
      // Tested before word(), which would otherwise take the marker as an ordinary name.
      if (t_.compare(i_, 5, "#nofn") == 0) {
        named = false;
        i_ += 5;
      } else if (!word(name)) {
        return false;
      }
      key(out, 1, 0);
      varint(out, 4);
      if (named) bytesField(out, 3, std::vector<std::uint8_t>(name.begin(), name.end()));
      while (true) {
        skip();
        if (i_ >= t_.size()) return false;
        if (t_[i_] == ')') {
          ++i_;
          return true;
        }
        std::vector<std::uint8_t> child;
        if (!entity(child)) return false;
        bytesField(out, 2, child);
      }
    }
    // Handled before the bare words, so a quoted "true" or "12" stays a string.
    if (c == '"') {
      std::string s;
      if (!quoted(s)) return false;
      key(out, 1, 0);
      varint(out, 1);
      bytesField(out, 4, std::vector<std::uint8_t>(s.begin(), s.end()));
      return true;
    }
    std::string w;
    if (!word(w)) return false;
    if (w == "true" || w == "false") {
      key(out, 1, 0);
      varint(out, 3);
      key(out, 5, 0);
      varint(out, w == "true" ? 1 : 0);
      return true;
    }
    if (w == "#str" || w == "#num" || w == "#bool") {
      key(out, 1, 0);
      varint(out, w == "#str" ? 1 : w == "#num" ? 2 : 3);
      return true;
    }
    if (w.rfind("#type:", 0) == 0) {
      std::uint64_t type = 0;
      auto r = std::from_chars(w.data() + 6, w.data() + w.size(), type);
      // The whole word must be digits: "#type:" and "#type:9x" both fail.
      if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return false;
      key(out, 1, 0);
      varint(out, type);
      return true;
    }
    double d = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), d);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return false;
    key(out, 1, 0);
    varint(out, 2);
    key(out, 6, 1);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    // Shifting puts the low byte first whatever the host byte order: 1.5 ends in F8 3F after six
    // zero bytes.
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    return true;
  }

 private:
  // Besides whitespace, this passes over comments running from ";" to the end of the line.
  void skip() {
    while (i_ < t_.size()) {
      if (std::isspace(static_cast<unsigned char>(t_[i_]))) {
        ++i_;
      } else if (t_[i_] == ';') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  // A bare word must have at least one character, so a stray ")" fails here, while a quoted "" is
  // accepted as an empty name. A ";" inside a bare word belongs to it.
  bool word(std::string& w) {
    skip();
    if (i_ < t_.size() && t_[i_] == '"') return quoted(w);
    while (i_ < t_.size() && !std::isspace(static_cast<unsigned char>(t_[i_])) && t_[i_] != '(' && t_[i_] != ')') {
      w += t_[i_++];
    }
    return !w.empty();
  }
  // The cursor must be on the opening quote. An escaped character other than n stands for itself,
  // and text that ends before the closing quote fails.
  bool quoted(std::string& s) {
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c == '\\' && i_ < t_.size()) {
        char n = t_[i_++];
        c = n == 'n' ? '\n' : n;
      }
      s += c;
    }
    if (i_ >= t_.size()) return false;
    ++i_;
    return true;
  }

  // Held by reference, so the text must outlive the parser.
  const std::string& t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> MSRPAssembleProgram(const std::string& text) {
  Parser parser(text);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> activities;
  while (!parser.atEnd()) {
    if (parser.activityHead()) {
      std::vector<std::uint8_t> activity;
      if (!parser.activity(activity)) return std::nullopt;
      bytesField(activities, 1, activity);
      continue;
    }
    std::vector<std::uint8_t> entity;
    if (!parser.entity(entity)) return std::nullopt;
    bytesField(out, 1, entity);
  }
  // Activities are written after all statements, wherever they stood in the text, and the field is
  // left out when there are none.
  if (!activities.empty()) bytesField(out, 2, activities);
  return out;
}

std::optional<std::vector<std::uint8_t>> MSRPAssembleEntity(const std::string& text) {
  Parser parser(text);
  std::vector<std::uint8_t> out;
  // Parsing stops after the first expression, and whatever follows it is not checked.
  if (!parser.entity(out)) return std::nullopt;
  return out;
}

}  // namespace analytics::testing

/*
 * Turns the bytes of a string table into a Dictionary. parse looks at the first bytes: property
 * lists go to parsePropertyList, anything else is decoded to UTF-8 by decodeText and read by
 * TextParser. The parser moves one cursor forward through the text, skipping blanks between
 * tokens, and the first syntax error discards the whole table rather than returning the entries
 * read so far.
 */
#include "platform/system/src/strings_file.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"
#include "platform/foundation/utf16.h"

namespace platform::strings_file {
namespace {

// Good for one call of entries, since the cursor is never reset. It only views the text, so the
// caller's string must outlive it; the tokens it returns are copies.
class TextParser {
 public:
  explicit TextParser(std::string_view text) : text_(text) {}

  std::optional<Dictionary> entries() {
    Dictionary table;
    while (skipSpaceAndComments()) {
      auto key = string();
      if (!key || !skipSpaceAndComments()) return std::nullopt;
      // A key without a value stands for itself: `Cancel;` gives Cancel = Cancel. This is a copy,
      // so moving the value into the table below leaves the key intact.
      std::optional<std::string> value = key;
      if (peek() == '=') {
        ++at_;
        if (!skipSpaceAndComments() || !(value = string()) || !skipSpaceAndComments()) return std::nullopt;
      }
      if (peek() != ';') return std::nullopt;
      ++at_;
      table.set(*key, Value(std::move(*value)));
    }
    // The loop ends both at the end of the text and at an unterminated comment; failed_ tells them
    // apart. Empty or comment-only text gives an empty table, not nullopt.
    return failed_ ? std::nullopt : std::optional<Dictionary>(std::move(table));
  }

 private:
  // At the end of the text this answers NUL, which matches none of the characters the callers test
  // for, so they need no bounds check.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // Answers whether text is left; an unterminated comment is an error.
  bool skipSpaceAndComments() {
    while (at_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[at_]))) {
        ++at_;
      } else if (text_.substr(at_, 2) == "//") {
        auto end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(at_, 2) == "/*") {
        auto end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) {
          failed_ = true;
          at_ = text_.size();
          return false;
        }
        at_ = end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  // The slash counts as part of a bare word, so `a//b` is one token; comments are recognised only
  // between tokens.
  static bool isUnquoted(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_$+/:.-").find(c) != std::string_view::npos;
  }

  std::optional<std::string> string() {
    if (peek() != '"') {
      size_t start = at_;
      while (at_ < text_.size() && isUnquoted(text_[at_])) ++at_;
      if (at_ == start) return std::nullopt;
      return std::string(text_.substr(start, at_ - start));
    }
    ++at_;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      char e = text_[at_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'U':
        case 'u': {
          if (at_ + 4 > text_.size()) return std::nullopt;
          char32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            char h = text_[at_++];
            if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
            code = code * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : (std::tolower(h) - 'a' + 10));
          }
          pendingSurrogate(out, code);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int code = e - '0';
            // Takes up to three octal digits in all: `\101` goes 1, 8, 65 and yields 'A'.
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) code = code * 8 + (text_[at_++] - '0');
            out += static_cast<char>(code);
          } else {
            out += e;  // \" \\ \' and any other character stand for themselves
          }
      }
    }
    if (peek() != '"') return std::nullopt;
    ++at_;
    return out;
  }

  // \U escapes are UTF-16 code units: a high surrogate waits for its low half.
  void pendingSurrogate(std::string& out, char32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_) {
      // For D83D then DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      appendUTF8(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
    } else {
      appendUTF8(out, unit);
    }
    high_ = 0;
  }

  std::string_view text_;
  size_t at_ = 0;
  char32_t high_ = 0;
  bool failed_ = false;
};

std::string decodeText(std::span<const std::uint8_t> bytes) {
  bool littleEndian = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  bool bigEndian = bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
  if (littleEndian || bigEndian) {
    std::u16string units;
    // Starts after the two mark bytes and drops an odd last byte. Little-endian 41 00 and
    // big-endian 00 41 both give 0x0041.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(
          static_cast<char16_t>(littleEndian ? bytes[i] | bytes[i + 1] << 8 : bytes[i] << 8 | bytes[i + 1]));
    }
    return toUTF8(units);
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

}  // namespace

std::optional<Dictionary> parse(std::span<const std::uint8_t> bytes) {
  // Eight bytes are enough for the prefixes below; min keeps the view inside shorter input.
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 8));
  if (head.starts_with("bplist") || head.starts_with("<?xml") || head.starts_with("<plist")) {
    Value table = parsePropertyList(bytes);
    if (!table.isDictionary()) return std::nullopt;
    return table.asDictionary();
  }
  std::string text = decodeText(bytes);
  return TextParser(text).entries();
}

}  // namespace platform::strings_file

// JSON through nlohmann's SAX parser straight into Values (no intermediate document), and a writer of
// our own, which escapes "/" and lays pretty output out as the platform does.
#include "platform/foundation/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/foundation/src/numbers.h"
#include "platform/foundation/utf16.h"

namespace platform {
namespace {

constexpr std::string_view kTooDeep = "Too many nested arrays or dictionaries";
constexpr std::string_view kNotContainer =
    "JSON text did not start with array or object and option to allow fragments not set.";
constexpr std::string_view kInvalidTopLevel = "Invalid top-level type in JSON write";
constexpr std::string_view kInvalidNaN = "Invalid number value (NaN) in JSON write";
constexpr std::string_view kInvalidInfinite = "Invalid number value (infinite) in JSON write";
constexpr std::string_view kInvalidType = "Invalid type in JSON write";

Error makeError(std::int64_t code, std::string_view reason) {
  return Error(NSCocoaErrorDomain, code, Dictionary{{NSDebugDescriptionErrorKey, Value(reason)}});
}

// Builds the tree from parser events. Opening a container pushes a frame; closing it pops the
// frame and hands the finished value to add(), which puts it in the parent or in root_. For
// [1,{"a":2}] the 2 goes into the inner object's frame, and the object joins the array at its
// closing brace. A callback that answers false stops the parse.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

  bool null() override { return add(Value::null()); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(static_cast<std::int64_t>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(static_cast<unsigned long long>(v))); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(static_cast<double>(v))); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON reader

  bool start_object(std::size_t) override { return open(true); }
  // The parser reports a key only inside an object, so the stack is not empty here. The key waits
  // in the frame until add() receives its value, even if that value is a whole nested container.
  bool key(string_t& v) override {
    stack_.back().key = std::move(v);
    return true;
  }
  bool end_object() override {
    // The contents must be moved out before pop_back() destroys the frame, and the pop must
    // precede add(), which would otherwise insert the container into itself.
    Value v(std::move(stack_.back().dictionary));
    stack_.pop_back();
    return add(std::move(v));
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    Value v(std::move(stack_.back().array));
    stack_.pop_back();
    return add(std::move(v));
  }
  // Called for malformed text. A stop requested by open() does not come through here, so its own
  // message survives.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure_ = e.what();
    return false;
  }

 private:
  // Only the member matching isObject gets filled; key is meaningful for objects alone.
  struct Frame {
    bool isObject;
    Array array;
    Dictionary dictionary;
    std::string key;
  };

  bool open(bool isObject) {
    // Checked before the push, so the stack holds at most kJSONMaxDepth frames and the next
    // opening bracket fails the parse.
    if (stack_.size() >= kJSONMaxDepth) {
      failure_ = kTooDeep;
      return false;
    }
    stack_.push_back(Frame{isObject, {}, {}, {}});
    return true;
  }

  bool add(Value v) {
    // An empty stack means that the value is the top-level one, either a fragment or the outermost
    // container just closed.
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.isObject) {
      top.dictionary.set(top.key, std::move(v));
    } else {
      top.array.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string failure_;
};

// Appends to out_ while walking the value recursively. A failure travels back up as the reason and
// leaves out_ half written, so the text may be taken only after write() has answered nullopt.
class Writer {
 public:
  explicit Writer(unsigned options) : options_(options) {}

  // Answers the reason when the value cannot be written.
  std::optional<std::string> write(const Value& value, int level) {
    switch (value.kind()) {
      case Value::Kind::NullObject:
        out_ += "null";
        return std::nullopt;
      case Value::Kind::Bool:
        out_ += value.boolValue() ? "true" : "false";
        return std::nullopt;
      case Value::Kind::Int:
      case Value::Kind::UInt:
        out_ += value.description();
        return std::nullopt;
      case Value::Kind::Double:
        return writeDouble(value.doubleValue());
      case Value::Kind::String:
        writeString(value.asString());
        return std::nullopt;
      case Value::Kind::Array:
        return writeArray(value.asArray(), level);
      case Value::Kind::Dictionary:
        return writeDictionary(value.asDictionary(), level);
      default:
        // Reached at any depth, so one unsupported value inside a container fails the whole write.
        // The reason names the kind, for example "Invalid type in JSON write (Data)".
        return std::string(kInvalidType) + " (" + std::string(kindName(value.kind())) + ")";
    }
  }

  std::string take() { return std::move(out_); }

 private:
  static std::string_view kindName(Value::Kind kind) {
    switch (kind) {
      case Value::Kind::Nil:
        return "nil";
      case Value::Kind::Data:
        return "Data";
      case Value::Kind::Date:
        return "Date";
      case Value::Kind::Error:
        return "Error";
      default:
        return "Object";
    }
  }

  bool pretty() const { return options_ & JSONWritingPrettyPrinted; }

  // Does nothing in compact mode, which lets the container writers call it unconditionally. Level
  // 2 gives a line break and four spaces.
  void newline(int level) {
    if (!pretty()) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::optional<std::string> writeDouble(double v) {
    // JSON has no notation for NaN or infinity, so both must be refused before any text is added.
    if (std::isnan(v)) return std::string(kInvalidNaN);
    if (std::isinf(v)) return std::string(kInvalidInfinite);
    std::string text = numbers::describeDouble(v);
    // A double keeps a fraction or an exponent so that it reads back as a double.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    out_ += text;
    return std::nullopt;
  }

  // Works byte by byte. Bytes of multi-byte UTF-8 characters fall to the default case and are
  // copied unchanged.
  void writeString(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool escapeSlashes = !(options_ & JSONWritingWithoutEscapingSlashes);
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '/':
          out_ += escapeSlashes ? "\\/" : "/";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0xF];
            out_ += kHex[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::optional<std::string> writeArray(const Array& array, int level) {
    out_ += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level + 1);
      // Elements sit one level deeper than their brackets, and the first failure ends the loop at
      // once.
      if (auto failure = write(array[i], level + 1)) return failure;
    }
    closeContainer(array.empty(), level);
    out_ += ']';
    return std::nullopt;
  }

  std::optional<std::string> writeDictionary(const Dictionary& dictionary, int level) {
    // Pointers are collected so that sorting moves no keys or values; they stay valid because the
    // dictionary is not modified here. Without the sorting option the dictionary's own iteration
    // order is written.
    std::vector<const Dictionary::Entry*> entries;
    entries.reserve(dictionary.size());
    for (const auto& entry : dictionary) entries.push_back(&entry);
    if (options_ & JSONWritingSortedKeys) {
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return compareUTF16(a->first, b->first) < 0; });
    }
    out_ += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level + 1);
      writeString(entries[i]->first);
      out_ += pretty() ? " : " : ":";
      if (auto failure = write(entries[i]->second, level + 1)) return failure;
    }
    closeContainer(entries.empty(), level);
    out_ += '}';
    return std::nullopt;
  }

  // Pretty output puts an empty container's brackets on separate lines with a blank line between.
  void closeContainer(bool empty, int level) {
    // This break and the one from newline() make the blank line: an empty array at level 0 comes
    // out as a bracket, two line breaks and a bracket.
    if (empty && pretty()) out_ += '\n';
    newline(level);
  }

  unsigned options_;
  std::string out_;
};

bool isContainer(const Value& value) { return value.isArray() || value.isDictionary(); }

}  // namespace

Value parseJSON(std::string_view text, unsigned options, Error* error) {
  ValueBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  Value root = builder.take();
  // A view into the builder's own string, so the builder has to stay alive until makeError() has
  // used it.
  std::string_view failure = builder.failure();
  // Tested only after a successful parse, so that a syntax error keeps its own message. Text such
  // as "42" parses well but is refused here unless fragments are allowed.
  if (ok && !(options & JSONReadingFragmentsAllowed) && !isContainer(root)) failure = kNotContainer;
  if (!ok || !failure.empty()) {
    // The caller may pass null to ignore the reason; on success *error is left untouched.
    if (error) *error = makeError(NSPropertyListReadCorruptError, failure);
    return Value();
  }
  return root;
}

// Performs a complete trial write and discards the text, so it costs about as much as writeJSON()
// itself. The container test comes first and spares scalars that work.
bool isValidJSONObject(const Value& value) { return isContainer(value) && !Writer(0).write(value, 0).has_value(); }

std::optional<std::string> writeJSON(const Value& value, unsigned options, Error* error) {
  std::optional<std::string> failure;
  Writer writer(options);
  // This restricts the top level only; scalars inside a container are always passed to the writer.
  if (!(options & JSONWritingFragmentsAllowed) && !isContainer(value)) {
    failure = std::string(kInvalidTopLevel);
  } else {
    failure = writer.write(value, 0);
  }
  if (failure) {
    if (error) *error = makeError(NSPropertyListWriteInvalidError, *failure);
    return std::nullopt;
  }
  // Reached only when the whole value was written, so partial text never gets out.
  return writer.take();
}

}  // namespace platform

/*
 * Writes records through the file functions and checks them from both ends: as sections parsed
 * back by the reader, and as the exact write calls seen on a message socket. A section is one JSON
 * object on its own line, opened and closed by paired begin and end calls, with the file structure
 * tracking the nesting depth. Further tests cover the write buffer, the limit on repeated writes,
 * broken or missing input, and the hex and digest helpers.
 */
#include "services/crash/capture/record_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/services/crash/capture/helper_child.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Gives each test its own temporary folder, which is removed with its contents afterwards.
class RecordFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-record-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Builds a name only; no file is created, so it also serves for paths that should be missing.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// A message socket shows each `write` as one message, so tests can count the calls.
class WriteCounter {
 public:
  // SOCK_SEQPACKET keeps message boundaries, so two writes are never merged into one. Without
  // SOCK_NONBLOCK, drain would hang once the queue is empty.
  WriteCounter() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0); }
  ~WriteCounter() {
    ::close(fds_[1]);
  }
  // Tests pass a dup of this descriptor, because closing the record file closes the descriptor it
  // was given.
  int writer() const { return fds_[0]; }
  // Messages (write calls) and bytes received so far.
  std::vector<std::string> drain() {
    std::vector<std::string> messages;
    // Has to exceed the longest single write in these tests, since recv drops the part of a
    // message that does not fit.
    char buffer[70000];
    for (;;) {
      const ssize_t n = ::recv(fds_[1], buffer, sizeof(buffer), 0);
      // An empty queue ends the loop with an error result, so each call returns just the messages
      // since the previous one.
      if (n <= 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  int fds_[2];
};

TEST_F(RecordFileTest, NestedSectionsRoundTripThroughTheReader) {
  const std::string file = path("round.crsrecord");
  CRSFile f;
  ASSERT_TRUE(CRSFileOpenPath(&f, file.c_str(), false));
  CRSFileBeginSection(&f, "signal");
  CRSFileBeginObject(&f);
  CRSFileWriteKeyUnsigned(&f, "number", 11);
  CRSFileWriteKeySigned(&f, "delta", -42);
  CRSFileWriteKeySigned(&f, "min", INT64_MIN);
  CRSFileWriteKeyUnsigned(&f, "max", UINT64_MAX);
  CRSFileWriteKeyBool(&f, "yes", true);
  CRSFileWriteKeyBool(&f, "no", false);
  // A null pointer becomes a JSON null for plain and hex strings alike, which keeps it apart from
  // an empty string.
  CRSFileWriteKeyString(&f, "none", nullptr);
  CRSFileWriteKeyHexString(&f, "reason", "a \"quoted\" \\ reason\n");
  CRSFileWriteKeyHexString(&f, "nothing", nullptr);
  // Here the key goes away together with the empty value, so a reader has to test for its
  // presence.
  CRSFileWriteKeyStringIfNotEmpty(&f, "skipped", "");
  CRSFileWriteKeyStringIfNotEmpty(&f, "kept", "here");
  // Writes the key alone; the value must follow at once, in this case as an array.
  CRSFileWriteKey(&f, "frames");
  CRSFileBeginArray(&f);
  // Two elements are needed to see the comma between objects, and that the nested list starts
  // afresh in the second.
  for (int i = 0; i < 2; ++i) {
    CRSFileBeginObject(&f);
    CRSFileWriteKeyUnsigned(&f, "pc", 0x1000u + i);
    CRSFileWriteKey(&f, "list");
    CRSFileBeginArray(&f);
    CRSFileWriteArrayUnsigned(&f, 1);
    CRSFileWriteArrayString(&f, "two");
    CRSFileWriteArrayHexString(&f, "three");
    CRSFileWriteArrayString(&f, nullptr);
    CRSFileEndArray(&f);
    CRSFileEndObject(&f);
  }
  CRSFileEndArray(&f);
  CRSFileEndObject(&f);
  CRSFileEndSection(&f);
  CRSFileBeginSection(&f, "threads");
  CRSFileBeginArray(&f);
  CRSFileEndArray(&f);
  CRSFileEndSection(&f);
  // Back at zero when each begin call has been matched by its end call.
  EXPECT_EQ(f.collectionDepth, 0);
  std::uint64_t written = 0;
  ASSERT_TRUE(CRSFileCloseWithOffset(&f, &written));
  EXPECT_EQ(f.fd, -1);
  // The reported offset equals the size on disk, so nothing was left unwritten at the close.
  EXPECT_EQ(written, fs::file_size(file));
  // Records are readable and writable by the owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto sections = CRSFileReadSections(file.c_str(), false);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 2u);
  const nlohmann::json& signal = (*sections)[0]["signal"];
  EXPECT_EQ(signal["number"], 11);
  EXPECT_EQ(signal["delta"], -42);
  EXPECT_EQ(signal["min"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(signal["max"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(signal["yes"], true);
  EXPECT_EQ(signal["no"], false);
  EXPECT_TRUE(signal["none"].is_null());
  EXPECT_EQ(CRSFileHexDecodeString(signal["reason"].get<std::string>().c_str()), "a \"quoted\" \\ reason\n");
  EXPECT_TRUE(signal["nothing"].is_null());
  EXPECT_FALSE(signal.contains("skipped"));
  EXPECT_EQ(signal["kept"], "here");
  ASSERT_EQ(signal["frames"].size(), 2u);
  EXPECT_EQ(signal["frames"][1]["pc"], 0x1001);
  // "three" comes back as its hex digits: 74 68 72 65 65.
  EXPECT_EQ(signal["frames"][1]["list"], nlohmann::json::parse(R"([1,"two","7468726565",null])"));
  EXPECT_EQ((*sections)[1], nlohmann::json::parse(R"({"threads":[]})"));
  // Appending continues the file and counts from its size.
  ASSERT_TRUE(CRSFileOpenPath(&f, file.c_str(), false));
  EXPECT_EQ(f.writtenLength, written);
  ASSERT_TRUE(CRSFileClose(&f));
}

TEST_F(RecordFileTest, StringsOfEveryLengthRoundTripPlainAndHex) {
  const std::string file = path("strings.crsrecord");
  // 11 and 12 lie on either side of the limit for sending a token in one write, and 4000 is longer
  // than the write buffer's fill.
  const std::size_t lengths[] = {0, 11, 12, 13, 4000};
  CRSFile f;
  ASSERT_TRUE(CRSFileOpenPath(&f, file.c_str(), false));
  for (std::size_t length : lengths) {
    std::string text(length, 'a');
    // Cycling through the alphabet makes a lost or swapped piece visible, which a run of one
    // letter would hide.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    CRSFileBeginSection(&f, "s");
    CRSFileBeginObject(&f);
    CRSFileWriteKeyString(&f, "plain", text.c_str());
    CRSFileWriteKeyHexString(&f, "hex", text.c_str());
    // The text also serves as a key, because keys have their own short and long forms. The empty
    // text is replaced by "k".
    CRSFileWriteKeyString(&f, text.empty() ? "k" : text.c_str(), "key");
    CRSFileEndObject(&f);
    CRSFileEndSection(&f);
  }
  ASSERT_TRUE(CRSFileClose(&f));
  auto sections = CRSFileReadSections(file.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), std::size(lengths));
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const nlohmann::json& s = (*sections)[i]["s"];
    const std::string plain = s["plain"];
    EXPECT_EQ(plain.size(), lengths[i]);
    EXPECT_EQ(CRSFileHexDecodeString(s["hex"].get<std::string>().c_str()), plain);
    EXPECT_EQ(s[plain.empty() ? "k" : plain], "key");
  }
}

TEST_F(RecordFileTest, ShortTokensGoOutInOneWriteAndHexInChunksOf32) {
  WriteCounter counter;
  CRSFile f;
  // Buffering is off, so each piece of output reaches the socket as its own message.
  ASSERT_TRUE(CRSFileInitWithDescriptor(&f, ::dup(counter.writer()), false));
  CRSFileWriteKeyString(&f, "name", "short");  // key, value
  EXPECT_EQ(counter.drain(), (std::vector<std::string>{"\"name\":", "\"short\""}));
  CRSFileWriteKeyUnsigned(&f, "elevenchars", 1234567890123);  // comma+key (11 < 12), number
  EXPECT_EQ(counter.drain(), (std::vector<std::string>{",\"elevenchars\":", "1234567890123"}));
  // The key has 12 characters and the value 13, so neither fits the short form. The comma travels
  // with the opening quote of the key.
  CRSFileWriteKeyString(&f, "twelvechars_", "thirteen char");  // both long: three pieces each
  EXPECT_EQ(counter.drain(), (std::vector<std::string>{",\"", "twelvechars_", "\":", "\"", "thirteen char", "\""}));
  const std::string twenty(20, 'z');
  CRSFileWriteKeyHexString(&f, "h", twenty.c_str());
  std::string pairs;
  // The letter z is 0x7a. Twenty of them make 40 digits: one full chunk of 32 digits for 16 bytes,
  // then 8 digits for the last four.
  for (int i = 0; i < 16; ++i) pairs += "7a";
  EXPECT_EQ(counter.drain(), (std::vector<std::string>{",\"h\":", "\"", pairs, "7a7a7a7a", "\""}));
  ASSERT_TRUE(CRSFileClose(&f));
}

TEST_F(RecordFileTest, PlainStringsAreEscapedSoTheSectionStaysReadable) {
  const std::string file = path("names.crsrecord");
  // Holds what could break a line of JSON: quotes, a backslash, a newline and a control character,
  // followed by a valid two-byte UTF-8 sequence and a stray 0xff.
  const std::string name = "worker \"one\" \\ line\nbreak\x01 caf\xc3\xa9 bad\xff";
  CRSFile f;
  ASSERT_TRUE(CRSFileOpenPath(&f, file.c_str(), false));
  CRSFileBeginSection(&f, kCRSSectionThreadNames);
  CRSFileBeginArray(&f);
  CRSFileWriteArrayString(&f, "main");
  CRSFileWriteArrayString(&f, name.c_str());
  CRSFileEndArray(&f);
  CRSFileEndSection(&f);
  ASSERT_TRUE(CRSFileClose(&f));
  auto sections = CRSFileReadSections(file.c_str(), false);
  ASSERT_TRUE(sections);
  // The reader works line by line, so a newline written without escaping would have cut this
  // section in two.
  ASSERT_EQ(sections->size(), 1u);
  const nlohmann::json& names = (*sections)[0][kCRSSectionThreadNames];
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "main");
  // Everything survives except the byte that is not UTF-8, which reads as U+FFFD.
  EXPECT_EQ(names[1], "worker \"one\" \\ line\nbreak\x01 caf\xc3\xa9 bad\xef\xbf\xbd");
}

TEST_F(RecordFileTest, BufferFlushesAt999Bytes) {
  // Sizes of one or two writes, followed by the number of flushes and the bytes left in the
  // buffer. A flush happens as soon as 999 is reached: 500 + 498 stays buffered, 500 + 499 goes
  // out.
  struct Case {
    std::size_t first, second;
    std::size_t writesAfter, bufferedAfter;
  } cases[] = {
      {998, 0, 0, 998},  // stays buffered
      {999, 0, 1, 0},    // exactly one flush, buffer empty
      {500, 498, 0, 998},
      {500, 499, 1, 0},
      {2500, 0, 2, 502},  // 999 + 999 out, 502 left
  };
  for (const Case& c : cases) {
    WriteCounter counter;
    CRSFile f;
    ASSERT_TRUE(CRSFileInitWithDescriptor(&f, ::dup(counter.writer()), true));
    const std::string a(c.first, 'a'), b(c.second, 'b');
    ASSERT_TRUE(CRSFileWriteBytes(&f, a.data(), a.size()));
    if (!b.empty()) {
      ASSERT_TRUE(CRSFileWriteBytes(&f, b.data(), b.size()));
    }
    std::vector<std::string> writes = counter.drain();
    EXPECT_EQ(writes.size(), c.writesAfter) << c.first << "+" << c.second;
    for (const std::string& w : writes) EXPECT_EQ(w.size(), kCRSFileWriteBufferFill);
    EXPECT_EQ(f.writeBufferLength, c.bufferedAfter) << c.first << "+" << c.second;
    // Data stops short of the last byte of the buffer, which therefore stays zero.
    EXPECT_EQ(f.writeBuffer[kCRSFileWriteBufferSize - 1], 0);
    ASSERT_TRUE(CRSFileClose(&f));  // close flushes what is left
    writes = counter.drain();
    // Closing with an empty buffer makes no write call at all.
    EXPECT_EQ(writes.size(), c.bufferedAfter > 0 ? 1u : 0u);
  }
}

TEST_F(RecordFileTest, SafeWriteGivesUpAfterFiftyCalls) {
  // `accepted` is how many bytes the descriptor takes before it fails, and `length` is how many
  // are to be written. The helper prints the result and the number of calls. One byte goes out per
  // call, so 51 bytes cannot finish within fifty calls, and a failure after ten bytes shows up in
  // call 11.
  struct Case {
    const char* accepted;
    const char* length;
    const char* expected;
  } cases[] = {
      {"49", "49", "1 49\n"},    // every byte out
      {"50", "50", "1 50\n"},    // the fiftieth call completes it
      {"100", "51", "0 50\n"},   // would need 51 calls
      {"10", "40", "0 11\n"},    // the descriptor fails after ten bytes
      {"0", "1", "0 1\n"},
  };
  for (const Case& c : cases) {
    crash_test::ChildResult child = crash_test::runHelper(CRASH_CAPTURE_HELPER, {"write-cap", c.accepted, c.length});
    ASSERT_TRUE(child.started) << child.output;
    EXPECT_TRUE(child.exited(0));
    EXPECT_EQ(child.output, c.expected) << c.accepted << " " << c.length;
  }
}

TEST_F(RecordFileTest, ReaderSkipsBrokenLinesAndTellsMissingFromEmpty) {
  const std::string truncated = path("truncated.crsrecord");
  // Four lines: an object, an array, an object and one that is cut off. The array is valid JSON
  // but no section, so two entries remain.
  std::ofstream(truncated) << "{\"a\":{\"x\":1}}\n[1,2]\n{\"b\":{\"y\":2}}\n{\"c\":{\"z\":\"cut";
  auto sections = CRSFileReadSections(truncated.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[1]["b"]["y"], 2);

  // The map replaces objects or drops them.
  auto mapped = CRSFileReadSections(truncated.c_str(), false, [](nlohmann::json o) -> std::optional<nlohmann::json> {
    // Returning nullopt drops the object, which leaves just the wrapped "b" entry.
    if (o.contains("a")) return std::nullopt;
    return nlohmann::json{{"mapped", o}};
  });
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 1u);
  EXPECT_EQ((*mapped)[0]["mapped"]["b"]["y"], 2);

  const std::string empty = path("empty.crsrecord");
  std::ofstream(empty).close();
  // An empty file gives a list without entries, while a missing one gives no list at all.
  auto none = CRSFileReadSections(empty.c_str(), false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string missing = path("missing.crsrecord");
  EXPECT_FALSE(CRSFileReadSections(missing.c_str(), true));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(CRSFileReadSections(nullptr, false));

  // A file that opens but cannot be read is removed when asked.
  const std::string unreadable = path("unreadable.crsrecord");
  fs::create_directory(path("folder"));
  // Opening a folder for reading succeeds but reading from it fails, whatever the user's rights.
  // Going through a link gives the reader something it can remove without touching the folder.
  fs::create_symlink(path("folder"), unreadable);
  EXPECT_FALSE(CRSFileReadSections(unreadable.c_str(), false));
  EXPECT_TRUE(fs::is_symlink(unreadable));
  EXPECT_FALSE(CRSFileReadSections(unreadable.c_str(), true));
  EXPECT_FALSE(fs::is_symlink(unreadable));
}

TEST_F(RecordFileTest, OpenFailureLeavesTheFileClosed) {
  CRSFile f;
  EXPECT_FALSE(CRSFileOpenPath(&f, path("no/such/folder/x.crsrecord").c_str(), false));
  EXPECT_EQ(f.fd, -1);
  EXPECT_FALSE(CRSFileIsValid(&f));
  EXPECT_FALSE(CRSFileOpenPath(nullptr, path("x").c_str(), false));
  // After a failed open the structure can still be passed to the other calls, which report
  // failure.
  EXPECT_FALSE(CRSFileWriteBytes(&f, "x", 1));
  EXPECT_FALSE(CRSFileClose(&f));
}

TEST(RecordHexTest, DecodingStopsAtTheFirstPairThatIsNotHex) {
  struct Case {
    // A lone digit at the end is dropped, so 414 gives A. Bad hex at the very start gives an empty
    // string, whereas ff decodes to a byte that is not UTF-8 and gives no value.
    const char* hex;
    std::optional<std::string> expected;
  } cases[] = {
      {"41", "A"},          {"41zz42", "A"},     {"4142", "AB"},   {"4A4b", "JK"},      {"", ""},
      {"414", "A"},         {"c3a9", "\xc3\xa9"}, {"ff", std::nullopt}, {"g1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CRSFileHexDecodeString(c.hex), c.expected) << c.hex;
  EXPECT_EQ(CRSFileHexDecodeString(nullptr), std::nullopt);
}

TEST(RecordHexTest, HexAndDigests) {
  // Eight digits for four bytes, and one more place for the terminator.
  char out[9] = {};
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  CRSBytesToHex(bytes, 4, out);
  EXPECT_STREQ(out, "000fa0ff");
  const std::uint8_t uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
  char uuidHex[33] = {};
  CRSUUIDBytesToHex(uuid, uuidHex);
  EXPECT_STREQ(uuidHex, "123456789abcdef00102030405060708");
  EXPECT_EQ(CRSDataSHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(CRSDataSHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(CRSDataHex(std::string("\x01\xfe", 2)), "01fe");
  int ranges = 0;
  // A string is one contiguous block, so the callback is expected exactly once with the whole
  // text.
  CRSDataEnumerateRanges("data", [&](std::string_view range) {
    EXPECT_EQ(range, "data");
    ++ranges;
  });
  EXPECT_EQ(ranges, 1);
}

}  // namespace

/*
 * Builds multipart/form-data requests from fields, files, memory and streams, and compares the
 * result with exact bytes, with Python's parser and with what a loopback server received. A form
 * collects parts, finalizing yields a request with a body stream plus type and length headers, and
 * the tests drain that stream. Draining uses a stream up, so a test that needs the bytes again
 * takes a copy or compares with a literal. Other tests cover parts that are refused, throttled
 * reads and a source that fails halfway.
 */
#include "net/httpclient/multipart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "net/httpclient/request_serialization.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/json.h"
#include "platform/net/url_session.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/spawn.h"

namespace httpclient {
namespace {

using platform::Data;
using platform::Value;

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Opens the stream and reads until a result of 0 or below. End and error both just stop the loop,
// so a caller that cares must look at counts, whose last entry is that final result, or at the
// stream's error. The guard ends the loop for a stream that never finishes.
std::string readAll(platform::InputStream& stream, std::size_t chunk, std::vector<std::ptrdiff_t>* counts = nullptr) {
  stream.open();
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  for (int guard = 0; guard < 10'000'000; ++guard) {
    const auto n = stream.read(buffer.data(), buffer.size());
    if (counts) counts->push_back(n);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  return out;
}

// The form with a fixed boundary so bodies can be compared byte for byte.
HCStreamingMultipartFormData makeForm(const std::string& boundary = "B") {
  HCStreamingMultipartFormData form(platform::URLRequest(platform::URL::URLWithString("http://127.0.0.1/upload")),
                                    NSUTF8StringEncoding);
  form.setBoundary(boundary);
  return form;
}

struct ParsedPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string body;
};

// Parses a multipart body with Python's own MIME parser in a child process.
std::vector<ParsedPart> parseWithPython(const std::string& contentType, const std::string& body) {
  // The process id keeps test processes running side by side from overwriting each other's file.
  // Calls within one process reuse the name, which works because both files are removed before
  // returning.
  const auto path = std::filesystem::temp_directory_path() / ("hc_multipart_" + std::to_string(::getpid()) + ".bin");
  {
    // The enclosing block closes the file, and so flushes it, before the child process opens it.
    // Binary mode keeps the CR LF pairs and raw bytes unchanged.
    std::ofstream out(path, std::ios::binary);
    // The script splits at the first blank line only, so blank lines inside the multipart body
    // stay part of the body.
    out << "Content-Type: " << contentType << "\r\nMIME-Version: 1.0\r\n\r\n" << body;
  }
  // cgi's parser reads part bodies as bytes (email's would normalise their line ends).
  const char* script =
      "import sys, json, os, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "import cgi\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "head, body = data.split(b'\\r\\n\\r\\n', 1)\n"
      "ctype = head.split(b': ', 1)[1].split(b'\\r\\n')[0].decode()\n"
      "import io\n"
      "env = {'REQUEST_METHOD': 'POST', 'CONTENT_TYPE': ctype, 'CONTENT_LENGTH': str(len(body))}\n"
      "fs = cgi.FieldStorage(fp=io.BytesIO(body), environ=env, keep_blank_values=True)\n"
      "out = []\n"
      "for p in fs.list:\n"
      "    v = p.file.read() if p.filename is not None else p.value\n"
      "    if isinstance(v, str): v = v.encode('utf-8', 'surrogateescape')\n"
      "    ct = p.headers.get('Content-Type') or ''\n"
      "    out.append({'name': p.name or '', 'file': p.filename or '', 'type': ct, 'hex': v.hex()})\n"
      "print(json.dumps(out))\n";
  const std::string scriptPath = path.string() + ".py";
  // The unnamed stream is destroyed at the end of this statement, so the script is complete on
  // disk before the shell runs it.
  std::ofstream(scriptPath) << script;
  std::string command = "python3 '" + scriptPath + "' '" + path.string() + "'";
  const std::string output = testspawn::runShell(command).output;
  std::filesystem::remove(path);
  std::filesystem::remove(scriptPath);
  std::vector<ParsedPart> parts;
  const Value json = platform::parseJSON(output);
  for (const auto& p : json.asArray()) {
    std::string decoded;
    const std::string& hex = p["hex"].asString();
    // Part bodies travel as hex because JSON strings cannot carry arbitrary bytes. Each pair of
    // digits gives one byte: "7a" becomes 0x7a, the letter z.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) decoded += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    parts.push_back({p["name"].asString(), p["file"].asString(), p["type"].asString(), decoded});
  }
  return parts;
}

// Gives each test a scratch directory named after the process id and removes it with its contents
// afterwards, so files written by one test are gone before the next starts.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hc_multipart_dir_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  platform::URL writeFile(const std::string& name, const std::string& contents) {
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the caller gets the URL.
    std::ofstream(dir_ / name, std::ios::binary) << contents;
    return platform::URL::fileURLWithPath((dir_ / name).string());
  }
  std::filesystem::path dir_;
};

TEST_F(MultipartTest, OneAndTwoFieldsGiveTheExactBodyAndLength) {
  auto one = makeForm();
  one.appendPartWithFormData(bytes("1"), "a");
  const auto request = one.requestByFinalizingMultipartFormData();
  // The first delimiter has no CR LF before it, while the closing one does and ends in two more
  // dashes. The body is 59 bytes: 5 for the opening line, 40 for the header, 4 for the blank line,
  // 1 for the value and 9 for the close.
  const std::string expected = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n";
  EXPECT_EQ(readAll(*request.HTTPBodyStream(), 4096), expected);
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=B");

  auto two = makeForm();
  two.appendPartWithFormData(bytes("1"), "a");
  two.appendPartWithFormData(bytes("2"), "b");
  const auto request2 = two.requestByFinalizingMultipartFormData();
  const std::string expected2 =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"
      "\r\n--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n";
  // Reads of one and three bytes cut delimiters, headers and values at every kind of place, so the
  // stream must resume correctly in the middle of each. The large chunk instead makes one read
  // cross several parts.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    // Each pass needs its own copy, since the previous pass has read its stream to the end.
    auto stream = two.bodyStream()->copy();
    EXPECT_EQ(readAll(*stream, chunk), expected2) << chunk;
  }
  EXPECT_EQ(request2.valueForHTTPHeaderField("Content-Length"), std::to_string(expected2.size()));
}

TEST_F(MultipartTest, FileDataStreamAndFilePartsInOneBody) {
  // The leading bytes hold CR LF and a value outside ASCII, so any line-end or text conversion on
  // the way would show up in the comparison.
  const auto file = writeFile("photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  auto form = makeForm("Boundary+0123456789ABCDEF");
  // Only the field name is given here. The file name and the content type in the expected body are
  // derived from the URL's last component, photo.png.
  ASSERT_TRUE(form.appendPartWithFileURL(file, "image", nullptr));
  form.appendPartWithFileData(bytes("{}"), "meta", "meta.json", "application/json");
  // The length is passed beside the stream, and these 3 bytes must be counted in the
  // Content-Length checked below.
  form.appendPartWithInputStream(platform::InputStream::inputStreamWithData(bytes("xyz")), "s", "s.bin", 3,
                                 "application/x-thing");
  form.appendPartWithFormData(bytes("v"), "field");
  const auto request = form.requestByFinalizingMultipartFormData();
  const std::string expected =
      "--Boundary+0123456789ABCDEF\r\nContent-Disposition: form-data; name=\"image\"; filename=\"photo.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      std::string("\x89PNG\r\n\x1a\n", 8) +
      "pixels\r\n--Boundary+0123456789ABCDEF\r\n"
      "Content-Disposition: form-data; name=\"meta\"; filename=\"meta.json\"\r\nContent-Type: application/json\r\n\r\n{}"
      "\r\n--Boundary+0123456789ABCDEF\r\n"
      "Content-Disposition: form-data; name=\"s\"; filename=\"s.bin\"\r\nContent-Type: application/x-thing\r\n\r\nxyz"
      "\r\n--Boundary+0123456789ABCDEF\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nv"
      "\r\n--Boundary+0123456789ABCDEF--\r\n";
  // The stream part's bytes can be read once; the byte-exact check reads them in one-byte steps.
  EXPECT_EQ(readAll(*request.HTTPBodyStream(), 1), expected);
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));

  // Parses the literal rather than the stream, which is already drained; the comparison above has
  // shown that the two are equal.
  const auto parts = parseWithPython(*request.valueForHTTPHeaderField("Content-Type"), expected);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "image");
  EXPECT_EQ(parts[0].fileName, "photo.png");
  EXPECT_EQ(parts[0].contentType, "image/png");
  EXPECT_EQ(parts[0].body, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  EXPECT_EQ(parts[3].name, "field");
  EXPECT_EQ(parts[3].body, "v");
}

TEST_F(MultipartTest, CopiesReadFromTheStartEvenAfterAHalfRead) {
  const auto file = writeFile("notes.txt", std::string(10000, 'n'));
  auto form = makeForm();
  form.appendPartWithFormData(bytes("1"), "a");
  ASSERT_TRUE(form.appendPartWithFileURL(file, "f", nullptr));
  const auto request = form.requestByFinalizingMultipartFormData();
  // This reference comes from a copy, which leaves the request's own stream unread for the steps
  // below.
  const std::string whole = readAll(*form.bodyStream()->copy(), 4096);
  ASSERT_EQ(whole.size(), std::stoul(*request.valueForHTTPHeaderField("Content-Length")));

  auto& stream = *request.HTTPBodyStream();
  stream.open();
  std::uint8_t half[300];
  // A single read has to fill all 300 bytes, although they cover the whole first part, the second
  // part's headers and the start of the file's contents.
  ASSERT_EQ(stream.read(half, sizeof half), 300);
  // Taken while the request's stream stands at byte 300, to show that a copy begins at byte 0 and
  // does not inherit the position.
  auto copy = form.bodyStream()->copy();
  EXPECT_EQ(readAll(*copy, 4096), whole);
  // readAll opens the stream a second time here. The result only matches if that leaves the
  // position at 300, so the remainder joins the first half without a gap or a repeat.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(half), 300) + readAll(stream, 4096), whole);
}

TEST_F(MultipartTest, FileTypesAndFailures) {
  EXPECT_EQ(HCContentTypeForPathExtension("png"), "image/png");
  // The upper-case extension shows that the lookup ignores case.
  EXPECT_EQ(HCContentTypeForPathExtension("JPG"), "image/jpeg");
  EXPECT_EQ(HCContentTypeForPathExtension("nosuchextension"), "application/octet-stream");
  EXPECT_EQ(HCContentTypeForPathExtension(""), "application/octet-stream");

  auto form = makeForm();
  const auto unknown = writeFile("data.nosuchextension", "x");
  ASSERT_TRUE(form.appendPartWithFileURL(unknown, "u", nullptr));
  EXPECT_EQ(form.bodyStream()->part(0).headers().value("Content-Type"), "application/octet-stream");

  platform::Error error;
  // The three refusals below fail at different checks: the scheme, then whether the file can be
  // reached, then the path being a directory. The first two report the serializer's own domain,
  // the last one passes on a Cocoa error.
  EXPECT_FALSE(form.appendPartWithFileURL(*platform::URL::URLWithString("http://example.invalid/a.png"), "x", &error));
  EXPECT_EQ(error.domain, "com.httpclient.error.serialization.request");
  EXPECT_EQ(error.code, -1000);
  EXPECT_EQ(error.localizedFailureReason(), "Expected URL to be a file URL");
  EXPECT_FALSE(form.appendPartWithFileURL(platform::URL::fileURLWithPath((dir_ / "missing.png").string()), "x", &error));
  EXPECT_EQ(error.code, -1000);
  EXPECT_EQ(error.localizedFailureReason(), "File URL not reachable.");
  EXPECT_FALSE(form.appendPartWithFileURL(platform::URL::fileURLWithPath(dir_.string()), "x", &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  // Only the first append succeeded, so a refused file must leave no half-made part behind.
  EXPECT_EQ(form.bodyStream()->partCount(), 1u);
}

TEST_F(MultipartTest, HostileNamesStayInsideTheirPart) {
  auto form = makeForm();
  // The name holds a quote, line breaks and a whole fake delimiter for boundary B. Copied
  // unchanged into the header, it would end the quoted string and start a part of its own. Quote,
  // CR and LF have to come out as %22, %0D and %0A, which keeps everything on one header line.
  form.appendPartWithFileData(bytes("payload"), "evil\"\r\nX-Injected: 1\r\n\r\nsmuggled\r\n--B\r\nContent-Disposition: form-data; name=\"admin",
                              "a\".txt\r\n", "text/plain");
  form.appendPartWithFormData(bytes("ok"), "next");
  const auto request = form.requestByFinalizingMultipartFormData();
  const std::string body = readAll(*request.HTTPBodyStream(), 64);
  EXPECT_EQ(body.find("\r\nX-Injected"), std::string::npos);
  const auto parts = parseWithPython(*request.valueForHTTPHeaderField("Content-Type"), body);
  // Two parts were appended, so a third here would mean that text from the name was parsed as a
  // delimiter.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].body, "payload");
  EXPECT_EQ(parts[0].name, "evil%22%0D%0AX-Injected: 1%0D%0A%0D%0Asmuggled%0D%0A--B%0D%0AContent-Disposition: form-data; name=%22admin");
  EXPECT_EQ(parts[0].fileName, "a%22.txt%0D%0A");
  EXPECT_EQ(parts[1].name, "next");

  platform::HTTPHeaders bad;
  // Headers given by the caller are not escaped like names: a line break in a value makes the
  // append throw.
  bad.set("X-Note", "a\r\nX-Injected: 1");
  try {
    form.appendPartWithHeaders(bad, bytes("x"));
    // Reached only if the append returned normally; FAIL records the failure and leaves the test.
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
  }
  // The throwing append must add nothing, so the count stays at the two parts from above.
  EXPECT_EQ(form.bodyStream()->partCount(), 2u);
}

TEST_F(MultipartTest, EmptyFormLeavesTheRequestAlone) {
  platform::URLRequest request(platform::URL::URLWithString("http://127.0.0.1/x"));
  request.setHTTPBody(bytes("before"));
  request.setValue(std::string("text/plain"), "Content-Type");
  // With no parts, finalizing has to hand back the request as it came, with its own body and type
  // and no Content-Length, rather than replace the body with a bare closing delimiter.
  HCStreamingMultipartFormData form(request, NSUTF8StringEncoding);
  const auto finalized = form.requestByFinalizingMultipartFormData();
  EXPECT_EQ(finalized.HTTPBody(), bytes("before"));
  EXPECT_EQ(finalized.valueForHTTPHeaderField("Content-Type"), "text/plain");
  EXPECT_FALSE(finalized.valueForHTTPHeaderField("Content-Length"));
  EXPECT_TRUE(form.bodyStream()->isEmpty());
  std::uint8_t buffer[8];
  form.bodyStream()->open();
  // An empty body stream reports its end at once with 0, not an error with -1.
  EXPECT_EQ(form.bodyStream()->read(buffer, sizeof buffer), 0);
}

TEST_F(MultipartTest, BoundaryIsRandomAndWellFormed) {
  const std::string a = HCCreateMultipartFormBoundary();
  const std::string b = HCCreateMultipartFormBoundary();
  EXPECT_NE(a, b);
  // Nine characters for the prefix "Boundary+" and sixteen for the random hex digits.
  ASSERT_EQ(a.size(), 9u + 16u);
  EXPECT_EQ(a.substr(0, 9), "Boundary+");
  // The search starts at index 9, after the prefix, and accepts upper-case digits only.
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 9), std::string::npos);
}

TEST_F(MultipartTest, PacketSizeAndDelayThrottleReads) {
  auto form = makeForm();
  form.appendPartWithFormData(bytes(std::string(40, 'x')), "a");
  form.appendPartWithFormData(bytes("y"), "b");
  // Caps each read at 10 bytes and pauses 0.02 seconds per read. This body is 150 bytes long, so
  // it takes at least 15 reads and about 0.3 seconds.
  form.throttleBandwidthWithPacketSize(10, 0.02);
  const auto request = form.requestByFinalizingMultipartFormData();
  std::vector<std::ptrdiff_t> counts;
  const auto start = std::chrono::steady_clock::now();
  const std::string body = readAll(*request.HTTPBodyStream(), 4096, &counts);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(body.size(), std::stoul(*request.valueForHTTPHeaderField("Content-Length")));
  std::size_t reads = 0;
  for (auto n : counts) {
    // The cap must hold although readAll offers room for 4096 bytes. The final 0 is in the list
    // too, which is why only positive results are counted as reads.
    EXPECT_LE(n, 10);
    if (n > 0) ++reads;
  }
  // At least one pause of the delay after every read that delivered bytes.
  EXPECT_GE(elapsed, 0.02 * static_cast<double>(reads) * 0.9);
  // A copy starts without the throttle; the largest signed 64-bit value means that packets have no
  // practical limit.
  EXPECT_EQ(form.bodyStream()->copy()->numberOfBytesInPacket(), static_cast<std::uint64_t>(INT64_MAX));
}

// A stream that gives some bytes and then fails.
class FailingStream : public platform::InputStream {
 public:
  // The first call delivers at most two bytes and each later call fails, so the error arrives
  // after real data and not in place of it.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) override {
    if (given_) return -1;
    given_ = true;
    const std::size_t n = std::min<std::size_t>(capacity, 2);
    std::memset(buffer, 'z', n);
    return static_cast<std::ptrdiff_t>(n);
  }
  std::optional<platform::Error> streamError() const override { return platform::Error("test.stream", 42); }

 private:
  bool given_ = false;
};

TEST_F(MultipartTest, ABodyReadErrorStopsTheStreamWithItsError) {
  auto form = makeForm();
  // The part promises 10 bytes but its source yields only 2, so the failure comes in the middle of
  // the part's body.
  form.appendPartWithInputStream(std::make_shared<FailingStream>(), "s", "s.bin", 10, "application/octet-stream");
  auto request = form.requestByFinalizingMultipartFormData();
  auto& stream = *request.HTTPBodyStream();
  stream.open();
  std::uint8_t buffer[4096];
  // One call has to return the headers and the two z bytes gathered before the failure instead of
  // -1, and the source's error must already be available from streamError afterwards.
  const auto n = stream.read(buffer, sizeof buffer);
  EXPECT_GT(n, 0);  // the bytes before the failure
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + n - 2, 2), "zz");
  ASSERT_TRUE(stream.streamError());
  EXPECT_EQ(stream.streamError()->code, 42);
}

// The body as the session streams it reaches a real server intact.
TEST_F(MultipartTest, StreamedUploadReachesTheServerIntact) {
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/upload", testsupport::Behaviour{.body = "stored"});
  std::string big(200000, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so the
  // file contains NUL, CR and LF, and a lost or shifted byte changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const auto file = writeFile("big.bin", big);

  auto serializer = HCHTTPRequestSerializer::serializer();
  platform::Error error;
  // The parameters become form fields and the block adds the file to the same form. The number is
  // sent as the text "5" and the null as an empty value, as the checks at the end show.
  auto request = serializer->multipartFormRequestWithMethod(
      "POST", server->url("/upload"), Value(platform::Dictionary{{"title", "Tom Sawyer"}, {"n", 5}, {"z", Value::null()}}),
      [&](HCMultipartFormData& form) { ASSERT_TRUE(form.appendPartWithFileURL(file, "file", nullptr)); }, &error);
  ASSERT_TRUE(request);

  auto session = platform::URLSession::sessionWithConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration());
  auto task = session->uploadTaskWithStreamedRequest(*request);
  task->resume();
  // The main loop must keep running while the upload proceeds, so the test polls the task's state
  // from it instead of blocking.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return task->state() == platform::URLSessionTaskState::Completed; }));
  EXPECT_FALSE(task->error());
  session->invalidateAndCancel();

  ASSERT_EQ(server->requestCount(), 1u);
  const auto recorded = server->requests().at(0);
  EXPECT_EQ(recorded.header("Content-Length"), request->valueForHTTPHeaderField("Content-Length"));
  // This header carries the random boundary, so a match also shows that the server parsed with the
  // boundary the body was written with.
  EXPECT_EQ(recorded.header("Content-Type"), request->valueForHTTPHeaderField("Content-Type"));
  // The server's own multipart parser (fields ordered by name).
  const auto& parts = recorded.formParts;
  // Three parameters plus the file.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].fileName, "big.bin");
  EXPECT_EQ(parts[0].contentType, "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 binary bytes.
  EXPECT_TRUE(parts[0].content == big);
  EXPECT_EQ(parts[1].name, "n");
  EXPECT_EQ(parts[1].content, "5");
  EXPECT_EQ(parts[2].name, "title");
  EXPECT_EQ(parts[2].content, "Tom Sawyer");
  EXPECT_EQ(parts[3].name, "z");
  EXPECT_EQ(parts[3].content, "");
}

}  // namespace
}  // namespace httpclient

/*
 * Checks that object graphs and plain values survive a trip through KeyedArchiver and
 * KeyedUnarchiver, and that a read outside the allowed classes fails as a whole. Two sample
 * classes write their fields under string keys and read them back under the same keys. The fixture
 * registers their decoders by class name before the first test, as the unarchiver needs them to
 * rebuild the objects. The tests then look at the archive as a property list, narrow the allowed
 * classes, map an old class name to a current one and feed in unusable input.
 */
#include "platform/archive/keyed_archive.h"

#include <gtest/gtest.h>

#include "platform/foundation/plist.h"

namespace platform {
namespace {

constexpr const char* kTokenClass = "TestAuthToken";
constexpr const char* kRecordClass = "TestStoredRecord";
// Left out of the fixture's registration on purpose: the mapping test depends on this name having
// no decoder.
constexpr const char* kLegacyTokenClass = "LegacyTokenInfo";

struct AuthToken : SecureCoding {
  std::string token;
  Date expirationDate;
  std::int64_t status = 0;

  std::string classNameForCoder() const override { return kTokenClass; }
  std::string description() const override { return "<AuthToken " + token + ">"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(Value(token), "token");
    coder.encodeObject(Value(expirationDate), "expirationDate");
    coder.encodeInt64(status, "status");
  }
  // Registered as the factory for kTokenClass. Keys and types have to match encodeWithCoder, since
  // fields are found by key.
  static std::shared_ptr<SecureCoding> decode(KeyedUnarchiver& coder) {
    auto token = std::make_shared<AuthToken>();
    token->token = coder.decodeStringForKey("token");
    token->expirationDate = coder.decodeObjectOfClass(kArchiveClassDate, "expirationDate").asDate();
    token->status = coder.decodeInt64ForKey("status");
    return token;
  }
};

// Holds one field for each kind of coder call, plus a nested coded object, so a single round trip
// covers them together.
struct StoredRecord : SecureCoding {
  std::string identifier;
  std::optional<std::string> refreshToken;  // absent values are not archived
  std::shared_ptr<AuthToken> authToken;
  std::int64_t registrationStatus = 0;
  double ratio = 0;
  bool flag = false;
  Data blob;
  Value history;  // an array of dictionaries

  std::string classNameForCoder() const override { return kRecordClass; }
  std::string description() const override { return "<StoredRecord " + identifier + ">"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(Value(identifier), "identifier");
    // An empty optional becomes a nil value here, which leaves the key out of the archive.
    coder.encodeObject(Value(refreshToken), "refreshToken");
    coder.encodeObject(Value(authToken), "authToken");
    coder.encodeInt64(registrationStatus, "registrationStatus");
    coder.encodeDouble(ratio, "ratio");
    coder.encodeBool(flag, "flag");
    coder.encodeObject(Value(blob), "blob");
    coder.encodeObject(history, "history");
  }
  static std::shared_ptr<SecureCoding> decode(KeyedUnarchiver& coder) {
    auto record = std::make_shared<StoredRecord>();
    record->identifier = coder.decodeStringForKey("identifier");
    // Asking for the key first keeps an absent token apart from an empty one; assigning the
    // decoded string unconditionally would always fill the optional.
    if (coder.containsValueForKey("refreshToken")) record->refreshToken = coder.decodeStringForKey("refreshToken");
    record->authToken = coder.decodeObjectOfClass<AuthToken>(kTokenClass, "authToken");
    record->registrationStatus = coder.decodeInt64ForKey("registrationStatus");
    record->ratio = coder.decodeDoubleForKey("ratio");
    record->flag = coder.decodeBoolForKey("flag");
    record->blob = coder.decodeObjectOfClass(kArchiveClassData, "blob").asData();
    // The set has to cover the array and whatever is nested in it. Dates are left out, and
    // RefusedClassesFailTheWholeRead relies on that.
    record->history = coder.decodeObjectOfClasses(
        {kArchiveClassArray, kArchiveClassDictionary, kArchiveClassString, kArchiveClassNumber, kArchiveClassNull},
        "history");
    return record;
  }
};

class KeyedArchiveTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() {
    registerArchiveClass(kTokenClass, AuthToken::decode);
    registerArchiveClass(kRecordClass, StoredRecord::decode);
  }

  // Builds a new graph on each call, so a test can change its copy without affecting another.
  static std::shared_ptr<StoredRecord> sampleRecord() {
    auto record = std::make_shared<StoredRecord>();
    record->identifier = "fid-123";
    record->authToken = std::make_shared<AuthToken>();
    record->authToken->token = "auth";
    // A quarter second is exact in a double at this size, so the round trip can be compared with
    // plain equality.
    record->authToken->expirationDate = Date{1.7e9 + 0.25};
    record->authToken->status = 1;
    record->registrationStatus = 2;
    record->ratio = 0.5;
    record->flag = true;
    record->blob = Data{0, 1, 255};
    // Uses each class the history field allows: an array holding a dictionary with a number and a
    // string, and an explicit null.
    record->history = Value({Value(Dictionary{{"book", Value(12)}, {"title", Value("Emma")}}), Value::null()});
    return record;
  }
};

TEST_F(KeyedArchiveTest, NestedObjectsRoundTripWithEveryValueType) {
  Error error;
  auto data = KeyedArchiver::archivedDataWithRootObject(Value(sampleRecord()), &error);
  ASSERT_TRUE(data) << error.description();

  // Only the root's class is named here. The token, date, data and history are admitted by the
  // classes that StoredRecord::decode and AuthToken::decode ask for.
  auto decoded = KeyedUnarchiver::unarchivedObjectOfClass(kRecordClass, *data, &error).objectAs<StoredRecord>();
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_EQ(decoded->identifier, "fid-123");
  EXPECT_FALSE(decoded->refreshToken);
  ASSERT_TRUE(decoded->authToken);
  EXPECT_EQ(decoded->authToken->token, "auth");
  EXPECT_EQ(decoded->authToken->expirationDate, (Date{1.7e9 + 0.25}));
  EXPECT_EQ(decoded->authToken->status, 1);
  EXPECT_EQ(decoded->registrationStatus, 2);
  EXPECT_EQ(decoded->ratio, 0.5);
  EXPECT_TRUE(decoded->flag);
  EXPECT_EQ(decoded->blob, (Data{0, 1, 255}));
  EXPECT_EQ(decoded->history, sampleRecord()->history);
}

TEST_F(KeyedArchiveTest, ArchiveIsABinaryPropertyListNamingEachClass) {
  auto data = KeyedArchiver::archivedDataWithRootObject(Value(sampleRecord()));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->begin() + 6), "bplist");
  PropertyListFormat format{};
  Value archive = parsePropertyList(*data, nullptr, &format);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  // An object is stored as a dictionary with its class name under "$class" and its encoded values
  // under "$fields"; a nested object sits inline in its owner's fields.
  const Value& root = archive["$top"]["root"];
  EXPECT_EQ(root["$class"], Value(kRecordClass));
  EXPECT_EQ(root["$fields"]["authToken"]["$class"], Value(kTokenClass));
  EXPECT_EQ(root["$fields"]["identifier"], Value("fid-123"));
}

TEST_F(KeyedArchiveTest, PlainValuesReadBackOnlyAsAllowedClasses) {
  Value heartbeats(Dictionary{{"fire-diagnostics", Value(Date{1.6e9})}, {"fire-iid", Value(Date{1.6e9 + 1})}});
  auto data = KeyedArchiver::archivedDataWithRootObject(heartbeats);
  ASSERT_TRUE(data);
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClasses(
                {kArchiveClassDictionary, kArchiveClassDate, kArchiveClassString}, *data),
            heartbeats);

  // The allowed classes are the same as in the read above, and the dictionary itself is allowed.
  // The nested number 1 alone makes the read give nil instead of a partial dictionary.
  Value withNumber(Dictionary{{"tag", Value(1)}});
  Error error;
  Value refused =
      KeyedUnarchiver::unarchivedObjectOfClasses({kArchiveClassDictionary, kArchiveClassDate, kArchiveClassString},
                                                 *KeyedArchiver::archivedDataWithRootObject(withNumber), &error);
  EXPECT_TRUE(refused.isNil());
  EXPECT_EQ(error.domain, NSCocoaErrorDomain);
  EXPECT_EQ(error.code, NSCoderReadCorruptError);
}

TEST_F(KeyedArchiveTest, RefusedClassesFailTheWholeRead) {
  auto data = KeyedArchiver::archivedDataWithRootObject(Value(sampleRecord()));
  struct Case {
    const char* what;
    std::set<std::string> classes;
  };
  // The first case allows a class that is registered and present in the archive, but not as the
  // root. The second shows that a coded object cannot be read as a bare dictionary.
  const Case cases[] = {
      {"root class not allowed", {kTokenClass}},
      {"root as a plain value", {kArchiveClassDictionary, kArchiveClassString}},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClasses(c.classes, *data, &error).isNil()) << c.what;
    EXPECT_EQ(error.code, NSCoderReadCorruptError) << c.what;
  }

  // A field of a class its object does not allow: the record's history holds a date.
  auto record = sampleRecord();
  // The root class is allowed this time, so the refusal comes from inside StoredRecord::decode and
  // still has to fail the top-level read.
  record->history = Value({Value(Date{1})});
  Error error;
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass(
                  kRecordClass, *KeyedArchiver::archivedDataWithRootObject(Value(record)), &error)
                  .isNil());
  EXPECT_EQ(error.code, NSCoderReadCorruptError);
  // The debug description has to name the refused class, so a reader can tell which value was at
  // fault.
  EXPECT_NE(error.userInfo.get(NSDebugDescriptionErrorKey).asString().find("NSDate"), std::string::npos);
}

// An object archived under a name no reader knows any more: mapping the name reads it as a known class.
TEST_F(KeyedArchiveTest, ClassNameMappingReadsOldArchives) {
  // Inherits encodeWithCoder, so its archive differs from an AuthToken's only in the class name.
  struct LegacyToken : AuthToken {
    std::string classNameForCoder() const override { return kLegacyTokenClass; }
  };
  auto legacy = std::make_shared<LegacyToken>();
  legacy->token = "legacy-token";
  auto data = KeyedArchiver::archivedDataWithRootObject(Value(legacy));
  ASSERT_TRUE(data);

  Error error;
  // Allowing the old name is not enough, because no decoder is registered under it.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClasses({kTokenClass, kLegacyTokenClass}, *data, &error).isNil());
  EXPECT_EQ(error.code, NSCoderReadCorruptError);  // not registered

  auto unarchiver = KeyedUnarchiver::forReadingFromData(*data, &error);
  ASSERT_TRUE(unarchiver);
  // The class to build comes first, the archived name second. The mapping must be in place before
  // the top-level decode, which then needs only the current name in its allowed set.
  unarchiver->setClass(kTokenClass, kLegacyTokenClass);
  auto token = unarchiver->decodeTopLevelObjectOfClasses({kTokenClass}, &error).objectAs<AuthToken>();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "legacy-token");
  // The rebuilt object reports the current name, so archiving it again would no longer write the
  // old one.
  EXPECT_EQ(token->classNameForCoder(), kTokenClass);
}

TEST_F(KeyedArchiveTest, WhatCannotBeArchivedOrReadIsAnError) {
  // An Object without SecureCoding has no way to encode itself. It is wrapped in an array below to
  // show that the check reaches into containers.
  struct Plain : Object {
    std::string description() const override { return "<Plain>"; }
  };
  Error error;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Value({Value(std::make_shared<Plain>())}), &error));
  EXPECT_EQ(error.code, NSCoderInvalidValueError);
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Value(Error("d", 1)), &error));

  // Three kinds of unusable input: no bytes, bytes that are no property list, and a valid property
  // list, {"a": 1}, that lacks the archive's layout.
  for (const Data& bytes : {Data{}, Data{'n', 'o', 'p', 'e'},
                            *writePropertyList(Value(Dictionary{{"a", Value(1)}}), PropertyListFormat::Binary)}) {
    // Cleared so that a code left by the previous input cannot satisfy the check below.
    error = {};
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass(kArchiveClassString, bytes, &error).isNil());
    EXPECT_EQ(error.code, NSCoderReadCorruptError);
  }

  // Nil archives as no root and reads back as nil, without an error.
  auto empty = KeyedArchiver::archivedDataWithRootObject(Value());
  ASSERT_TRUE(empty);
  error = {};
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass(kArchiveClassString, *empty, &error).isNil());
  // Nil comes back from failed reads as well, so only the error tells an archived nil from a
  // failure.
  EXPECT_EQ(error.code, 0);
}

}  // namespace
}  // namespace platform

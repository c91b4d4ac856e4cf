/*
 * Checks user defaults from the typed getters down to the bytes on disk, inside a temporary
 * container made for each test. Values go in through one instance and are read back through
 * another instance, through the property-list file parsed directly, or in a relaunched copy of
 * this program. Instances of one suite share state within the process, so a test that must see
 * what the file holds resets that state or synchronizes first. The relaunched copy runs one of the
 * modes registered before main and answers through its exit status.
 */
#include "platform/defaults/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <thread>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/plist.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/system/system_log.h"
#include "tests/platform/system/relaunch.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
namespace {

// Parent and relaunched child both use this name, which is how they meet in the same file.
constexpr const char* kSuite = "org.pelloran.tests.suite";

// What a relaunched child does: it writes and exits without synchronizing, or checks what the parent
// wrote (exit status 0 when it is there).
const testing::RelaunchModes kChildModes = {
    {"write",
     [] {
       UserDefaults::standardUserDefaults()->setObject(Value("from the child"), "written");
       // The instance is gone at the end of the statement; the value lives on in the state shared
       // by the suite.
       UserDefaults(kSuite).setInteger(7, "count");
       return 0;  // the changes reach the files on the way out
     }},
    {"check",
     [] {
       // Both domains must hold the parent's value. 0.25 has an exact binary form, so comparing
       // with == is sound here.
       bool ok = UserDefaults::standardUserDefaults()->stringForKey("parent") == "from the parent" &&
                 UserDefaults(kSuite).doubleForKey("ratio") == 0.25;
       return ok ? 0 : 1;
     }},
};
// The initializer runs before main, and after kChildModes because that is defined above it in the
// same file. Keep that order. Nothing reads the variable, hence maybe_unused.
[[maybe_unused]] const bool kChildModesRegistered = testing::runRelaunchedModesAtStart(kChildModes);

// Returns only the permission bits, without the file type. If stat fails, the failure is recorded
// and the zeroed struct gives 0, which matches none of the modes expected below.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads the file without going through UserDefaults, so it shows what was really written. A file
// that can't be read gives a nil value, which lets a test poll before the file exists.
Value storedFile(const std::string& path) {
  auto bytes = files::read(path);
  return bytes ? parsePropertyList(*bytes) : Value();
}

// The shared state is dropped before and after each test so that no values leak between them. The
// container is a member, so it exists before SetUp and outlives TearDown, and both resets happen
// while its folder is in place.
class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { UserDefaults::resetStandardUserDefaults(); }
  void TearDown() override { UserDefaults::resetStandardUserDefaults(); }

  // Spells the path out by hand, so the tests also pin where a suite's file lies in the container.
  std::string suitePath(const std::string& name) const {
    return container_.root() + "/Library/Preferences/" + name + ".plist";
  }

  testing::TemporaryContainer container_;
};

TEST_F(UserDefaultsTest, StoredValuesWinOverRegisteredOnesWhichAreNeverWritten) {
  auto defaults = UserDefaults::standardUserDefaults();
  defaults->registerDefaults(Dictionary{{"famfriendly", Value(true)}, {"AUTO_ZUDERU_LOGIN", Value(true)}});
  EXPECT_TRUE(defaults->boolForKey("famfriendly"));

  // A stored false is a value of its own, not an absence: it hides the registered true.
  defaults->setBool(false, "famfriendly");
  EXPECT_FALSE(defaults->boolForKey("famfriendly"));
  EXPECT_TRUE(defaults->boolForKey("AUTO_ZUDERU_LOGIN"));
  ASSERT_TRUE(defaults->synchronize());
  // The application's domain is stored under the process name. The file must equal a dictionary
  // with the one key that was set, so a registered value leaking into it would fail the
  // comparison.
  Value file = storedFile(Container::preferencesDirectory() + "/" + ProcessInfo::current().processName + ".plist");
  EXPECT_EQ(file, Value(Dictionary{{"famfriendly", Value(false)}}));

  // Removing the stored value uncovers the registered one again.
  defaults->removeObjectForKey("famfriendly");
  EXPECT_TRUE(defaults->boolForKey("famfriendly"));
  EXPECT_EQ(defaults->dictionaryRepresentation().get("AUTO_ZUDERU_LOGIN"), Value(true));
}

TEST_F(UserDefaultsTest, TypedGettersCoerceAsFoundationDoes) {
  UserDefaults defaults(kSuite);
  defaults.setObject(Value("12"), "string12");
  defaults.setObject(Value("12.5"), "string12.5");
  defaults.setObject(Value("YES"), "stringYES");
  defaults.setObject(Value("no"), "stringNo");
  defaults.setObject(Value(3.9), "double3.9");
  defaults.setObject(Value(true), "true");
  defaults.setObject(Value(42), "int42");
  defaults.setObject(Value({Value("a"), Value("b")}), "strings");
  defaults.setObject(Value({Value("a"), Value(1)}), "mixed");
  defaults.setObject(Value(Data{1, 2}), "data");

  struct Case {
    const char* key;
    std::int64_t integer;
    double real;
    bool boolean;
    std::optional<std::string> string;
  };
  // Columns are the integer, real, boolean and string readings of one stored value. Text is parsed
  // as a number, so "12.5" reads as 12 and 12.5, while "YES" is 0 as a number yet true as a
  // boolean. 3.9 is cut to 3, not rounded, and true reads as the string "1". Arrays, data and
  // missing keys give zero, false and no string.
  const Case cases[] = {
      {"string12", 12, 12, true, "12"},    {"string12.5", 12, 12.5, true, "12.5"},
      {"stringYES", 0, 0, true, "YES"},    {"stringNo", 0, 0, false, "no"},
      {"double3.9", 3, 3.9, true, "3.9"},  {"true", 1, 1, true, "1"},
      {"int42", 42, 42, true, "42"},       {"strings", 0, 0, false, std::nullopt},
      {"data", 0, 0, false, std::nullopt}, {"absent", 0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults.integerForKey(c.key), c.integer) << c.key;
    EXPECT_DOUBLE_EQ(defaults.doubleForKey(c.key), c.real) << c.key;
    EXPECT_FLOAT_EQ(defaults.floatForKey(c.key), static_cast<float>(c.real)) << c.key;
    EXPECT_EQ(defaults.boolForKey(c.key), c.boolean) << c.key;
    EXPECT_EQ(defaults.stringForKey(c.key), c.string) << c.key;
  }
  EXPECT_EQ(defaults.stringArrayForKey("strings"), (std::vector<std::string>{"a", "b"}));
  // One element that isn't a string makes the whole array unavailable as strings; it is not
  // skipped. The plain array getter still returns both elements.
  EXPECT_FALSE(defaults.stringArrayForKey("mixed"));
  EXPECT_EQ(defaults.arrayForKey("mixed")->size(), 2u);
  EXPECT_FALSE(defaults.arrayForKey("int42"));
  EXPECT_EQ(defaults.dataForKey("data"), (Data{1, 2}));
  EXPECT_FALSE(defaults.dictionaryForKey("data"));
  EXPECT_TRUE(defaults.objectForKey("absent").isNil());
}

TEST_F(UserDefaultsTest, OnlyPropertyListValuesAreAccepted) {
  UserDefaults defaults(kSuite);
  // The second value hides a null inside an array, so the check has to look into containers and
  // not only at the outer value.
  for (const Value& bad : {Value::null(), Value({Value("ok"), Value::null()}), Value(Error("domain", 1))}) {
    try {
      defaults.setObject(bad, "bad");
      // Not fatal, so the remaining values are still tried.
      ADD_FAILURE() << "accepted " << bad.description();
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    }
  }
  // A rejected call leaves nothing behind under its key.
  EXPECT_TRUE(defaults.objectForKey("bad").isNil());
  defaults.setObject(Value(Dictionary{{"when", Value(Date{1.5e9})}, {"list", Value({Value(1.5)})}}), "nested");
  EXPECT_EQ(defaults.dictionaryForKey("nested")->get("when"), Value(Date{1.5e9}));
}

TEST_F(UserDefaultsTest, EachSuiteIsOneOwnerOnlyBinaryPropertyList) {
  UserDefaults suite(kSuite);
  suite.setObject(Value("value"), "key");
  ASSERT_TRUE(suite.synchronize());

  const std::string path = suitePath(kSuite);
  auto bytes = files::read(path);
  ASSERT_TRUE(bytes);
  // Binary property lists start with these six characters; the XML form would not.
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 6), "bplist");
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_EQ(permissionsOf(container_.root() + "/Library/Preferences"), 0700u);
  EXPECT_EQ(permissionsOf(container_.root() + "/Library"), 0700u);
  EXPECT_EQ(storedFile(path), Value(Dictionary{{"key", Value("value")}}));
}

TEST_F(UserDefaultsTest, ChangesReachTheFileWithoutSynchronize) {
  UserDefaults(kSuite).setObject(Value("eventually"), "key");
  // The instance above is already gone and nothing synchronizes, so the main loop is run until the
  // write shows up in the file or the wait runs out.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return storedFile(suitePath(kSuite))["key"] == Value("eventually"); }, testsupport::kDefaultWaitSeconds));
}

TEST_F(UserDefaultsTest, InstancesOfOneSuiteShareOneState) {
  UserDefaults first(kSuite);
  UserDefaults second(kSuite);
  // Registered defaults are shared between instances too, as the read through the second one
  // shows.
  first.registerDefaults(Dictionary{{"registered", Value(1)}});
  first.setObject(Value("shared"), "key");
  EXPECT_EQ(second.stringForKey("key"), "shared");
  EXPECT_EQ(second.integerForKey("registered"), 1);
  EXPECT_TRUE(UserDefaults("other.suite").objectForKey("key").isNil());
  EXPECT_EQ(UserDefaults::standardUserDefaults(), UserDefaults::standardUserDefaults());
  UserDefaults::standardUserDefaults()->setObject(Value("standard"), "key");
  EXPECT_EQ(UserDefaults("").stringForKey("key"), "standard");  // the empty name is the application's domain
}

// Eight threads write 250 keys each, 2000 in all, with no key written twice. Each value encodes
// its writer: thread 3 stores 3 * 250 + 7 = 757 under "key-3-7", so a mixed-up value shows as well
// as a lost one.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 250;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      UserDefaults defaults(kSuite);  // each thread with its own instance
      for (int i = 0; i < kKeys; ++i)
        defaults.setInteger(t * kKeys + i, "key-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(UserDefaults(kSuite).synchronize());

  UserDefaults::resetStandardUserDefaults();  // read back from the file alone
  Dictionary stored = UserDefaults(kSuite).persistentDomainForName(kSuite);
  // The count catches lost or stray keys; the loop below then checks each value.
  ASSERT_EQ(stored.size(), size_t{kThreads * kKeys});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(stored.get("key-" + std::to_string(t) + "-" + std::to_string(i)), Value(t * kKeys + i));
    }
  }
}

TEST_F(UserDefaultsTest, ValuesSurviveARelaunchBothWays) {
  ASSERT_EQ(testing::relaunch("write", container_.root()), 0);
  // Drops what this process holds in memory, so the next reads have to find the child's values in
  // the files.
  UserDefaults::resetStandardUserDefaults();
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("written"), "from the child");
  EXPECT_EQ(UserDefaults(kSuite).integerForKey("count"), 7);

  UserDefaults::standardUserDefaults()->setObject(Value("from the parent"), "parent");
  UserDefaults(kSuite).setDouble(0.25, "ratio");
  // The child sees only the files, so both domains must be written before it starts.
  ASSERT_TRUE(UserDefaults::standardUserDefaults()->synchronize());
  ASSERT_TRUE(UserDefaults(kSuite).synchronize());
  EXPECT_EQ(testing::relaunch("check", container_.root()), 0);
}

TEST_F(UserDefaultsTest, SynchronizeReadsWhatAnotherProcessWrote) {
  UserDefaults suite(kSuite);
  EXPECT_EQ(suite.integerForKey("count"), 0);  // loaded before the child runs
  ASSERT_EQ(testing::relaunch("write", container_.root()), 0);
  // A loaded suite keeps answering from memory, so the child's 7 stays unseen until synchronize
  // reads the file again.
  EXPECT_EQ(suite.integerForKey("count"), 0);
  ASSERT_TRUE(suite.synchronize());
  EXPECT_EQ(suite.integerForKey("count"), 7);
}

TEST_F(UserDefaultsTest, RemovingAPersistentDomainDeletesItsFile) {
  UserDefaults suite(kSuite);
  suite.setObject(Value("x"), "key");
  ASSERT_TRUE(suite.synchronize());
  suite.removePersistentDomainForName(kSuite);
  // Both the value in memory and the file are gone at once, with no synchronize in between.
  EXPECT_TRUE(suite.objectForKey("key").isNil());
  EXPECT_FALSE(files::exists(suitePath(kSuite)));
  EXPECT_TRUE(suite.persistentDomainForName(kSuite).empty());
}

// Each case plants a bad file, then expects an empty suite, a single log line, the bad bytes moved
// aside unchanged, and normal writing afterwards.
TEST_F(UserDefaultsTest, ADamagedFileMovesAsideIsLoggedOnceAndTheSuiteStartsEmpty) {
  const std::string path = suitePath(kSuite);
  // A good file is the base for the cut and flipped cases. Its two keys are the ones looked up
  // later, so a value rescued from a damaged file would be noticed.
  const auto good = writePropertyList(Value(Dictionary{{"languages", Array{"en", "fr"}}, {"famfriendly", true}}),
                                      PropertyListFormat::Binary);
  ASSERT_TRUE(good);
  const std::string valid(good->begin(), good->end());
  // A binary list with the UTF-16 key "\u00e9\0x": the property-list library aborts on it unchecked.
  const std::string nulKey("bplist00\xd1\x01\x02\x63\x00\xe9\x00\x00\x00\x78\x10\x01\x08\x0b\x12"
                           "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03"
                           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x14",
                           55);
  std::string flipped = valid;
  flipped[flipped.size() - 9] ^= 0x40;  // the trailer's object count
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"NUL in a key", nulKey},         {"cut in half", valid.substr(0, valid.size() / 2)},
      {"one bit flipped", flipped},     {"not a property list", "\x01\x02garbage"},
      {"an array, not a dictionary", [] {
         // This list is well formed, but its root is not a dictionary, which counts as damage
         // here.
         auto bytes = writePropertyList(Value(Array{1, 2}), PropertyListFormat::Binary);
         return std::string(bytes->begin(), bytes->end());
       }()},
      {"empty", ""},
  };
  // The result is dropped: the call is made for its effect, before the loop puts a file into that
  // folder by hand.
  Container::preferencesDirectory();
  // A process-wide switch that keeps the expected errors out of the test output; it is turned back
  // on after the loop.
  SystemLog::setWritesToStandardError(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the suite would still hold the previous case's state. The old moved-aside
    // file is deleted too, so one found later must come from this case; removing a missing file is
    // not an error.
    UserDefaults::resetStandardUserDefaults();
    std::filesystem::remove(path + ".damaged");
    ASSERT_TRUE(files::writeAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())));
    // Capture starts before the suite is created, so the line is caught whether the file is read
    // at construction or at the first lookup.
    SystemLog::startCapture();
    UserDefaults suite(kSuite);
    EXPECT_TRUE(suite.objectForKey("languages").isNil());
    EXPECT_TRUE(suite.dictionaryRepresentation().find("famfriendly") == nullptr);
    EXPECT_TRUE(suite.synchronize());  // reads again: the damage is not met (nor logged) twice
    // Takes a copy, so the lines remain usable after capture stops.
    const auto lines = SystemLog::capturedLines();
    SystemLog::stopCapture();
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].facility, "UserDefaults");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The reason given in the parentheses is left open, as it differs by case.
    EXPECT_EQ(lines[0].text.rfind("The preferences file " + path + " is damaged (", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("; moved aside to " + path + ".damaged, starting empty"), std::string::npos);
    // The damaged bytes are kept as they were; the suite works and writes a fresh file.
    auto aside = files::read(path + ".damaged");
    ASSERT_TRUE(aside);
    EXPECT_EQ(std::string(aside->begin(), aside->end()), c.bytes);
    suite.setInteger(3, "count");
    ASSERT_TRUE(suite.synchronize());
    // Only the new key is in the file; nothing from the damaged one is carried over.
    EXPECT_EQ(storedFile(path), Value(Dictionary{{"count", 3}}));
    EXPECT_EQ(permissionsOf(path + ".damaged"), 0600u);
  }
  SystemLog::setWritesToStandardError(true);
}

TEST_F(UserDefaultsTest, GlobalValuesComeFromTheDevice) {
  DeviceInfo device = DeviceInfo::fromHost();
  device.preferredLanguages = {"de-DE", "en"};
  device.localeIdentifier = "de_DE";
  // Replaces the device for the whole process, so it is undone at the end. The checks in between
  // are not fatal, so a failed one still lets the test reach the reset.
  DeviceInfo::setCurrent(device);
  auto defaults = UserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults->stringArrayForKey(kAppleLanguagesKey), (std::vector<std::string>{"de-DE", "en"}));
  EXPECT_EQ(defaults->stringForKey(kAppleLocaleKey), "de_DE");
  defaults->setObject(Value(Array{Value("fr")}), kAppleLanguagesKey);  // the application's own value wins
  EXPECT_EQ(defaults->stringArrayForKey(kAppleLanguagesKey), std::vector<std::string>{"fr"});
  DeviceInfo::reset();
}

}  // namespace
}  // namespace platform

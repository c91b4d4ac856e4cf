/*
 * Drives the file-backed keychain through its public calls and checks both the status codes and
 * the files left on disk. The fixture gives a test its own temporary container, and keychain()
 * builds a new object over the same directory each time, so state carried between two calls must
 * have gone through the store files. The tests cover matching, duplicates, access groups, sealing,
 * damaged or unreadable files, where the key lives, relaunched processes, threads and
 * passcode-bound items. Tests that need the container's own paths use Keychain::standard() or the
 * Container directories, which follow the current root, so the root must be set first.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/foundation/plist.h"
#include "platform/keychain/src/cipher.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "tests/platform/system/relaunch.h"
#include "tests/platform/system/temporary_container.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Tests search raw file bytes for this text, so it is long and unusual enough that sealed data
// will not contain it by chance.
constexpr const char* kSecret = "correct-horse-battery-staple-7f3a91";
constexpr const char* kGroup = "org.pelloran.shared";

Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }

// Sets only service and account. Used as a query, it therefore matches whatever the item's generic
// value, accessibility or group; used for an add, it puts the item in the keychain's default
// group.
KeychainAttributes itemQuery(std::string service, std::string account) {
  KeychainAttributes query;
  query.service = std::move(service);
  query.account = std::move(account);
  return query;
}

// The relaunched child adds an item, or reads the one the parent added (exit status 0 when found).
const testing::RelaunchModes kChildModes = {
    {"add",
     [] { return Keychain::standard().add(itemQuery("child", "token"), bytesOf(kSecret)) == errSecSuccess ? 0 : 1; }},
    {"read",
     [] {
       KeychainItem item;
       // The bytes are compared only after the status says success, so a failed lookup never
       // examines the empty item.
       bool found = Keychain::standard().copyMatching(itemQuery("parent", "token"), &item) == errSecSuccess &&
                    item.data == bytesOf(kSecret);
       // The value becomes the child's exit status, so success has to be 0 as for a shell command.
       return found ? 0 : 1;
     }},
};
// The variable exists only so that its initialiser runs during static initialisation, before main.
// kChildModes has to stay above it: within one source file such objects are initialised in order
// of definition.
[[maybe_unused]] const bool kChildModesRegistered = testing::runRelaunchedModesAtStart(kChildModes);

// A keychain of the older layout in `dir`: its key beside the store, which holds one item ("svc", "acct")
// with the secret. False when a file could not be written.
bool writeOlderLayout(const std::string& dir) {
  // One fixed key both seals the store and is written out as keychain.key, so a reader that finds
  // that file can open the store.
  keychain_cipher::Key key;
  key.fill(0x5a);
  auto plain = writePropertyList(
      Value(Array{Value(Dictionary{{"service", "svc"}, {"account", "acct"}, {"generic", ""}, {"accessible", ""},
                                   {"data", Value(bytesOf(kSecret))}})}),
      PropertyListFormat::Binary);
  auto sealed = keychain_cipher::seal(key, *plain, "org.pelloran.app");
  return plain && sealed && files::writeAtomically(dir + "/keychain.key", Data(key.begin(), key.end())) &&
         files::writeAtomically(dir + "/org.pelloran.app.keychain", *sealed);
}

// When stat fails, the failure is recorded and the zeroed struct yields 0, which matches none of
// the modes expected here. The mask drops the file type bits, so a regular file's 0100600 comes
// back as 0600.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// GoogleTest constructs a new fixture object for each test, so no store, key or damage note passes
// from one test to the next.
class KeychainTest : public ::testing::Test {
 protected:
  // Builds a new object on every call. Calling it twice in a test is the way to prove that the
  // second object reads what the first one wrote.
  Keychain keychain() const { return Keychain(container_.root() + "/Keychains", "org.pelloran.app"); }
  std::string directory() const { return container_.root() + "/Keychains"; }

  // While it lives, this is also the process's container root, which is why Keychain::standard()
  // and the Container directories end up inside or beside it.
  testing::TemporaryContainer container_;
};

TEST_F(KeychainTest, AddCopyUpdateDeleteAnswerThePlatformStatuses) {
  Keychain chain = keychain();
  KeychainAttributes attributes = itemQuery("com.didezidi.installations", "appID__DEFAULT");
  attributes.generic = "OAuth";
  attributes.accessible = kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;

  KeychainItem item;
  // These three run while the keychain is still empty: a missing store has to answer as not found,
  // not as an error of reading.
  EXPECT_EQ(chain.copyMatching(attributes, &item), errSecItemNotFound);
  EXPECT_EQ(chain.update(attributes, {.data = bytesOf("x")}), errSecItemNotFound);
  EXPECT_EQ(chain.remove(attributes), errSecItemNotFound);

  EXPECT_EQ(chain.add(attributes, bytesOf("first")), errSecSuccess);
  // The second add gives neither generic nor accessibility, yet it collides: an item is identified
  // by service, account and group, and the other attributes do not tell two items apart. The reads
  // that follow show that the refused add changed nothing.
  EXPECT_EQ(chain.add(itemQuery("com.didezidi.installations", "appID__DEFAULT"), bytesOf("again")),
            errSecDuplicateItem);

  ASSERT_EQ(chain.copyMatching(itemQuery("com.didezidi.installations", "appID__DEFAULT"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf("first"));
  EXPECT_EQ(item.generic, "OAuth");
  EXPECT_EQ(item.accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  // No group was given to the add, so the item carries the default one from the keychain's
  // constructor.
  EXPECT_EQ(item.accessGroup, "org.pelloran.app");

  EXPECT_EQ(chain.update(attributes, {.data = bytesOf("second")}), errSecSuccess);
  // This query also names the generic value and the accessibility, so finding the item shows that
  // an update of the data alone left both in place.
  ASSERT_EQ(chain.copyMatching(attributes, &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf("second"));

  EXPECT_EQ(chain.remove(attributes), errSecSuccess);
  EXPECT_EQ(chain.copyMatching(attributes, &item), errSecItemNotFound);
}

TEST_F(KeychainTest, QueriesMatchEveryGivenAttribute) {
  Keychain chain = keychain();
  KeychainAttributes oauth = itemQuery("name", "OAuth");
  oauth.generic = "OAuth";
  ASSERT_EQ(chain.add(oauth, bytesOf("oauth")), errSecSuccess);
  KeychainAttributes marker = itemQuery("name", "_pfo");
  marker.generic = "_pfo";
  marker.accessible = kSecAttrAccessibleAlwaysThisDeviceOnly;
  ASSERT_EQ(chain.add(marker, bytesOf("1")), errSecSuccess);

  struct Case {
    KeychainAttributes query;
    // Empty when the query must find nothing.
    std::optional<std::string> expected;
  };
  KeychainAttributes byGeneric;
  byGeneric.generic = "_pfo";
  // Differs from the stored marker in accessibility alone, so a single mismatching attribute is
  // enough to rule an item out.
  KeychainAttributes wrongAccessibility = marker;
  wrongAccessibility.accessible = kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly;
  KeychainAttributes otherGroup = oauth;
  otherGroup.accessGroup = kGroup;
  const Case cases[] = {
      {oauth, "oauth"},
      {marker, "1"},
      {byGeneric, "1"},
      {itemQuery("name", "OAuth"), "oauth"},
      {wrongAccessibility, std::nullopt},
      {otherGroup, std::nullopt},
      {KeychainAttributes{}, "oauth"},  // everything matches; the oldest comes first
  };
  for (const auto& c : cases) {
    KeychainItem item;
    std::int32_t status = chain.copyMatching(c.query, &item);
    if (c.expected) {
      EXPECT_EQ(status, errSecSuccess);
      EXPECT_EQ(std::string(item.data.begin(), item.data.end()), *c.expected);
    } else {
      EXPECT_EQ(status, errSecItemNotFound);
    }
  }
}

TEST_F(KeychainTest, UpdatesChangeAttributesButNeverMakeDuplicates) {
  Keychain chain = keychain();
  ASSERT_EQ(chain.add(itemQuery("svc", "a"), bytesOf("a")), errSecSuccess);
  ASSERT_EQ(chain.add(itemQuery("svc", "b"), bytesOf("b")), errSecSuccess);

  // Renaming "a" to "b" would give two items the same identity, so the update is refused as a
  // whole.
  EXPECT_EQ(chain.update(itemQuery("svc", "a"), {.account = "b"}), errSecDuplicateItem);
  KeychainItem item;
  ASSERT_EQ(chain.copyMatching(itemQuery("svc", "a"), &item), errSecSuccess);  // unchanged
  EXPECT_EQ(item.data, bytesOf("a"));

  // Changes two attributes at once and names no data. Fields left out of the changes keep their
  // value, so the item still holds "a".
  EXPECT_EQ(chain.update(itemQuery("svc", "a"), {.account = "c", .generic = "migrated"}), errSecSuccess);
  ASSERT_EQ(chain.copyMatching(itemQuery("svc", "c"), &item), errSecSuccess);
  EXPECT_EQ(item.generic, "migrated");
  EXPECT_EQ(item.data, bytesOf("a"));

  // With only the service given, this matches both items left, "c" and "b". One remove has to
  // delete both: if it stopped at the first match, the lookup after it would still find the other.
  KeychainAttributes everyInService;
  everyInService.service = "svc";
  EXPECT_EQ(chain.remove(everyInService), errSecSuccess);
  EXPECT_EQ(chain.copyMatching(everyInService, &item), errSecItemNotFound);
}

TEST_F(KeychainTest, DataTypedAttributesAreKeptMatchedByBytesAndBecomeStringsWhenRewritten) {
  KeychainAttributes old = itemQuery("svc", "id");
  old.generic = "id";
  // Marks the account as stored in the data type instead of as a string; the text itself is the
  // same.
  old.accountIsData = true;
  old.genericIsData = true;
  ASSERT_EQ(keychain().add(old, bytesOf("v")), errSecSuccess);
  KeychainAttributes plain = itemQuery("svc", "b");
  ASSERT_EQ(keychain().add(plain, bytesOf("w")), errSecSuccess);

  KeychainItem item;
  // Leaves both data flags unset, yet must find the item: matching compares the bytes, not the
  // type. The item handed back still reports the type it was stored with.
  KeychainAttributes byText = itemQuery("svc", "id");
  byText.generic = "id";
  ASSERT_EQ(keychain().copyMatching(byText, &item), errSecSuccess);  // a new keychain object reads the file
  EXPECT_TRUE(item.accountIsData);
  EXPECT_TRUE(item.genericIsData);
  ASSERT_EQ(keychain().copyMatching(plain, &item), errSecSuccess);
  EXPECT_FALSE(item.accountIsData || item.genericIsData);

  // Writes the same text back, this time as a string. Only the account is named, so only its flag
  // is cleared and generic stays data. The item must also not count as a duplicate of itself.
  ASSERT_EQ(keychain().update(byText, {.account = "id"}), errSecSuccess);
  ASSERT_EQ(keychain().copyMatching(byText, &item), errSecSuccess);
  EXPECT_FALSE(item.accountIsData);
  EXPECT_TRUE(item.genericIsData);
  EXPECT_EQ(item.data, bytesOf("v"));
}

TEST_F(KeychainTest, AccessGroupsAreSeparateStores) {
  Keychain chain = keychain();
  KeychainAttributes shared = itemQuery("svc", "acct");
  shared.accessGroup = kGroup;
  ASSERT_EQ(chain.add(shared, bytesOf("shared")), errSecSuccess);
  ASSERT_EQ(chain.add(itemQuery("svc", "acct"), bytesOf("own")), errSecSuccess);  // same keys, other group

  KeychainItem item;
  ASSERT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf("own"));  // the default group first
  ASSERT_EQ(chain.copyMatching(shared, &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf("shared"));
  EXPECT_EQ(item.accessGroup, kGroup);

  // The list is compared without sorting, so its order counts too. It leaves out the .lock file,
  // which a plain directory walk does show.
  EXPECT_EQ(files::contentsOfDirectory(directory()),
            (std::vector<std::string>{"keychain.id", "org.pelloran.app.keychain", "org.pelloran.shared.keychain"}));
  // The query names no group, so one call removes the matching item from each of the two stores.
  EXPECT_EQ(chain.remove(itemQuery("svc", "acct")), errSecSuccess);  // both groups
  EXPECT_EQ(chain.copyMatching(shared, &item), errSecItemNotFound);
}

TEST_F(KeychainTest, FilesAreOwnerOnlyAndHoldNoSecretInTheClear) {
  Keychain chain = keychain();
  // The attribute texts are searched for in the files later, so they are as distinctive as the
  // secret: names must be sealed as well as data.
  KeychainAttributes attributes = itemQuery("service-name-in-clear?", "account-name-in-clear?");
  attributes.generic = "generic-in-clear?";
  ASSERT_EQ(chain.add(attributes, bytesOf(kSecret)), errSecSuccess);

  EXPECT_EQ(permissionsOf(directory()), 0700u);
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(directory())) {
    const std::string path = entry.path().string();
    found.push_back(entry.path().filename());
    EXPECT_EQ(permissionsOf(path), 0600u) << path;
    auto bytes = files::read(path);
    ASSERT_TRUE(bytes);
    std::string content(bytes->begin(), bytes->end());
    for (const char* clear : {kSecret, "service-name-in-clear?", "account-name-in-clear?", "generic-in-clear?"}) {
      EXPECT_EQ(content.find(clear), std::string::npos) << clear << " in " << path;
    }
  }
  // directory_iterator returns entries in no specified order, so the names are sorted before
  // comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{".lock", "keychain.id", "org.pelloran.app.keychain"}));
}

TEST_F(KeychainTest, ChangedOrMisplacedStoresAreReportedOnceThenSetAside) {
  Keychain chain = keychain();
  ASSERT_EQ(chain.add(itemQuery("svc", "acct"), bytesOf(kSecret)), errSecSuccess);
  const std::string store = directory() + "/org.pelloran.app.keychain";
  // Keeps the intact sealed bytes, which are used again below under another group's name.
  Data original = *files::read(store);

  Data flipped = original;
  // Flips a single bit and keeps the length, so the change can be noticed only by checking the
  // content.
  flipped[flipped.size() / 2] ^= 0x01;
  ASSERT_TRUE(files::writeAtomically(store, flipped));
  KeychainItem item;
  // This first read both reports the damage and moves the file away, so the .damaged copy exists
  // only after it. The next read then finds no store and answers not found.
  EXPECT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecDecode);
  // Kept for a person to look at; the keychain goes on without it and takes a fresh item.
  EXPECT_EQ(files::read(store + ".damaged"), flipped);
  EXPECT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecItemNotFound);
  ASSERT_EQ(chain.add(itemQuery("svc", "acct"), bytesOf("fresh")), errSecSuccess);
  ASSERT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf("fresh"));

  // These bytes are unchanged and the key is the same; only the file name says another group. The
  // store must still be refused, because its seal is tied to the group it was written for.
  ASSERT_TRUE(files::writeAtomically(directory() + "/other.group.keychain", original));
  KeychainAttributes inOther = itemQuery("svc", "acct");
  inOther.accessGroup = "other.group";
  EXPECT_EQ(chain.copyMatching(inOther, &item), errSecDecode);
  EXPECT_EQ(chain.copyMatching(inOther, &item), errSecItemNotFound);
}

// A damaged store is a fact of the device: whichever reader meets it first, every other reader (here, or
// in a later process) learns that its item went with it, until that item is written or removed again; a
// second damage counts everything lost again. The note keeps no name in the clear.
TEST_F(KeychainTest, DamageIsLearntByEveryReaderUntilItsItemIsWrittenAgain) {
  Keychain chain = keychain();
  ASSERT_EQ(chain.add(itemQuery("svc", "first-reader"), bytesOf(kSecret)), errSecSuccess);
  ASSERT_EQ(chain.add(itemQuery("svc", "later-reader"), bytesOf(kSecret)), errSecSuccess);
  KeychainAttributes otherGroup = itemQuery("svc", "elsewhere");
  otherGroup.accessGroup = kGroup;
  ASSERT_EQ(chain.add(otherGroup, bytesOf(kSecret)), errSecSuccess);
  EXPECT_FALSE(chain.lostToDamage(itemQuery("svc", "later-reader")));
  EXPECT_FALSE(chain.lostToDamage(itemQuery("svc", "never-written")));

  const std::string store = directory() + "/org.pelloran.app.keychain";
  // Reads the store afresh on each call, so the second use damages the file as it was rewritten
  // after the first.
  const auto flipOneByte = [&] {
    Data bytes = *files::read(store);
    bytes[bytes.size() / 2] ^= 0x01;
    ASSERT_TRUE(files::writeAtomically(store, bytes));
  };
  flipOneByte();
  KeychainItem item;
  EXPECT_EQ(chain.copyMatching(itemQuery("svc", "first-reader"), &item), errSecDecode);
  // The second reader sees only a missing item, since the store was set aside by the first read.
  // lostToDamage is what tells it that the item may have existed.
  EXPECT_EQ(chain.copyMatching(itemQuery("svc", "later-reader"), &item), errSecItemNotFound);
  struct Case {
    const char* account;
    bool lost;
  };
  // After damage "never-written" counts as lost too, though it did not before: the store can no
  // longer be opened to tell which names it held, so a name not settled since is answered with
  // true.
  const auto expectLost = [&](const Keychain& reader, std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(reader.lostToDamage(itemQuery("svc", c.account)), c.lost) << c.account;
  };
  // Both readers, and those of another process (a keychain made anew), whatever they met first.
  expectLost(chain, {{"first-reader", true}, {"later-reader", true}, {"never-written", true}});
  expectLost(keychain(), {{"first-reader", true}, {"later-reader", true}});
  // Damage is noted for one group's store; the other group's store was not touched, so its item is
  // not lost.
  EXPECT_FALSE(chain.lostToDamage(otherGroup));

  // Settled by a write of its own, or by its reader letting it go; the others stay lost.
  ASSERT_EQ(chain.add(itemQuery("svc", "later-reader"), bytesOf("fresh")), errSecSuccess);
  // The item went with the damaged store, so there is nothing to delete, yet the call still
  // settles the loss for this name.
  EXPECT_EQ(chain.remove(itemQuery("svc", "first-reader")), errSecItemNotFound);
  expectLost(keychain(), {{"first-reader", false}, {"later-reader", false}, {"never-written", true}});

  auto note = files::read(store + ".lost");
  ASSERT_TRUE(note);
  const std::string content(note->begin(), note->end());
  for (const char* clear : {"svc", "first-reader", "later-reader"}) EXPECT_EQ(content.find(clear), std::string::npos) << clear;

  // Damaged again: what was written since is lost again.
  flipOneByte();
  // The new damage also cancels what was settled: "first-reader" was let go and "later-reader" was
  // written again, and both count as lost once more.
  EXPECT_EQ(chain.copyMatching(itemQuery("svc", "first-reader"), &item), errSecDecode);
  expectLost(keychain(), {{"first-reader", true}, {"later-reader", true}});
}

// Every file and folder under `roots`, with the size of each file: what an operation may have changed.
std::map<std::string, std::uintmax_t> listing(std::initializer_list<std::string> roots) {
  // Keyed by path, so two listings compare equal whatever order the directories were walked in.
  // Sizes are compared, not contents.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& root : roots) {
    // Iterating over a missing directory would throw, and a root may not have been made yet.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == ".lock") continue;  // the processes' turn-taking, made by any operation
      out[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
  }
  return out;
}

// A file of the keychain that is there but cannot be read now (a folder in its place: opening works,
// reading fails) is neither missing nor damaged: every operation answers errSecIO at once, nothing is
// made, set aside or counted lost, and once the file reads again its items are all there.
TEST_F(KeychainTest, AFileThatCannotBeReadNowIsToldAsSuchAndDropsNothing) {
  struct Case {
    const char* name;
    bool legacy;    // the keychain of the older layout, its key beside the stores
    bool damaged;   // a damage was noted before (the note beside the store)
    // A plain function pointer, so the lambdas in the table cannot capture and get both
    // directories as arguments.
    std::string (*file)(const std::string& directory, const std::string& keys);
  };
  // The key file's name is not known beforehand, so the first entry of the key folder is taken.
  // The folder must already hold a file, which the add during setup sees to.
  const auto onlyKeyFile = [](const std::string&, const std::string& keys) {
    return fs::directory_iterator(keys)->path().string();
  };
  const Case cases[] = {
      {"the key's identifier", false, false, [](const std::string& d, const std::string&) { return d + "/keychain.id"; }},
      {"the key", false, false, onlyKeyFile},
      {"the store", false, false, [](const std::string& d, const std::string&) { return d + "/org.pelloran.app.keychain"; }},
      {"the damage note", false, true,
       [](const std::string& d, const std::string&) { return d + "/org.pelloran.app.keychain.lost"; }},
      {"the older layout's key", true, false, [](const std::string& d, const std::string&) { return d + "/keychain.key"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new container for each case, made before the directories are asked for because those
    // follow the current root.
    testing::TemporaryContainer container;
    const std::string dir = Container::keychainDirectory();
    const std::string keys = Container::keyDirectory();
    const Keychain chain(dir, "org.pelloran.app");
    // The older layout is written straight to disk and the keychain is not used before the swap: a
    // first successful read would move keychain.key away, leaving nothing to block.
    if (c.legacy) {
      fs::create_directories(dir);
      ASSERT_TRUE(writeOlderLayout(dir));
    } else {
      ASSERT_EQ(chain.add(itemQuery("svc", "acct"), bytesOf(kSecret)), errSecSuccess);
    }
    if (c.damaged) {
      // Damaged once, and the item written again since: it is not lost.
      const std::string store = dir + "/org.pelloran.app.keychain";
      Data bytes = *files::read(store);
      bytes[bytes.size() / 2] ^= 0x01;
      ASSERT_TRUE(files::writeAtomically(store, bytes));
      KeychainItem item;
      ASSERT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecDecode);
      ASSERT_EQ(chain.add(itemQuery("svc", "acct"), bytesOf(kSecret)), errSecSuccess);
      ASSERT_FALSE(chain.lostToDamage(itemQuery("svc", "acct")));
    }
    const std::string unreadable = c.file(dir, keys);
    ASSERT_TRUE(fs::exists(unreadable)) << unreadable;
    // Holds the real file aside and puts a folder under its name, so that it can be brought back
    // unchanged afterwards.
    fs::rename(unreadable, unreadable + ".held");
    ASSERT_TRUE(fs::create_directory(unreadable));
    // Taken after the swap, so the swap itself does not show up as a difference.
    const auto before = listing({dir, keys});

    KeychainItem item;
    EXPECT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecIO);
    EXPECT_EQ(chain.add(itemQuery("svc", "other"), bytesOf(kSecret)), errSecIO);
    EXPECT_EQ(chain.update(itemQuery("svc", "acct"), KeychainChanges{.data = bytesOf("changed")}), errSecIO);
    EXPECT_EQ(chain.remove(itemQuery("svc", "acct")), errSecIO);
    EXPECT_FALSE(chain.lostToDamage(itemQuery("svc", "acct")));
    EXPECT_EQ(listing({dir, keys}), before);

    // fs::remove deletes a folder only when it is empty and throws otherwise, so this also shows
    // that nothing was written into it.
    fs::remove(unreadable);
    fs::rename(unreadable + ".held", unreadable);
    ASSERT_EQ(chain.copyMatching(itemQuery("svc", "acct"), &item), errSecSuccess);
    EXPECT_EQ(item.data, bytesOf(kSecret));
    EXPECT_FALSE(chain.lostToDamage(itemQuery("svc", "acct")));
    // The add refused while the file was unreadable must not have been kept and carried out later.
    EXPECT_EQ(chain.copyMatching(itemQuery("svc", "other"), &item), errSecItemNotFound);
  }
}

TEST_F(KeychainTest, TheKeyLivesOutsideTheContainerInAnOwnerOnlyFolder) {
  Keychain chain = Keychain::standard();
  ASSERT_EQ(chain.add(itemQuery("svc", "acct"), bytesOf(kSecret)), errSecSuccess);
  const std::string keys = Container::keyDirectory();
  // The key folder is a sibling of the root, not a child: for a root /tmp/x it is /tmp/x.keys.
  // Copying the root therefore leaves the key behind.
  EXPECT_EQ(keys, container_.root() + ".keys");
  EXPECT_EQ(permissionsOf(keys), 0700u);
  EXPECT_TRUE(files::isExcludedFromBackup(keys));
  std::vector<std::string> keyFiles;
  for (const auto& entry : fs::directory_iterator(keys)) {
    keyFiles.push_back(entry.path().filename());
    EXPECT_EQ(permissionsOf(entry.path()), 0600u);
    EXPECT_EQ(fs::file_size(entry.path()), 32u);
  }
  ASSERT_EQ(keyFiles.size(), 1u);
  // Inside the container: the key's name, never the key.
  const auto id = files::read(Container::keychainDirectory() + "/keychain.id");
  ASSERT_TRUE(id);
  // The identifier holds "file:", the first 32 characters of the key file's name and a newline: 5
  // + 32 + 1 = 38 bytes.
  EXPECT_EQ(std::string(id->begin(), id->end()), "file:" + keyFiles[0].substr(0, 32) + "\n");
  for (const auto& entry : fs::recursive_directory_iterator(container_.root())) {
    if (entry.is_regular_file()) {
      // The key is 32 bytes long, so a file of just that size inside the container would suggest a
      // copy of it. The 38-byte identifier does not trip this check.
      EXPECT_NE(fs::file_size(entry.path()), 32u) << entry.path();
    }
  }
}

TEST_F(KeychainTest, ACopyOfTheContainerAloneDoesNotGiveUpTheItems) {
  ASSERT_EQ(Keychain::standard().add(itemQuery("svc", "token"), bytesOf(kSecret)), errSecSuccess);
  testing::TemporaryContainer copy;  // another place, as on another machine: the key folder stays behind
  fs::copy(container_.root(), copy.root(), fs::copy_options::recursive);
  // Keychain::standard() is called anew after each change of root, so the same expression now
  // works on the copy.
  Container::setRoot(copy.root());
  KeychainItem item;
  // The copied store is intact, but its key is not beside the new root, so it is treated like a
  // damaged one: reported once, set aside, then replaced by a fresh store.
  EXPECT_EQ(Keychain::standard().copyMatching(itemQuery("svc", "token"), &item), errSecDecode);
  EXPECT_EQ(Keychain::standard().copyMatching(itemQuery("svc", "token"), &item), errSecItemNotFound);
  ASSERT_EQ(Keychain::standard().add(itemQuery("svc", "token"), bytesOf("new")), errSecSuccess);
  // The original, with its key folder, still opens.
  Container::setRoot(container_.root());
  ASSERT_EQ(Keychain::standard().copyMatching(itemQuery("svc", "token"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf(kSecret));
}

TEST_F(KeychainTest, AnOlderKeychainsKeyMovesOutOfTheContainer) {
  const std::string dir = Container::keychainDirectory();
  ASSERT_TRUE(writeOlderLayout(dir));

  KeychainItem item;
  // This one read has to open the old store with the key beside it and also finish the move:
  // afterwards the key file is gone and the identifier stands in its place.
  ASSERT_EQ(Keychain(dir, "org.pelloran.app").copyMatching(itemQuery("svc", "acct"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf(kSecret));
  EXPECT_FALSE(fs::exists(dir + "/keychain.key"));
  EXPECT_TRUE(fs::exists(dir + "/keychain.id"));
}

TEST_F(KeychainTest, ItemsSurviveARelaunchBothWays) {
  // Runs the "add" entry of kChildModes in another process on the same root. The two directions
  // use different services, so each side can find only what the other one wrote.
  ASSERT_EQ(testing::relaunch("add", container_.root()), 0);
  KeychainItem item;
  ASSERT_EQ(Keychain::standard().copyMatching(itemQuery("child", "token"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf(kSecret));

  ASSERT_EQ(Keychain::standard().add(itemQuery("parent", "token"), bytesOf(kSecret)), errSecSuccess);
  EXPECT_EQ(testing::relaunch("read", container_.root()), 0);
  EXPECT_EQ(permissionsOf(Container::keychainDirectory()), 0700u);
}

TEST_F(KeychainTest, ConcurrentAddsKeepEveryItem) {
  constexpr int kThreads = 6;
  constexpr int kItems = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Every add builds its own Keychain, so a lock inside one object could not help; the 6 × 20 =
    // 120 adds have to take turns through the directory. The index t is captured by value because
    // the loop goes on changing it.
    writers.emplace_back([this, t] {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(keychain().add(itemQuery("svc", std::to_string(t) + "-" + std::to_string(i)), bytesOf("v")),
                  errSecSuccess);
      }
    });
  }
  // All writers must finish before the check, and a std::thread destroyed while still joinable
  // ends the program.
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kItems; ++i) {
      // Passing nullptr asks only whether the item exists. An add that overwrote another's would
      // have answered success above and shows up only here.
      EXPECT_EQ(keychain().copyMatching(itemQuery("svc", std::to_string(t) + "-" + std::to_string(i)), nullptr),
                errSecSuccess);
    }
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Keys are addressed by tag, with service and account left unset. The tag is given as bytes, not
// as a string.
KeychainAttributes keyQuery(std::string_view tag) {
  KeychainAttributes query;
  query.itemClass = kSecClassKey;
  query.keyType = kSecAttrKeyTypeRSA;
  query.applicationTag = bytesOf(tag);
  return query;
}

TEST_F(KeychainTest, KeyItemsAreAddressedByTagBesideGenericPasswordsAndSealedToo) {
  Keychain chain = keychain();
  ASSERT_EQ(chain.add(itemQuery("service", "account"), bytesOf("password")), errSecSuccess);
  ASSERT_EQ(chain.add(keyQuery("com.example.key.public-app"), bytesOf(kSecret)), errSecSuccess);
  // The same tag collides although the data differs, just as service and account do for passwords.
  EXPECT_EQ(chain.add(keyQuery("com.example.key.public-app"), bytesOf("other")), errSecDuplicateItem);
  ASSERT_EQ(chain.add(keyQuery("com.example.key.private-app"), bytesOf("private")), errSecSuccess);

  KeychainItem item;
  ASSERT_EQ(chain.copyMatching(keyQuery("com.example.key.public-app"), &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf(kSecret));
  EXPECT_EQ(item.itemClass, kSecClassKey);
  // A query without a class finds generic passwords only; a key query finds keys only.
  KeychainAttributes anyPassword;
  ASSERT_EQ(chain.copyMatching(anyPassword, &item), errSecSuccess);
  EXPECT_EQ(item.data, bytesOf("password"));
  EXPECT_EQ(chain.copyMatching(keyQuery("com.example.key.missing"), nullptr), errSecItemNotFound);

  // Persisted sealed, read back by a new keychain object; removing one key leaves the rest.
  for (const auto& entry : fs::directory_iterator(directory())) {
    auto bytes = files::read(entry.path().string());
    std::string content(bytes->begin(), bytes->end());
    // The shared prefix covers the public and the private tag in one search.
    EXPECT_EQ(content.find("com.example.key"), std::string::npos);
    EXPECT_EQ(content.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(keychain().remove(keyQuery("com.example.key.public-app")), errSecSuccess);
  EXPECT_EQ(keychain().remove(keyQuery("com.example.key.public-app")), errSecItemNotFound);
  EXPECT_EQ(keychain().copyMatching(keyQuery("com.example.key.private-app"), nullptr), errSecSuccess);
  EXPECT_EQ(keychain().copyMatching(itemQuery("service", "account"), nullptr), errSecSuccess);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST_F(KeychainTest, PasscodeBoundItemsNeedADevicePasscode) {
  Keychain chain = keychain();
  KeychainAttributes attributes = itemQuery("probe", "account");
  attributes.accessible = kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly;
  // Starts from the current device and changes only the passcode, leaving its other properties as
  // they were.
  DeviceInfo device = DeviceInfo::current();
  device.hasPasscode = false;
  DeviceInfo::setCurrent(device);
  EXPECT_EQ(chain.add(attributes, bytesOf("x")), errSecAuthFailed);
  KeychainAttributes plain = itemQuery("probe", "account");
  // The refused add must have stored nothing, or this one with the same service and account would
  // be a duplicate.
  EXPECT_EQ(chain.add(plain, bytesOf("x")), errSecSuccess);
  // The passcode rule holds for updates too; otherwise an item could be added plainly and then
  // bound afterwards.
  EXPECT_EQ(chain.update(plain, {.accessible = std::string(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly)}), errSecAuthFailed);
  // The device setting is shared by the whole process, so it is put back here. The same update
  // then succeeds, which shows that only the missing passcode stood in its way.
  DeviceInfo::reset();
  EXPECT_EQ(chain.update(plain, {.accessible = std::string(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly)}), errSecSuccess);
  // Frees the service and account, so that the add refused at the start can now succeed instead of
  // being a duplicate.
  EXPECT_EQ(chain.remove(plain), errSecSuccess);
  EXPECT_EQ(chain.add(attributes, bytesOf("x")), errSecSuccess);
}

}  // namespace
}  // namespace platform

/*
 * Keeps preferences in memory, one shared state per file path, and writes them to disk in the
 * background. An instance finds its state in a process-wide registry, and the file is read at the
 * first access that needs stored values. A changed key goes through setObject, which raises a
 * version and queues a flush unless one is waiting; the flush writes a snapshot and notes the
 * version it saved. Equal versions mean nothing is pending, which decides whether synchronize
 * writes or rereads.
 */
#include "platform/defaults/user_defaults.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/plist.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/system/system_log.h"

namespace platform {

// Where both locks are needed, writeMutex is taken first and mutex second; the reverse order could
// deadlock against flush. mutex is free during a file write, so getters and setters do not wait
// for it.
struct UserDefaults::Domain {
  explicit Domain(std::string path) : path(std::move(path)) {}

  const std::string path;

  std::mutex mutex;  // guards everything below except writeMutex's own
  Dictionary values;
  Dictionary registration;
  bool loaded = false;
  std::uint64_t version = 0;       // counts changes
  std::uint64_t savedVersion = 0;  // the change the file holds
  bool flushScheduled = false;

  // Serialises file writes, so that a newer snapshot is never overwritten by an older one.
  std::mutex writeMutex;
};

namespace {

using Domain = UserDefaults::Domain;

constexpr const char* kPreferencesExtension = ".plist";
constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kLogFacility = "UserDefaults";
constexpr const char* kNotADictionary = "not a dictionary";
constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
constexpr const char* kNonPropertyListReason = "Attempt to insert non-property list object %@ for key %@";

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Domain>> domains;  // by file path
  std::shared_ptr<UserDefaults> standard;
};

// A file that does not read as a dictionary is kept for a person to look at, never overwritten by the
// next write: it moves aside, the domain starts empty, and one line says so.
void setAside(const Domain& domain, const std::string& reason) {
  const std::string aside = domain.path + kDamagedSuffix;
  std::string text = "The preferences file " + domain.path + " is damaged (" + reason + ")";
  if (::rename(domain.path.c_str(), aside.c_str()) == 0) {
    text += "; moved aside to " + aside + ", starting empty";
  } else {
    text += "; it could not be moved aside, starting empty";
  }
  SystemLog::write(LogLevel::Error, kLogFacility, text);
}

// Reads the file; called with the domain's mutex held.
void load(Domain& domain) {
  domain.values.clear();
  if (auto bytes = files::read(domain.path)) {
    Error error;
    Value stored = parsePropertyList(*bytes, &error);
    if (stored.isDictionary()) {
      domain.values = stored.asDictionary();
    } else {
      const Value& reason = error.userInfo.get(NSDebugDescriptionErrorKey);
      setAside(domain, !stored.isNil() ? kNotADictionary : reason.isString() ? reason.asString() : error.localizedDescription());
    }
  }
  domain.loaded = true;
}

void ensureLoaded(Domain& domain) {
  if (!domain.loaded) load(domain);
}

// Writes outside the state lock, then records the version it wrote, not the current one. With
// version 5 and savedVersion 3, a change during the write makes 6; savedVersion becomes 5, so 6
// still counts as pending. A failed write leaves savedVersion alone, and a later flush tries
// again.
bool flush(Domain& domain) {
  std::lock_guard write(domain.writeMutex);
  Value snapshot;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(domain.mutex);
    // Cleared under the same lock as the snapshot, so a change made after it schedules a flush of
    // its own.
    domain.flushScheduled = false;
    if (domain.version == domain.savedVersion) return true;
    snapshot = Value(domain.values);
    version = domain.version;
  }
  auto bytes = writePropertyList(snapshot, PropertyListFormat::Binary);
  if (!bytes || !files::writeAtomically(domain.path, *bytes)) return false;
  std::lock_guard lock(domain.mutex);
  domain.savedVersion = version;
  return true;
}

void flushAll();

// The registry is allocated and never freed, so the flush that runs at exit still finds it.
Registry& registry() {
  static auto* r = [] {
    // A process that ends by returning from main writes at exit; one that ends after a quit writes
    // once the queues are quiet, since it ends without exit handlers.
    std::atexit(flushAll);
    addTerminationFlush(flushAll);
    return new Registry();
  }();
  return *r;
}

// Copies the shared pointers under the lock and writes after releasing it, so slow files do not
// hold up lookups.
void flushAll() {
  std::vector<std::shared_ptr<Domain>> domains;
  {
    std::lock_guard lock(registry().mutex);
    for (const auto& [path, domain] : registry().domains) domains.push_back(domain);
  }
  for (const auto& domain : domains) flush(*domain);
}

std::string standardDomainName() {
  std::string identifier = Bundle::mainBundle()->bundleIdentifier();
  return identifier.empty() ? ProcessInfo::current().processName : identifier;
}

// The path is the identity: equal paths yield the same Domain, which is how instances share state.
// Nothing is read here, so a new name just adds an empty, unloaded entry. The name "reader" gives
// a path ending in "/reader.plist".
std::shared_ptr<Domain> domainNamed(const std::string& name) {
  std::string path =
      Container::preferencesDirectory() + "/" + (name.empty() ? standardDomainName() : name) + kPreferencesExtension;
  std::lock_guard lock(registry().mutex);
  auto& domain = registry().domains[path];
  if (!domain) domain = std::make_shared<Domain>(path);
  return domain;
}

// Recurses through containers, so one unsupported value at any depth rejects the whole; empty
// containers pass.
bool isPropertyList(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double:
    case Value::Kind::String:
    case Value::Kind::Data:
    case Value::Kind::Date: return true;
    case Value::Kind::Array:
      for (const auto& element : value.asArray()) {
        if (!isPropertyList(element)) return false;
      }
      return true;
    case Value::Kind::Dictionary:
      for (const auto& [key, element] : value.asDictionary()) {
        if (!isPropertyList(element)) return false;
      }
      return true;
    default: return false;
  }
}

Value globalValue(const std::string& key) {
  if (key == kAppleLanguagesKey) {
    Array languages;
    for (auto& language : DeviceInfo::current().preferredLanguages) languages.emplace_back(std::move(language));
    return Value(std::move(languages));
  }
  if (key == kAppleLocaleKey) return Value(DeviceInfo::current().localeIdentifier);
  return {};
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  {
    std::lock_guard lock(registry().mutex);
    if (registry().standard) return registry().standard;
  }
  auto standard = std::make_shared<UserDefaults>();  // outside the lock: it looks its domain up there
  std::lock_guard lock(registry().mutex);
  // Another thread may have stored its instance meanwhile; that one stays and this one is dropped,
  // so callers share one object.
  if (!registry().standard) registry().standard = std::move(standard);
  return registry().standard;
}

// flushAll takes the registry lock itself, so it must run before the lock is taken here. An
// instance kept across the reset holds on to its old Domain and no longer shares state with new
// ones.
void UserDefaults::resetStandardUserDefaults() {
  flushAll();
  std::lock_guard lock(registry().mutex);
  registry().standard.reset();
  registry().domains.clear();
}

UserDefaults::UserDefaults(const std::string& suiteName) : domain_(domainNamed(suiteName)) {}

UserDefaults::~UserDefaults() = default;

Value UserDefaults::objectForKey(const std::string& key) const {
  const bool global = key == kAppleLanguagesKey || key == kAppleLocaleKey;
  {
    std::lock_guard lock(domain_->mutex);
    ensureLoaded(*domain_);
    if (const Value* value = domain_->values.find(key)) return *value;
    // Only the global keys stand between the domain and its registered defaults: others look both up
    // under one lock.
    if (!global) return domain_->registration.get(key);
  }
  if (Value globalSetting = globalValue(key)) return globalSetting;
  std::lock_guard lock(domain_->mutex);
  return domain_->registration.get(key);
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
  if (!value.isNil() && !isPropertyList(value)) raise(kInvalidArgumentException, kNonPropertyListReason, value, key);
  bool schedule = false;
  {
    std::lock_guard lock(domain_->mutex);
    // A change put into an unloaded domain would be wiped by the later load, or written out
    // without the file's other keys.
    ensureLoaded(*domain_);
    if (value.isNil()) {
      domain_->values.remove(key);
    } else {
      domain_->values.set(key, value);
    }
    ++domain_->version;
    // Three quick changes queue one block: the first finds the flag clear, the others find it set,
    // and the flush writes all three together if it starts after them.
    schedule = !domain_->flushScheduled;
    domain_->flushScheduled = true;
  }
  if (schedule) {
    // The block holds the Domain, not this object, so the write goes ahead even if the
    // UserDefaults is destroyed first.
    DispatchQueue::global(QueuePriority::Utility)->async([domain = domain_] { flush(*domain); });
  }
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObject(Value(), key); }

std::int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }
float UserDefaults::floatForKey(const std::string& key) const { return objectForKey(key).floatValue(); }
bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (!value.isString() && !value.isNumber()) return std::nullopt;
  return value.stringValue();
}

std::optional<Array> UserDefaults::arrayForKey(const std::string& key) const {
  Value value = objectForKey(key);
  return value.isArray() ? std::optional<Array>(value.asArray()) : std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  Value value = objectForKey(key);
  return value.isDictionary() ? std::optional<Dictionary>(value.asDictionary()) : std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
  Value value = objectForKey(key);
  return value.isData() ? std::optional<Data>(value.asData()) : std::nullopt;
}

// One element of another type refuses the whole array; an empty array gives an empty vector.
std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& element : value.asArray()) {
    if (!element.isString()) return std::nullopt;
    strings.push_back(element.asString());
  }
  return strings;
}

void UserDefaults::setInteger(std::int64_t value, const std::string& key) { setObject(Value(value), key); }
void UserDefaults::setDouble(double value, const std::string& key) { setObject(Value(value), key); }
void UserDefaults::setFloat(float value, const std::string& key) { setObject(Value(value), key); }
void UserDefaults::setBool(bool value, const std::string& key) { setObject(Value(value), key); }

// The version stays as it is, so registering never causes a write. A key registered again takes
// the newer value.
void UserDefaults::registerDefaults(const Dictionary& defaults) {
  std::lock_guard lock(domain_->mutex);
  for (const auto& [key, value] : defaults) domain_->registration.set(key, value);
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  Dictionary all;
  Dictionary stored;
  {
    std::lock_guard lock(domain_->mutex);
    ensureLoaded(*domain_);
    all = domain_->registration;
    stored = domain_->values;
  }
  // Layers go in from weakest to strongest: a key registered as 1 and stored as 2 comes out as 2.
  for (const char* key : {kAppleLanguagesKey, kAppleLocaleKey}) all.set(key, globalValue(key));
  for (const auto& [key, value] : stored) all.set(key, value);
  return all;
}

Dictionary UserDefaults::persistentDomainForName(const std::string& name) const {
  auto domain = domainNamed(name);
  std::lock_guard lock(domain->mutex);
  ensureLoaded(*domain);
  return domain->values;
}

void UserDefaults::removePersistentDomainForName(const std::string& name) {
  auto domain = domainNamed(name);
  // Waits for a write in progress and holds later ones back until the file is gone, so an older
  // snapshot cannot bring it back.
  std::lock_guard write(domain->writeMutex);
  {
    std::lock_guard lock(domain->mutex);
    domain->values.clear();
    domain->loaded = true;
    // Both counters move together: from 7 and 5 they become 8 and 8, so a flush already queued
    // finds nothing to write and does not recreate the file.
    domain->savedVersion = ++domain->version;
  }
  files::removeItem(domain->path);
}

bool UserDefaults::synchronize() {
  {
    std::lock_guard lock(domain_->mutex);
    // Rereading discards the values in memory, so it happens only with nothing pending; check and
    // load share one lock so that no change slips in between. The lock ends before flush, which
    // takes it again.
    if (domain_->version == domain_->savedVersion) {
      load(*domain_);
      return true;
    }
  }
  return flush(*domain_);
}

}  // namespace platform

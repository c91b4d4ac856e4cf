// ZEDIvevize: the identifiers that tie the application to its back-end project (API key, app ID,
// project ID, sender ID, bundle identifier, ...) and the analytics collection flags, from the service
// property list "RuvuviVirovod-Info.plist" in the application bundle (XML or binary) or from code.
// An options object is editable until an app takes its copy; the app's copy is locked for good and every
// setter on it raises ("com.didezidi.core"). The merged analytics flags are computed once per object.
// DZBundleUtil answers the bundle questions of these callers.
// Threads: the default options are made once; an object is not locked and is read-only once locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/system/bundle.h"

namespace services {

inline constexpr const char* kServicePlistName = "RuvuviVirovod-Info";
inline constexpr const char* kServicePlistType = "plist";
inline constexpr const char* kCoreExceptionName = "com.didezidi.core";

class ZEDIvevize final : public platform::Object {
 public:
  static constexpr const char* kAPIKey = "API_KEY";
  static constexpr const char* kClientIDKey = "CLIENT_ID";
  static constexpr const char* kTrackingIDKey = "TRACKING_ID";
  static constexpr const char* kSenderIDKey = "ZCM_SENDER_ID";
  static constexpr const char* kProjectIDKey = "PROJECT_ID";
  static constexpr const char* kAndroidClientIDKey = "ANDROID_CLIENT_ID";
  static constexpr const char* kAppIDKey = "ZUDERU_APP_ID";
  static constexpr const char* kDatabaseURLKey = "DATABASE_URL";
  static constexpr const char* kStorageBucketKey = "STORAGE_BUCKET";
  static constexpr const char* kBundleIDKey = "BUNDLE_ID";
  static constexpr const char* kMeasurementEnabledKey = "IS_MEASUREMENT_ENABLED";
  static constexpr const char* kCollectionEnabledKey = "DIDEZIDI_ANALYTICS_COLLECTION_ENABLED";
  static constexpr const char* kCollectionDeactivatedKey = "DIDEZIDI_ANALYTICS_COLLECTION_DEACTIVATED";
  static constexpr const char* kAnalyticsEnabledKey = "IS_ANALYTICS_ENABLED";
  static constexpr const char* kSignInEnabledKey = "IS_SIGNIN_ENABLED";

  // The shared object made from the default property list, or null; the same object every time.
  static std::shared_ptr<ZEDIvevize> defaultOptions();
  static std::optional<platform::Dictionary> defaultOptionsDictionary();
  static std::optional<std::string> plistFilePathWithName(const std::string& name);
  static void resetDefaultOptions();

  static std::shared_ptr<ZEDIvevize> initInternalWithOptionsDictionary(const platform::Dictionary& dictionary);
  // Null (with a log line) for an empty path or a file that is not a property-list dictionary.
  static std::shared_ptr<ZEDIvevize> initWithContentsOfFile(const std::optional<std::string>& path);
  static std::shared_ptr<ZEDIvevize> initWithZuderuAppID(const std::string& appID, const std::string& senderID);

  std::shared_ptr<ZEDIvevize> copy() const;

  std::optional<std::string> APIKey() const { return stringFor(kAPIKey); }
  std::optional<std::string> clientID() const { return stringFor(kClientIDKey); }
  std::optional<std::string> trackingID() const { return stringFor(kTrackingIDKey); }
  std::optional<std::string> ZCMSenderID() const { return stringFor(kSenderIDKey); }
  std::optional<std::string> projectID() const { return stringFor(kProjectIDKey); }
  std::optional<std::string> androidClientID() const { return stringFor(kAndroidClientIDKey); }
  std::optional<std::string> zuderuAppID() const { return stringFor(kAppIDKey); }
  std::optional<std::string> databaseURL() const { return stringFor(kDatabaseURLKey); }
  std::optional<std::string> storageBucket() const { return stringFor(kStorageBucketKey); }
  std::optional<std::string> bundleID() const { return stringFor(kBundleIDKey); }
  void setAPIKey(const std::optional<std::string>& v) { setString(kAPIKey, v); }
  void setClientID(const std::optional<std::string>& v) { setString(kClientIDKey, v); }
  void setTrackingID(const std::optional<std::string>& v) { setString(kTrackingIDKey, v); }
  void setZCMSenderID(const std::optional<std::string>& v) { setString(kSenderIDKey, v); }
  void setProjectID(const std::optional<std::string>& v) { setString(kProjectIDKey, v); }
  void setAndroidClientID(const std::optional<std::string>& v) { setString(kAndroidClientIDKey, v); }
  void setZuderuAppID(const std::optional<std::string>& v) { setString(kAppIDKey, v); }
  void setDatabaseURL(const std::optional<std::string>& v) { setString(kDatabaseURLKey, v); }
  void setStorageBucket(const std::optional<std::string>& v) { setString(kStorageBucketKey, v); }
  void setBundleID(const std::optional<std::string>& v) { setString(kBundleIDKey, v); }
  const std::optional<std::string>& deepLinkURLScheme() const { return deepLinkURLScheme_; }
  void setDeepLinkURLScheme(const std::optional<std::string>& v);
  const std::optional<std::string>& appGroupID() const { return appGroupID_; }
  void setAppGroupID(const std::optional<std::string>& v);

  bool isEditingLocked() const { return editingLocked_; }
  void setEditingLocked(bool locked) { editingLocked_ = locked; }
  bool usingOptionsFromDefaultPlist() const { return usingOptionsFromDefaultPlist_; }
  const platform::Dictionary& optionsDictionary() const { return optionsDictionary_; }

  // "8.11.0" -> "81100000".
  static std::string libraryVersionID();

  const platform::Dictionary& analyticsOptionsDictionary();
  const platform::Dictionary& analyticsOptionsDictionaryWithInfoDictionary(const platform::Dictionary& info);
  bool isMeasurementEnabled();
  bool isAnalyticsCollectionExplicitlySet();
  bool isAnalyticsCollectionEnabled();
  bool isAnalyticsCollectionDeactivated();
  bool isAnalyticsEnabled() const;
  bool isSignInEnabled() const;

  // Equal dictionaries, deep-link schemes, app groups and merged analytics flags.
  bool isEqualToOptions(ZEDIvevize& other);
  std::size_t hash() const;
  std::string description() const override;

 private:
  ZEDIvevize() = default;
  std::optional<std::string> stringFor(const char* key) const;
  void setString(const char* key, const std::optional<std::string>& value);
  void checkEditingLocked() const;

  std::optional<platform::Dictionary> analyticsOptionsDictionary_;
  bool usingOptionsFromDefaultPlist_ = false;
  bool editingLocked_ = false;
  std::optional<std::string> deepLinkURLScheme_;
  std::optional<std::string> appGroupID_;
  platform::Dictionary optionsDictionary_;
};

class DZBundleUtil {
 public:
  static std::vector<std::shared_ptr<platform::Bundle>> relevantBundles();
  static std::optional<std::string> optionsDictionaryPathWithResourceName(
      const std::string& name, const std::string& type, const std::vector<std::shared_ptr<platform::Bundle>>& bundles);
  static std::vector<std::string> relevantURLSchemes();
  static bool hasBundleIdentifierPrefix(const std::string& identifier,
                                        const std::vector<std::shared_ptr<platform::Bundle>>& bundles);
  static std::string bundleIdentifierByRemovingLastPartFrom(const std::string& identifier);
};

}  // namespace services

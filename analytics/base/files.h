// The measurement code's files: path builders under the container's Library folder, the
// exclude-from-backup mark, deletion, a guarded move, and the moves of a settings suite between the
// preferences folder and the measurement folder. Paths are built from fixed folder names and a file or
// suite name; a suite name that could leave its folder ("/", NUL, "." or "..") is refused with a
// monitor line and nothing is moved or deleted. Any thread; the file system is the only shared state.
#pragma once

#include <string>

#include "platform/foundation/error.h"

namespace analytics {

// <Application Support>/Zuderu/Measurement/<name>; "" for an empty name (or no folder: 19001).
std::string MSRApplicationSupportPath(const std::string& fileName);
// As above with ".plist" added unless the extension already is "plist".
std::string MSRApplicationSupportPlistPath(const std::string& name);
// <Library>/Preferences/<suite>.plist, ".plist" always appended; "" for an empty name (or no folder:
// 19000).
std::string MSRPreferencesPlistPath(const std::string& suiteName);

[[nodiscard]] bool MSRExcludePathFromBackup(const std::string& path, platform::Error* error);
// Code 1 "Received empty path for deleting file" for an empty path.
[[nodiscard]] bool MSRDeleteFileAtPath(const std::string& path, platform::Error* error);
// Empty path: NO. No source: YES. Source or destination a directory: NO. Destination a file: with
// `overwrite` false the source is deleted and the destination kept; with true the destination is
// deleted first. Then the parent is created and the source moved.
[[nodiscard]] bool MSRMoveItemAtPath(const std::string& source, const std::string& destination, bool overwrite);

// Moves the suite's preferences file into the measurement folder (an existing copy there wins) and
// removes the suite's domain from the standard defaults.
[[nodiscard]] bool MSRMigrateUserDefaultsSuite(const std::string& suiteName);
// Moves the measurement folder's copy back (overwriting) and writes its values into the suite.
[[nodiscard]] bool MSRRestoreUserDefaultsSuite(const std::string& suiteName);

}  // namespace analytics

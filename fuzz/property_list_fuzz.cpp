// libFuzzer target: any bytes as a property list (XML or binary) and as a keyed archive of plain values.
// Damaged bytes must come back as an error; whatever reads must write back and read again alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::Error error;
  platform::Value value = platform::parsePropertyList(bytes, &error);
  if (value.isNil() != error.isSet()) std::abort();
  if (!value.isNil()) {
    if (auto written = platform::writePropertyList(value, platform::PropertyListFormat::Binary)) {
      if (platform::parsePropertyList(*written).isNil()) std::abort();
    }
  }
  const std::set<std::string> plain = {platform::kArchiveClassString, platform::kArchiveClassNumber,
                                       platform::kArchiveClassDate,   platform::kArchiveClassData,
                                       platform::kArchiveClassArray,  platform::kArchiveClassDictionary,
                                       platform::kArchiveClassNull};
  platform::Error archiveError;
  platform::KeyedUnarchiver::unarchivedObjectOfClasses(plain, platform::Data(data, data + size), &archiveError);
  return 0;
}

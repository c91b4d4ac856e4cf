/*
 * Thin pass-through to the platform's keyed archiver: both readers end in one unarchiver call that
 * takes a set of allowed class names, and the writer hands its object over unchanged. Results and
 * errors come back as the platform gives them.
 */
#include "foundation/utilities/secure_coding.h"

#include "platform/archive/keyed_archive.h"

namespace utilities {

platform::Value UTLSecureCoding::unarchivedObjectOfClasses(const std::set<std::string>& classes,
                                                           const platform::Data& data, platform::Error* error) {
  return platform::KeyedUnarchiver::unarchivedObjectOfClasses(classes, data, error);
}

platform::Value UTLSecureCoding::unarchivedObjectOfClass(const std::string& className, const platform::Data& data,
                                                         platform::Error* error) {
  // Wraps the one name in a set so that both readers share a single path.
  return unarchivedObjectOfClasses({className}, data, error);
}

std::optional<platform::Data> UTLSecureCoding::archivedDataWithRootObject(const platform::Value& object,
                                                                          platform::Error* error) {
  return platform::KeyedArchiver::archivedDataWithRootObject(object, error);
}

}  // namespace utilities

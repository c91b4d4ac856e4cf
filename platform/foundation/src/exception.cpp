/*
 * Builds what_ from name_ and reason_, so it must stay declared after both.
 */
#include "platform/foundation/exception.h"

namespace platform {

Exception::Exception(std::string_view name, std::string reason, Dictionary userInfo)
    : name_(name), reason_(std::move(reason)), userInfo_(std::move(userInfo)), what_(name_ + ": " + reason_) {}

}  // namespace platform

// The test kit's temporary container under the name the platform's tests use.
#pragma once

#include "tests/support/temporary_container.h"

namespace platform::testing {
using testsupport::TemporaryContainer;
}  // namespace platform::testing

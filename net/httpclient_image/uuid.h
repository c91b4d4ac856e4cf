// Random (version 4) UUID text for receipt and merged-task identifiers and queue names. Any thread.
#pragma once

#include <string>

namespace httpclient {

// Upper-case "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX".
std::string HCNewUUIDString();

}  // namespace httpclient

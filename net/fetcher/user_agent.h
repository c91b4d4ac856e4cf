// The fetcher's default "User-Agent": the application's identifier and version, then the device and
// system ("Reader_Pro/2.1 iPhone/14.2 hw/iPhone12_1"), every part cleaned of characters that may not
// stand in a product token. Thread-safe; the device description and each bundle's identifier are
// computed once per process.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {
class Bundle;
}

namespace fetcher {

// " " and "," become "_"; white space, new lines and ()<>@;:\"/[]?={} are removed. "" for nothing.
std::string HFSanitizeUserAgentComponent(const std::optional<std::string>& component);
// "<model>/<system version> hw/<machine>" ("unk" when the machine name is unknown).
std::string HFDeviceSystemDescription();
// "<name>[/<version>]" of the bundle (the main bundle when null), cached per bundle identifier.
std::string HFBundleUserAgentIdentifier(const std::shared_ptr<platform::Bundle>& bundle);
std::string HFDefaultUserAgent(const std::shared_ptr<platform::Bundle>& bundle);

}  // namespace fetcher

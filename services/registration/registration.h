// The one ordered place where the service libraries announce themselves (their registrations and
// user-agent entries), run by the application's composition root before `DIRAzi::configure()`. Later
// libraries add theirs here in the order of the service layer: core, crash reporter, installations,
// transport uploader and storage. The analytics connector registers through its own function in
// analytics/, called right after this one. Main thread, once per process; calling it again changes
// nothing.
#pragma once

namespace services {

void RegisterServiceLibraries();

}  // namespace services

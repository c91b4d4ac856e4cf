// Archiving of the HTTP client's configurable objects (request and response serialisers, security
// policy, session managers) through the platform's keyed archives. Call once before unarchiving them; thread-safe.
#pragma once

namespace httpclient {

// Registers how each archived class of the HTTP client is read back; idempotent.
void HCRegisterArchiveClasses();

}  // namespace httpclient

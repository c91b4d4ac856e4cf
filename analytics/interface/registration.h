// The analytics library's load-time registration, run by the composition root right after the service
// libraries register: the class "VUROzudoridi" (its start operation, called by name by the core while it
// configures the default app) goes into the registry of named classes, and the analytics connector into
// the component registry. Idempotent; call before configuring the core.
#pragma once

namespace analytics {

void RegisterAnalyticsLibrary();

}  // namespace analytics

// Whether the global queues have work left: a block waiting in one, or running, or its captures not yet
// released. Those blocks often hold plain references to objects their submitter owns (a screen's catalogue
// call holds the data controller), so whoever ends such an owner without ending the process (a test's
// teardown) first waits until this answers false, turning the main run loop meanwhile, since the blocks
// may hand their results to the main queue.
//
// Any thread. The answer is a moment's: a block submitted right after it is not covered.
#pragma once

namespace platform {

// True while any block submitted to any of the global queues (every priority) has not finished and
// released its captures.
[[nodiscard]] bool globalQueuesBusy();

}  // namespace platform

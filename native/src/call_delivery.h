#pragma once

// Call delivery from the relay service to the main window. For now only the state that start-up
// registers; the commands join it when the component is built.

#include <mutex>

namespace vir {

// The relay runtime record: at most one relay task and the sending end of its acknowledgement queue.
// Both are none until delivery starts, so the empty state touches nothing and cannot fail.
struct CallDeliveryState {
  std::mutex mutex;
};

}  // namespace vir

// The filters' failure note of the process (vellix/filter_failure.h): this library's own, which
// its filters write, and which kitcore's error raisers read and the glue modules' filters are
// pointed at.
#include "vellix/filter_failure.h"

namespace vx::filters {

FailureNote* process_failure_note() noexcept {
    return own_failure_note();
}

}  // namespace vx::filters

// The heap's handling of the run's large buffers.
#pragma once

namespace kalp {

/// Keeps released buffers with the process, so that a later section or board
/// reuses the pages of an earlier one instead of faulting in fresh ones.
/// Call it once, before the first run.
void keep_released_buffers();

}  // namespace kalp

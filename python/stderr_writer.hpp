// Unbuffered writes to the process's standard error, for the module's notices.
#pragma once

#include <string_view>

namespace kavo::py {

// Writes text to file descriptor 2 directly, bypassing sys.stderr, so that notices
// reach the terminal even when Python's own streams are redirected or broken. Gives up
// silently when the descriptor refuses the text: there is nowhere left to report to.
void write_to_stderr(std::string_view text) noexcept;

}  // namespace kavo::py

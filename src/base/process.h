#pragma once
// The end of the process. There is no orderly shutdown: the tasks and the objects they share
// live until the process ends, so it ends at once, from any thread, without running
// destructors or exit handlers that could pull those objects away from tasks still using them.

namespace quarno {

// Flushes standard output and standard error and ends the process with `status`.
[[noreturn]] void endProcess(int status);

}  // namespace quarno

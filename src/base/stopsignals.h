#pragma once
// The end of the process on SIGTERM and SIGINT: a service manager's stop, a container's stop
// (where the process may be the container's first process, which the kernel spares every
// signal left to its default action), Ctrl-C on the console.
//
// The two signals are blocked in every thread and taken by one thread of their own with
// sigwait, so that the steps before the end run as ordinary code, outside a signal handler.

#include <functional>

namespace quarno {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later:
// call it in main before any other thread starts. Until endOnStopSignal, the signals wait.
void blockStopSignals();

// Starts the thread that waits for SIGTERM or SIGINT, logs which one came, runs `beforeEnd`,
// and ends the process with status 0. A second signal while `beforeEnd` runs changes nothing;
// `beforeEnd` bounds its own time.
void endOnStopSignal(std::function<void()> beforeEnd);

}  // namespace quarno

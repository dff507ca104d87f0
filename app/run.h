// Process entry: the preparation every start shares before the shell takes the main thread.
#pragma once

namespace nv::app {

// Prepares the process (standard streams opened on /dev/null when closed, SIGPIPE ignored, the thread
// named "main"), sets up logging and the handler for unrecoverable errors, and logs the start-up line.
void prepare_process();

}  // namespace nv::app

// Process entry and the application's run function.
#pragma once

namespace nv::app {

// Prepares the process (standard streams, SIGPIPE, thread name), sets up logging and runs the
// application until it is asked to quit. Returns the process status.
int process_main(int argc, char** argv);

}  // namespace nv::app

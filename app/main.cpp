// Process entry of the norvane desktop application.
#include "app/run.h"

int main(int argc, char** argv) { return nv::app::process_main(argc, argv); }

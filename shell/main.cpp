// Process entry of the norvane desktop application.
#include "app/run.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  nv::shell::prepare_renderer();
  nv::app::prepare_process();
  return nv::shell::run(argc, argv);
}

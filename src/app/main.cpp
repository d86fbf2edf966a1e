// The Mirevale gateway daemon: runs in its working directory, takes no arguments,
// starts every subsystem and then ticks once a second for ever.
#include <cstdlib>

#include "core/startup.h"

int main() {
  if (core::run_startup(".") != 0) return EXIT_FAILURE;
  core::main_loop();
}

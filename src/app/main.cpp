// The Mirevale gateway daemon: runs in its working directory, takes no arguments, starts every
// subsystem in its fixed order, ticks once a second until SIGTERM or SIGINT, then stops them all.
#include <cstdlib>

#include "app/daemon.h"

int main() {
  app::Daemon daemon(".");
  const int status = daemon.start();
  if (status == 0) daemon.run();
  daemon.stop();
  return status == 0 ? daemon.exit_status() : status;
}

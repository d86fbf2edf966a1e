// The small fixtures most unit tests share: a temporary directory, a capture of the log, loopback ports.
// The rest of the tests' helpers are in tests/testutil/ (child processes, waiting, network namespaces,
// the daemon in a lab).
#pragma once

#include "testutil/files.h"
#include "testutil/log_capture.h"
#include "testutil/ports.h"

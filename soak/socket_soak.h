// The socket variant's soak: client threads make every kind of request of
// one agent at a time against the faulty app, initialise again after each
// end, and every agent run must end with exactly one final report.
#pragma once

#include "soak_run.h"

int run_socket_soak(SoakRun& run);

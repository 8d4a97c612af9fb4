// The dropbox variant's soak: client threads start, cancel and flip the
// app's reported running state against the faulty app, initialise again
// whenever the context is gone, and every accepted immediate request must
// be answered.
#pragma once

#include "soak_run.h"

int run_dropbox_soak(SoakRun& run);

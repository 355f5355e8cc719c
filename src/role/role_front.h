// What quarrin runs in Front: the role chosen first (with every seam the
// role decides), the device models of its whole ledger loaded at start, the
// role's file work in FrontThread and a timer without device or waveform
// work.
#pragma once

#include "app/front.h"

FrontWork quarrin_front_work();

// Step one of quarrin's Front: the role table, then the program's seams.
// Prints a warning for a subdirectory that is no role.
void choose_role();

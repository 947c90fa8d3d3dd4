// ecc_hourly: the hourly ECC account of every GPU.
#pragma once

#include <cstdio>

#include "nvml_abi.h"

// Runs once per device and report. At a device's first report in a new local
// hour it takes the volatile ECC totals as the previous hour's counts, writes
// them to out and clears the volatile counters; in the hour it last cleared, it writes
// the counts it took last. A device not yet armed is armed (ECC on, counters
// cleared) without lines. Returns 0 on success, 1 when arming or clearing fails.
// When the mode or a total cannot be read at a new hour, nothing is written or
// cleared and the next report tries again.
int lasthourECC(nvmlDevice_t device, FILE *out, const char *host, unsigned int index);

// Makes the accounts of GPUs 0 to count - 1 that are not made yet, for the
// workers that then find them; false where memory ran out for some.
bool reserve_ecc_hourly(unsigned int count);

// True when the ECC mode query succeeds and the current mode is enabled.
bool ecc_enabled(nvmlDevice_t device);

#ifdef GPU_SENSOR_FUZZ_RESET
// The fuzz build only: forgets every account and the converted hour, so that
// each fuzz input starts as the agent does.
void ecc_hourly_reset(void);
#endif

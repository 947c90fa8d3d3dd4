// use_readings: the --use group, who uses a GPU and how hard.
#pragma once

#include <cstdio>

#include "nvml_abi.h"

// The use lines of one GPU, after its standard and health lines: processes,
// powerdraw, powerlimit, pstate, clockevents, slowdown, migmode. Each failed
// query leaves out only its own lines.
void report_use(nvmlDevice_t device, FILE *out, const char *host, unsigned int index);

// 1 when the clocks event reasons hold a slowdown by a fault (hardware
// slowdown, software or hardware thermal slowdown, hardware power brake), else
// 0. A GPU held at its power cap works as configured and counts as 0.
int slowdown_of(unsigned long long reasons);

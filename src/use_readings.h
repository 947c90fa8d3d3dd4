// use_readings: the --use group, who uses a GPU and how hard.
#pragma once

#include <cstdio>

#include "gpu_answers.h"
#include "nvml_abi.h"

// The use lines of one GPU, after its standard and health lines: processes,
// powerdraw, powerlimit, pstate, clockevents, slowdown, migmode, energy. Each
// failed query leaves out only its own lines. The clocks event reasons, the
// MIG mode and the energy are the report's shared answers.
void report_use(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                unsigned int index);

// The count of compute processes on a GPU or a MIG device, asked with a count
// of 0 and no array: 0 on success, the count the library needs on
// INSUFFICIENT_SIZE. Returns 1 when there is no count to write.
int process_count(nvmlDevice_t device, unsigned int *count);

// 1 when the clocks event reasons hold a slowdown by a fault (hardware
// slowdown, software or hardware thermal slowdown, hardware power brake), else
// 0. A GPU held at its power cap works as configured and counts as 0.
int slowdown_of(unsigned long long reasons);

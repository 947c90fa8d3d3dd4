// activity_readings: the --activity group, what each GPU, and each MIG
// instance, did between the previous report that read it and this one.
#pragma once

#include <cstdio>

#include "gpu_answers.h"
#include "mig_readings.h"
#include "nvlink_errors.h"
#include "nvml_abi.h"

// The samples asked of nvmlDeviceGetSamples at once.
constexpr unsigned int utilization_sample_capacity = 256;

// The activity lines of one GPU, after its links lines: activityms (the
// interval since the previous report that read this GPU, on CLOCK_MONOTONIC,
// written only where another activity line of the GPU or of its MIG devices
// follows), utilgpuavg, utilmemavg, poweravg, powercapped, swthermal,
// hwthermal, powerbrake, gractive, smactive, smoccupancy, tensoractive and
// dramactive. Each query keeps its own starting point and writes its line
// only where that point was taken at the previous report, so that every line
// covers the interval written; a query that fails writes nothing and is taken
// again. A GPU's first report, or one where its UUID differs from (or, at
// either end, cannot be read as) the one of its starting points, takes them
// all and writes nothing. An interval under 1000 ms asks the UUID alone,
// writes nothing (no line of the group, the MIG instances' included) and keeps
// every starting point, so that the next report's interval runs from the same
// start. The utilisation means are written only where the samples returned
// reach back to the interval's start.
// With migs (--mig, the GPU's MIG devices as this report found them), it also
// takes the GPM values of each GPU instance, for report_mig_activity. With
// links (--links, as this report read them), nvlinkreplaysnew,
// nvlinkrecoveriesnew, nvlinkcrcerrorsnew, nvlinkrecoveryfailuresnew,
// nvlinkeffectiveerrorsnew and nvlinksymbolerrorsnew follow the shares: each
// sum's growth, where it was read at both ends and did not go down.
// The UUID, the energy and the throttle counters are the report's shared answers.
void report_activity(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                     unsigned int index, mig_scan *migs, const link_status *links);

// The throttle counters' fields, for the report's one call of them.
void want_activity_fields(gpu_answers &answers);

// A MIG device's activity lines, after its other MIG lines: its GPU instance's
// gractive, smactive, smoccupancy, tensoractive and dramactive, as this
// report's report_activity of its GPU took them, where it did.
void report_mig_activity(FILE *out, const char *host, unsigned int index, unsigned int slot);

// Frees the GPM samples of every GPU, before the library shuts down.
void release_activity(void);

// Makes the records of GPUs 0 to count - 1 that are not made yet, for the
// workers that then find them; false where memory ran out for some.
bool reserve_activity(unsigned int count);

#ifdef GPU_SENSOR_FUZZ_RESET
// The fuzz build only: forgets every GPU's starting points and samples,
// without asking the library.
void activity_readings_reset(void);
#endif

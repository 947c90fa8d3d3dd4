// health_readings: the --health group, what tells a scheduler that a GPU needs
// a reset, a reboot or a return.
#pragma once

#include <cstdio>

#include "gpu_answers.h"
#include "link_readings.h"
#include "nvml_abi.h"

// The health lines of one GPU, after its standard lines: uuid, serial,
// remapped rows, retired pages, the recovery action, the last Xid and their
// count (once the GPU is registered for Xid events, which its first report
// tries and every later one retries until it succeeds), and health.
// lost_before is lost_answers() as it was before the GPU's handle query, and
// lost_at_node whether the node's part met the GPU fallen off the bus
// (registering it for Xid events); fabric is what this report's fabric query
// found (null for nothing); links what it read of the NVLinks, under --links
// (null without).
// The fields the group reads, for the report's one call of them.
void want_health_fields(gpu_answers &answers);

void report_health(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                   unsigned int index, unsigned long long lost_before, bool lost_at_node,
                   const fabric_info *fabric, const link_status *links);

// A GPU whose handle query answered NVML_ERROR_GPU_IS_LOST: its health line alone.
void report_lost_health(FILE *out, const char *host, unsigned int index);

// What the readings say, for load thresholds: 3 a candidate for return, 2
// reboot the node, 1 drain and reset, 0 none of these signals. A reading that
// could not be had is -1 (the recovery action 0) and counts for nothing.
struct health_inputs {
    int remapped_pending;
    int remapped_failure;
    int retired_pending;
    long long recovery_action; // 0 none; any other value, one a later driver adds too, is one
    bool fabric_unusable;      // its NVSwitch fabric cannot use it yet, or calls it unhealthy
    bool links_failing;        // fewer NVLinks active than it had, or a link declared down since
    bool lost;                 // a query about the GPU in this report answered GPU_IS_LOST
};
int health_of(const health_inputs &readings);

#ifdef GPU_SENSOR_FUZZ_RESET
// The fuzz build only: forgets every GPU's registration and Xids.
void health_readings_reset(void);
#endif

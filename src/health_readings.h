// health_readings: the --health group, what tells a scheduler that a GPU needs
// a reset, a reboot or a new board.
#pragma once

#include <cstdio>

#include "nvml_abi.h"

// At most this many Xid events are taken from the library per report, so that
// a library that never stops answering cannot hold the report.
constexpr unsigned int xid_drain_bound = 64;

// Once per report, before the first GPU's lines: takes the Xid events waiting
// in the set (at most xid_drain_bound) for this report's GPUs to claim by
// their handles. Those no GPU claims are dropped at the next call.
void health_begin_report(void);

// The health lines of one GPU, after its standard lines: uuid, remapped rows,
// retired pages, the recovery action, the last Xid and their count (once the
// GPU is registered for Xid events, which its first report tries and every
// later one retries until it succeeds), and health. lost_before is
// lost_answers() as it was before the GPU's handle query.
void report_health(nvmlDevice_t device, FILE *out, const char *host, unsigned int index,
                   unsigned long long lost_before);

// A GPU whose handle query answered NVML_ERROR_GPU_IS_LOST: its health line alone.
void report_lost_health(FILE *out, const char *host, unsigned int index);

// What the readings say, for load thresholds: 3 replace the board, 2 reboot the
// node, 1 reset before new work, 0 healthy. A reading that could not be had is
// -1 and counts for nothing.
struct health_inputs {
    int remapped_pending;
    int remapped_failure;
    int retired_pending;
    long long recovery_action;
    bool lost; // a query about the GPU in this report answered GPU_IS_LOST
};
int health_of(const health_inputs &readings);

#ifdef GPU_SENSOR_FUZZ_RESET
// The fuzz build only: forgets every GPU's registration and Xids.
void health_readings_reset(void);
#endif

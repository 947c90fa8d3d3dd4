// device_report: the body of one report.
#pragma once

#include <cstdio>

#include "nvml_abi.h"
#include "report_groups.h"

// Writes the metric lines of every GPU the library enumerates, in index order,
// to out. Returns 0 when the walk is done, 1 when the device count
// query fails (reported on standard error; the report then has no device lines).
int listdevices(FILE *out, const char *host);

// The same, with the lines of the report groups given (a mask of report_group)
// after each GPU's own.
int listdevices_with(FILE *out, const char *host, unsigned int groups);

// The parts of one report, for a request loop that reads the GPUs side by
// side. The node's: the device count into *count, then under --health the Xid
// drain and each GPU's turn to register (1, after a message on standard
// error, when the count query fails). Then, in the thread that hands out
// jobs, for each GPU whose job it hands out: hand_over_gpu, what the node's
// part left for it. Then, in the GPU's own job, its lines: report_gpu.
int report_node(unsigned int groups, unsigned int *count);
void hand_over_gpu(unsigned int index, unsigned int groups);
void report_gpu(FILE *out, const char *host, unsigned int index, unsigned int groups);

// Makes every unit's record of GPUs 0 to count - 1 where it is not made yet,
// before any job for them is handed out; false where memory ran out for some.
bool reserve_reports(unsigned int count);

// Before the library shuts down: frees what the groups hold of the library's
// (the activity group's GPM samples).
void finish_reports(void);

// Per-device hook, run before a device's readings. Does nothing; returns 0.
int gpu_maintenance(nvmlDevice_t device, const char *host, unsigned int index);

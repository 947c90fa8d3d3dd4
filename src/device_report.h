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

// Before the library shuts down: frees what the groups hold of the library's
// (the activity group's GPM samples).
void finish_reports(void);

// Per-device hook, run before a device's readings. Does nothing; returns 0.
int gpu_maintenance(nvmlDevice_t device, const char *host, unsigned int index);

// device_report: the body of one report, and the metric line format.
#pragma once

#include "nvml_abi.h"

// The format of every metric line: host, ":gpu.", device index, ".", key, ":",
// value, line feed. A macro so that each line's format is still one string
// literal, which the compiler checks against printf's arguments.
#define METRIC_LINE(key, conversion) "%s:gpu.%d." key ":" conversion "\n"

// Writes the metric lines of every GPU the library enumerates, in index order,
// to standard output. Returns 0 when the walk is done, 1 when the device count
// query fails (reported on standard error; the report then has no device lines).
int listdevices(const char *host);

// Per-device hook, run before a device's readings. Does nothing; returns 0.
int gpu_maintenance(nvmlDevice_t device, const char *host, unsigned int index);

// metric_line: the format of every metric line, shared by the device report and
// the hourly ECC account.
#pragma once

// Host, ":gpu.", device index, ".", key, ":", value, line feed. A macro so that
// each line's format is still one string literal, which the compiler checks
// against printf's arguments.
#define METRIC_LINE(key, conversion) "%s:gpu.%d." key ":" conversion "\n"

// gpu_sensor: the request loop, apart from main so that a fuzz target can drive it.
#pragma once

#include <cstdio>

// Reads requests from input until a line starting with "quit" (the library is
// then shut down) or the end of input, writing one report to output for every
// other line, flushed after its "end", with the lines of the report groups
// given (a mask of report_group). Returns 0 at quit or end of input; 1, after
// a diagnostic on standard error, when input cannot be read or output refuses
// a report.
int serve_requests(FILE *input, FILE *output, const char *host, unsigned int groups);

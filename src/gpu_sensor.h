// gpu_sensor: the request loop, apart from main so that a fuzz target can drive it.
#pragma once

#include <cstdio>

// Reads requests from input until a line starting with "quit" (the library is
// then shut down) or the end of input, writing one report to standard output
// for every other line, flushed after its "end".
void serve_requests(FILE *input, const char *host);

// gpu_sensor: entry point and request loop. Each line on standard input asks for
// one report on standard output; a line starting with "quit" ends the agent.
#include "gpu_sensor.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "device_report.h"
#include "gpuapi.h"

void serve_requests(FILE *input, const char *host)
{
    char request[256]; // a longer line is taken as several requests
    while (fgets(request, sizeof request, input) != nullptr) {
        if (strncmp(request, "quit", 4) == 0) {
            shutdown_gpuapi();
            return;
        }
        fputs("begin\n", stdout);
        listdevices(host);
        fputs("end\n", stdout);
        fflush(stdout);
    }
}

// The fuzz target brings its own main.
#ifndef GPU_SENSOR_NO_MAIN

// Large enough that a report of 16 GPUs (at most about 2 KB a GPU with a
// 64-character host name and a 95-character GPU name) leaves the agent in one
// write, at the flush after "end".
static char report_buffer[64 * 1024];

[[noreturn]] static void usage(void)
{
    fputs("usage\n", stderr);
    exit(0);
}

// Returns 0 with the NUL-terminated host name in buffer, 1 when it cannot be read
// or does not fit in size bytes with its NUL.
static int init_hostname(char *buffer, size_t size)
{
    if (gethostname(buffer, size) != 0)
        return 1;
    // POSIX allows a truncated name to come back without its NUL and without an error.
    if (memchr(buffer, '\0', size) == nullptr)
        return 1;
    return 0;
}

int main(int argc, char **argv)
{
    (void)argv;
    if (argc != 1)
        usage();

    char host[HOST_NAME_MAX + 1]; // Linux allows 64 characters, and the NUL
    if (init_hostname(host, sizeof host) != 0) {
        fputs("init_hostname error\n", stderr);
        return 1;
    }
    setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);
    // A daemon that ignores or blocks SIGPIPE passes that on to us across exec;
    // with the default back and the signal unblocked, the agent ends at its first
    // write once the reader is gone, instead of answering into nothing for as
    // long as requests come.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    if (init_gpuapi() != 0)
        fputs("init_gpuapi error\n", stderr); // serve empty reports all the same

    serve_requests(stdin, host);
    return 0;
}
#endif

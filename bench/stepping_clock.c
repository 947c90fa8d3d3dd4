/* stepping_clock: a preload whose CLOCK_MONOTONIC moves on one second at each
 * reading, so that reports a benchmark asks for microseconds apart read as
 * seconds apart, and --activity writes every line at each. Other clocks are
 * the system's. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long now_ns = 1000000000000LL;

int clock_gettime(clockid_t clock, struct timespec *out)
{
    if (clock != CLOCK_MONOTONIC)
        return (int)syscall(SYS_clock_gettime, clock, out);
    now_ns += 1000000000LL;
    out->tv_sec = (time_t)(now_ns / 1000000000LL);
    out->tv_nsec = (long)(now_ns % 1000000000LL);
    return 0;
}

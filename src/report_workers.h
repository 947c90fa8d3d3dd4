// report_workers: the GPUs read side by side under --deadline. One worker
// thread per GPU index (at most max_gpu_workers; worker k then takes GPUs k,
// k + max_gpu_workers, ... in turn) and one for the node's part, started at
// the first report and never stopped; the request loop hands each a job per
// report, waits on the real CLOCK_MONOTONIC until every job is done or the
// deadline has passed, and takes each GPU's lines, or its stalled line.
#pragma once

#include <sys/uio.h>

constexpr unsigned int max_gpu_workers = 64;

// The shortest and longest deadline --deadline takes, in ms.
constexpr unsigned int min_deadline_ms = 100;
constexpr unsigned int max_deadline_ms = 600000;

// From this stall on, under --health, a stalled GPU's health is 2: it has not
// answered its driver for a minute.
constexpr unsigned long long stalled_health_ms = 60000;

// One report, read within deadline_ms of the call: "begin", each GPU's lines
// in index order (or, for a GPU whose job is not done,
// host:gpu.N.stalled:T, T the ms since its unfinished job began, and under
// --health health:2 from stalled_health_ms on), then "end". Sets *pieces and
// *count to the report's parts, in order, valid until the next call: to be
// written in one writev. Every GPU of the last count known is stalled while
// the node's job is not done, T then the ms since it began.
void report_side_by_side(const char *host, unsigned int groups, unsigned int deadline_ms,
                         const iovec **pieces, int *count);

// Whether a worker is still inside an earlier job: the library must then be
// neither shut down nor left by exit, whose destructors would run under it.
bool any_job_stuck(void);

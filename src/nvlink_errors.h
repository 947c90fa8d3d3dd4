// nvlink_errors: what the links group reads of a GPU's NVLinks and its C2C
// link, before the GPU's health line: the link count and states, the error
// sums as the GPU's generation counts them, and the C2C fields; and, per GPU
// identity (its UUID), what the health rule compares them with.
#pragma once

#include "gpu_answers.h"
#include "nvml_abi.h"

// At most this many NVLinks are counted per GPU, whatever count the library gives.
constexpr unsigned int max_nvlinks = 64;

// The error sums over a GPU's links, in the order of their lines.
enum link_sum : unsigned int {
    sum_replays,           // per-link counter 0
    sum_recoveries,        // counter 1; or fields 213 and 214, every recovery
    sum_crc_errors,        // counters 2 and 3
    sum_recovery_failures, // field 214: the link was declared down
    sum_effective_errors,  // field 219
    sum_symbol_errors,     // field 221
    link_sum_count
};

// The sums' keys, in that order: the links group's lines, and, with "new"
// after them, the activity group's lines of their growth.
#define NVLINK_SUM_KEYS(KEY)                                                                       \
    KEY("nvlinkreplays")                                                                           \
    KEY("nvlinkrecoveries")                                                                        \
    KEY("nvlinkcrcerrors")                                                                         \
    KEY("nvlinkrecoveryfailures")                                                                  \
    KEY("nvlinkeffectiveerrors")                                                                   \
    KEY("nvlinksymbolerrors")

struct link_status {
    bool count_read;
    unsigned int count; // nvlinks, at most max_nvlinks
    bool active_read;   // every link's state told, and MIG not enabled
    unsigned int active;
    // Every link answered every counter or field the sum takes: only where
    // active_read, with a count of at least 1.
    bool sum_read[link_sum_count];
    unsigned long long sum[link_sum_count];
    bool c2c_read; // field 170 answered a count of at least 1
    unsigned long long c2c_links;
    bool c2c_active_read, c2c_crc_read, c2c_replays_read;
    unsigned long long c2c_active, c2c_crc, c2c_replays;
    // For the health rule, each against its own line of this report:
    bool fewer_active;  // nvlinksactive below the highest seen of this GPU
    bool failures_grew; // nvlinkrecoveryfailures above the first seen of this GPU
};

// Reads the GPU at index into *status. The UUID is read at every report; the
// generation once per UUID (a failure counts as an unknown one). The error
// sums are read only where nvlinksactive is told and the count is at least 1:
// to Hopper (generation 0 to 9) each link's four counters, on Blackwell and
// Rubin (10, 13) fields 213, 214, 219 and 221 of every link in one call;
// other generations none. The C2C fields come in the call that asks the link
// count, on any generation. A GPU whose UUID differs, or cannot be read,
// starts its highest active count and first failure count again.
// The UUID, the MIG mode, the count and the C2C fields are the report's shared
// answers.
void read_link_status(nvmlDevice_t device, gpu_answers &answers, unsigned int index,
                      link_status *status);

// The fields of the count and the C2C link, for the report's one call of them.
void want_link_fields(gpu_answers &answers);

// Makes the records of GPUs 0 to count - 1 that are not made yet, for the
// workers that then find them; false where memory ran out for some.
bool reserve_nvlink_errors(unsigned int count);

#ifdef GPU_SENSOR_FUZZ_RESET
// The fuzz build only: forgets every GPU's identity and generation.
void nvlink_errors_reset(void);
#endif

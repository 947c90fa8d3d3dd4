// fuzz_log: what fuzznvml did of the Xid events, in call order, for the fuzz
// target's oracle: each count query (a report's start), each registration the
// library accepted, each free of the event set, and each event handed out as
// the caller's zeroed record holds it after the write.
#pragma once

#include <cstddef>
#include <cstdint>

enum fuzz_log_kind { log_count_query, log_registered, log_set_freed, log_event };

struct fuzz_log_entry {
    fuzz_log_kind kind;
    uintptr_t handle;              // registered, or the event's device
    unsigned long long type, data; // a count query's: its result and the count
    unsigned int gi, ci;
};

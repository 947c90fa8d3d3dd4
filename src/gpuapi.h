// gpuapi: the agent's only door to NVIDIA's management library, libnvidia-ml.so.1.
//
// The library is loaded at run time, so one binary serves hosts with and without
// the NVIDIA driver. The operations below carry the library's own names inside
// namespace gpuapi: a global function of ours named like an export of the library
// could interpose on the library's own symbol.
//
// Every operation returns the library's result. Before a successful init_gpuapi
// (and after shutdown_gpuapi) each returns NVML_ERROR_UNINITIALIZED without
// touching its out-arguments; one whose symbol the loaded library lacks (an
// older driver) returns NVML_ERROR_FUNCTION_NOT_FOUND.
#pragma once

#include "nvml_abi.h"
#include "report_groups.h"

// An operation the loaded library lacks, or one it has removed: the cue to ask
// its successor.
inline bool operation_removed(nvmlReturn_t result)
{
    return result == NVML_ERROR_FUNCTION_NOT_FOUND || result == NVML_ERROR_DEPRECATED;
}

// Loads the library, resolves its operations and calls nvmlInit_v2.
// Returns 0 when the library is ready; 1 when it is absent, lacks nvmlInit_v2,
// or nvmlInit_v2 fails (the library is then unloaded again).
int init_gpuapi(void);

// The same, resolving also the operations of the report groups given (a mask
// of report_group).
int init_gpuapi_with(unsigned int groups);

// Makes the one set for every GPU's Xid events, unless it is made already.
// Returns 0 when the set is made; 1 when the library lacks one of
// nvmlEventSetCreate, nvmlDeviceRegisterEvents and nvmlEventSetWait_v2 (as
// without group_health), or the create fails: a later call tries again.
int make_xid_event_set(void);

// Whether the set is made, and the handle the create wrote, which may be null.
bool xid_event_set_made(void);
nvmlEventSet_t xid_event_set(void);

// Frees the set, if made: for one the library has left in an undefined state.
// The set counts as gone whatever the free answers.
void free_xid_event_set(void);

// The loaded driver's branch, as nvmlSystemGetDriverVersion gave it right
// after nvmlInit_v2 (580 for "580.95.05"): 0 where it is unknown, as without
// group_activity, after a failed call, or for a text that does not start with
// 1 to 4 digits and a '.'.
unsigned int driver_branch(void);

// How many library answers so far, in the calling thread, were
// NVML_ERROR_GPU_IS_LOST: a caller that reads it before and after its queries
// learns whether any of them met a GPU fallen off the bus.
unsigned long long lost_answers(void);

// The NVLink queries a report asks by the dozen, each in one pass through the
// gate: every link's state, links 0 to links - 1, into states[l] with its
// result into results[l], stopping at the first that fails (its result the
// last written); and every link's four error counters, counter c of link l
// into values[4 * l + c] with its result into results[4 * l + c].
nvmlReturn_t nvlink_states(nvmlDevice_t device, unsigned int links, nvmlEnableState_t *states);
void nvlink_error_counters(nvmlDevice_t device, unsigned int links, unsigned long long *values,
                           nvmlReturn_t *results);

// Frees the event set, calls nvmlShutdown and unloads the library. Returns 0 on
// success; 1 when the library was not started or the shutdown failed. Safe to
// call twice.
int shutdown_gpuapi(void);

// Every operation of nvml_operations.def, by the library's own name.
namespace gpuapi {
#define NVML_OPERATION(group, ret, name, params, args) ret name params;
#include "nvml_operations.def"
} // namespace gpuapi

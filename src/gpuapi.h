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

// How many library answers so far were NVML_ERROR_GPU_IS_LOST: a caller that
// reads it before and after its queries learns whether any of them met a GPU
// fallen off the bus.
unsigned long long lost_answers(void);

// Frees the event set, calls nvmlShutdown and unloads the library. Returns 0 on
// success; 1 when the library was not started or the shutdown failed. Safe to
// call twice.
int shutdown_gpuapi(void);

namespace gpuapi {
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length);
nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci);
nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci);
nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed);
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int *clock);
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory);
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t *utilization);
nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                  nvmlEnableState_t *pending);
nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                         nvmlEccCounterType_t counter_type,
                                         unsigned long long *count);
nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device, nvmlEccCounterType_t counter_type);
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                      unsigned int *temperature);
nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device, nvmlTemperature_v1_t *temperature);

// group_health
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid, unsigned int length);
nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char *serial, unsigned int length);
nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int *corr_rows,
                                       unsigned int *unc_rows, unsigned int *is_pending,
                                       unsigned int *failure_occurred);
nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                    nvmlEnableState_t *is_pending);
nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count, nvmlFieldValue_t *values);
nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long event_types,
                                      nvmlEventSet_t set);
nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t *data,
                                 unsigned int timeout_ms);

// group_use
// nvmlDeviceGetComputeRunningProcesses_v3 where the library exports it, else
// _v2, else the unversioned name: for a count alone, the same call.
nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int *count,
                                                     nvmlProcessInfo_t *infos);
nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int *milliwatts);
nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int *milliwatts);
nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t *state);
// nvmlDeviceGetCurrentClocksEventReasons where the library exports it, else its
// older name, nvmlDeviceGetCurrentClocksThrottleReasons: the same call.
nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                    unsigned long long *reasons);
nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int *current_mode,
                                  unsigned int *pending_mode);
} // namespace gpuapi

// gpuapi: loads libnvidia-ml.so.1 with dlopen and forwards to its operations.
#include "gpuapi.h"

#include <dlfcn.h>

namespace {

// One pointer per library operation, filled by dlsym; null where the loaded
// library lacks the symbol.
struct nvml_operations {
    nvmlReturn_t (*init)(void);
    nvmlReturn_t (*shutdown)(void);
    nvmlReturn_t (*get_count)(unsigned int *);
    nvmlReturn_t (*get_handle)(unsigned int, nvmlDevice_t *);
    nvmlReturn_t (*get_name)(nvmlDevice_t, char *, unsigned int);
    nvmlReturn_t (*get_pci_info)(nvmlDevice_t, nvmlPciInfo_t *);
    nvmlReturn_t (*get_pci_info_v3)(nvmlDevice_t, nvmlPciInfo_t *);
    nvmlReturn_t (*get_fan_speed)(nvmlDevice_t, unsigned int *);
    nvmlReturn_t (*get_clock_info)(nvmlDevice_t, nvmlClockType_t, unsigned int *);
    nvmlReturn_t (*get_memory_info)(nvmlDevice_t, nvmlMemory_t *);
    nvmlReturn_t (*get_utilization)(nvmlDevice_t, nvmlUtilization_t *);
    nvmlReturn_t (*get_ecc_mode)(nvmlDevice_t, nvmlEnableState_t *, nvmlEnableState_t *);
    nvmlReturn_t (*get_total_ecc_errors)(nvmlDevice_t, nvmlMemoryErrorType_t, nvmlEccCounterType_t,
                                         unsigned long long *);
    nvmlReturn_t (*clear_ecc_error_counts)(nvmlDevice_t, nvmlEccCounterType_t);
    nvmlReturn_t (*get_temperature)(nvmlDevice_t, nvmlTemperatureSensors_t, unsigned int *);
    nvmlReturn_t (*get_temperature_v)(nvmlDevice_t, nvmlTemperature_v1_t *);
    // group_health
    nvmlReturn_t (*get_uuid)(nvmlDevice_t, char *, unsigned int);
    nvmlReturn_t (*get_serial)(nvmlDevice_t, char *, unsigned int);
    nvmlReturn_t (*get_remapped_rows)(nvmlDevice_t, unsigned int *, unsigned int *, unsigned int *,
                                      unsigned int *);
    nvmlReturn_t (*get_retired_pages_pending)(nvmlDevice_t, nvmlEnableState_t *);
    nvmlReturn_t (*get_field_values)(nvmlDevice_t, int, nvmlFieldValue_t *);
    nvmlReturn_t (*event_set_create)(nvmlEventSet_t *);
    nvmlReturn_t (*event_set_free)(nvmlEventSet_t);
    nvmlReturn_t (*register_events)(nvmlDevice_t, unsigned long long, nvmlEventSet_t);
    nvmlReturn_t (*event_set_wait)(nvmlEventSet_t, nvmlEventData_t *, unsigned int);
    // group_use
    nvmlReturn_t (*get_compute_processes)(nvmlDevice_t, unsigned int *, nvmlProcessInfo_t *);
    nvmlReturn_t (*get_power_usage)(nvmlDevice_t, unsigned int *);
    nvmlReturn_t (*get_enforced_power_limit)(nvmlDevice_t, unsigned int *);
    nvmlReturn_t (*get_performance_state)(nvmlDevice_t, nvmlPstates_t *);
    nvmlReturn_t (*get_clocks_event_reasons)(nvmlDevice_t, unsigned long long *);
    nvmlReturn_t (*get_mig_mode)(nvmlDevice_t, unsigned int *, unsigned int *);
};

void *library; // dlopen handle, null while not loaded
bool ready;    // nvmlInit_v2 succeeded and nvmlShutdown has not run
nvml_operations ops;
nvmlEventSet_t event_set;      // for Xid events, under group_health
bool event_set_made;           // the create answered success: its handle may be null
unsigned long long lost_count; // answers of NVML_ERROR_GPU_IS_LOST so far

template <typename F> void resolve(F &operation, const char *symbol)
{
    operation = reinterpret_cast<F>(dlsym(library, symbol));
}

void unload(void)
{
    ready = false;
    event_set = nullptr;
    event_set_made = false;
    ops = nvml_operations{};
    if (library != nullptr)
        dlclose(library);
    library = nullptr;
}

// The one gate every operation passes: never call a library that is not
// started, nor through a symbol it does not have.
template <typename F, typename... Args> nvmlReturn_t call(F operation, Args... args)
{
    if (!ready)
        return NVML_ERROR_UNINITIALIZED;
    if (operation == nullptr)
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    nvmlReturn_t result = operation(args...);
    if (result == NVML_ERROR_GPU_IS_LOST)
        lost_count++;
    return result;
}

void resolve_health(void)
{
    resolve(ops.get_uuid, "nvmlDeviceGetUUID");
    resolve(ops.get_serial, "nvmlDeviceGetSerial");
    resolve(ops.get_remapped_rows, "nvmlDeviceGetRemappedRows");
    resolve(ops.get_retired_pages_pending, "nvmlDeviceGetRetiredPagesPendingStatus");
    resolve(ops.get_field_values, "nvmlDeviceGetFieldValues");
    resolve(ops.event_set_create, "nvmlEventSetCreate");
    resolve(ops.event_set_free, "nvmlEventSetFree");
    resolve(ops.register_events, "nvmlDeviceRegisterEvents");
    resolve(ops.event_set_wait, "nvmlEventSetWait_v2");
}

void resolve_use(void)
{
    // Where _v3 is missing (before R510) the older calls count the same way:
    // asked with no array, no record is read, so their layouts do not matter.
    resolve(ops.get_compute_processes, "nvmlDeviceGetComputeRunningProcesses_v3");
    if (ops.get_compute_processes == nullptr)
        resolve(ops.get_compute_processes, "nvmlDeviceGetComputeRunningProcesses_v2");
    if (ops.get_compute_processes == nullptr)
        resolve(ops.get_compute_processes, "nvmlDeviceGetComputeRunningProcesses");
    resolve(ops.get_power_usage, "nvmlDeviceGetPowerUsage");
    resolve(ops.get_enforced_power_limit, "nvmlDeviceGetEnforcedPowerLimit");
    resolve(ops.get_performance_state, "nvmlDeviceGetPerformanceState");
    // The new name's answer stands wherever it is exported; the old one is
    // deprecated since CUDA 13.0.
    resolve(ops.get_clocks_event_reasons, "nvmlDeviceGetCurrentClocksEventReasons");
    if (ops.get_clocks_event_reasons == nullptr)
        resolve(ops.get_clocks_event_reasons, "nvmlDeviceGetCurrentClocksThrottleReasons");
    resolve(ops.get_mig_mode, "nvmlDeviceGetMigMode");
}

} // namespace

// cppcheck-suppress unusedFunction ; called from bench/ and the fuzz target, outside src/
int init_gpuapi(void)
{
    return init_gpuapi_with(0);
}

int init_gpuapi_with(unsigned int groups)
{
    if (ready)
        return 0;
    // The soname alone: the system's ordinary loader search finds the driver's copy.
    library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return 1;
    resolve(ops.init, "nvmlInit_v2");
    resolve(ops.shutdown, "nvmlShutdown");
    resolve(ops.get_count, "nvmlDeviceGetCount_v2");
    resolve(ops.get_handle, "nvmlDeviceGetHandleByIndex_v2");
    resolve(ops.get_name, "nvmlDeviceGetName");
    resolve(ops.get_pci_info, "nvmlDeviceGetPciInfo_v2");
    resolve(ops.get_pci_info_v3, "nvmlDeviceGetPciInfo_v3");
    resolve(ops.get_fan_speed, "nvmlDeviceGetFanSpeed");
    resolve(ops.get_clock_info, "nvmlDeviceGetClockInfo");
    resolve(ops.get_memory_info, "nvmlDeviceGetMemoryInfo");
    resolve(ops.get_utilization, "nvmlDeviceGetUtilizationRates");
    resolve(ops.get_ecc_mode, "nvmlDeviceGetEccMode");
    resolve(ops.get_total_ecc_errors, "nvmlDeviceGetTotalEccErrors");
    resolve(ops.clear_ecc_error_counts, "nvmlDeviceClearEccErrorCounts");
    resolve(ops.get_temperature, "nvmlDeviceGetTemperature");
    resolve(ops.get_temperature_v, "nvmlDeviceGetTemperatureV");
    if ((groups & group_health) != 0)
        resolve_health();
    if ((groups & group_use) != 0)
        resolve_use();
    if (ops.init == nullptr || ops.init() != NVML_SUCCESS) {
        unload();
        return 1;
    }
    ready = true;
    return 0;
}

int make_xid_event_set(void)
{
    if (event_set_made)
        return 0;
    if (ops.event_set_create == nullptr || ops.register_events == nullptr ||
        ops.event_set_wait == nullptr)
        return 1;
    nvmlEventSet_t set = nullptr;
    if (call(ops.event_set_create, &set) != NVML_SUCCESS)
        return 1;
    // Made is the call's answer: a library may answer success and write no
    // handle, and take the null one as its set.
    event_set = set;
    event_set_made = true;
    return 0;
}

bool xid_event_set_made(void)
{
    return event_set_made;
}

nvmlEventSet_t xid_event_set(void)
{
    return event_set;
}

void free_xid_event_set(void)
{
    if (!event_set_made)
        return;
    call(ops.event_set_free, event_set);
    event_set = nullptr;
    event_set_made = false;
}

unsigned long long lost_answers(void)
{
    return lost_count;
}

int shutdown_gpuapi(void)
{
    if (!ready)
        return 1;
    free_xid_event_set();
    nvmlReturn_t result = call(ops.shutdown);
    unload();
    return result == NVML_SUCCESS ? 0 : 1;
}

namespace gpuapi {

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    return call(ops.get_count, count);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    return call(ops.get_handle, index, device);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    return call(ops.get_name, device, name, length);
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    return call(ops.get_pci_info, device, pci);
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    return call(ops.get_pci_info_v3, device, pci);
}

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    return call(ops.get_fan_speed, device, speed);
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int *clock)
{
    return call(ops.get_clock_info, device, type, clock);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    return call(ops.get_memory_info, device, memory);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t *utilization)
{
    return call(ops.get_utilization, device, utilization);
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                  nvmlEnableState_t *pending)
{
    return call(ops.get_ecc_mode, device, current, pending);
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                         nvmlEccCounterType_t counter_type,
                                         unsigned long long *count)
{
    return call(ops.get_total_ecc_errors, device, error_type, counter_type, count);
}

nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device, nvmlEccCounterType_t counter_type)
{
    return call(ops.clear_ecc_error_counts, device, counter_type);
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                      unsigned int *temperature)
{
    return call(ops.get_temperature, device, sensor, temperature);
}

nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device, nvmlTemperature_v1_t *temperature)
{
    return call(ops.get_temperature_v, device, temperature);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid, unsigned int length)
{
    return call(ops.get_uuid, device, uuid, length);
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char *serial, unsigned int length)
{
    return call(ops.get_serial, device, serial, length);
}

nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int *corr_rows,
                                       unsigned int *unc_rows, unsigned int *is_pending,
                                       unsigned int *failure_occurred)
{
    return call(ops.get_remapped_rows, device, corr_rows, unc_rows, is_pending, failure_occurred);
}

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                    nvmlEnableState_t *is_pending)
{
    return call(ops.get_retired_pages_pending, device, is_pending);
}

nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count, nvmlFieldValue_t *values)
{
    return call(ops.get_field_values, device, count, values);
}

nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long event_types,
                                      nvmlEventSet_t set)
{
    return call(ops.register_events, device, event_types, set);
}

nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t *data, unsigned int timeout_ms)
{
    return call(ops.event_set_wait, set, data, timeout_ms);
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int *count,
                                                     nvmlProcessInfo_t *infos)
{
    return call(ops.get_compute_processes, device, count, infos);
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int *milliwatts)
{
    return call(ops.get_power_usage, device, milliwatts);
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int *milliwatts)
{
    return call(ops.get_enforced_power_limit, device, milliwatts);
}

nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t *state)
{
    return call(ops.get_performance_state, device, state);
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                    unsigned long long *reasons)
{
    return call(ops.get_clocks_event_reasons, device, reasons);
}

nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int *current_mode,
                                  unsigned int *pending_mode)
{
    return call(ops.get_mig_mode, device, current_mode, pending_mode);
}

} // namespace gpuapi

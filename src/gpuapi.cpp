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
};

void *library; // dlopen handle, null while not loaded
bool ready;    // nvmlInit_v2 succeeded and nvmlShutdown has not run
nvml_operations ops;

template <typename F> void resolve(F &operation, const char *symbol)
{
    operation = reinterpret_cast<F>(dlsym(library, symbol));
}

void unload(void)
{
    ready = false;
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
    return operation(args...);
}

} // namespace

int init_gpuapi(void)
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
    if (ops.init == nullptr || ops.init() != NVML_SUCCESS) {
        unload();
        return 1;
    }
    ready = true;
    return 0;
}

int shutdown_gpuapi(void)
{
    if (!ready)
        return 1;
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

} // namespace gpuapi

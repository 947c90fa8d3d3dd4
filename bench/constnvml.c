/* constnvml: a libnvidia-ml.so.1 for the benchmarks that answers every query
 * from constants at once, so that what is measured is the caller's own cost.
 * Every GPU reads the same; ECC is on and the clear succeeds. The GPU count is
 * CONSTNVML_DEVICES at nvmlInit_v2 (4 without it), or what constnvml_set_devices
 * sets. */
#include <stdlib.h>
#include <string.h>

#include "nvml_abi.h"

#define MAX_DEVICES 4096

static char handles[MAX_DEVICES]; /* a handle is the address of one of these */
static unsigned int device_count = 4;

void constnvml_set_devices(unsigned int count)
{
    device_count = count < MAX_DEVICES ? count : MAX_DEVICES;
}

static int known(nvmlDevice_t device)
{
    const char *at = (const char *)device;
    return at >= handles && at < handles + device_count;
}

nvmlReturn_t nvmlInit_v2(void)
{
    const char *devices = getenv("CONSTNVML_DEVICES");
    if (devices != NULL)
        constnvml_set_devices((unsigned int)strtoul(devices, NULL, 10));
    return NVML_SUCCESS;
}
nvmlReturn_t nvmlShutdown(void)
{
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    *count = device_count;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    if (index >= device_count)
        return NVML_ERROR_INVALID_ARGUMENT;
    *device = (nvmlDevice_t)&handles[index];
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    static const char text[] = "NVIDIA A100-SXM4-80GB";
    if (!known(device))
        return NVML_ERROR_INVALID_ARGUMENT;
    if (length < sizeof text)
        return NVML_ERROR_INSUFFICIENT_SIZE;
    memcpy(name, text, sizeof text);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    static const nvmlPciInfo_t record = {"0000:3B:00.0",    0, 0x3b, 0, 0x20b210de, 0x147f10de,
                                         "00000000:3B:00.0"};
    if (!known(device))
        return NVML_ERROR_INVALID_ARGUMENT;
    *pci = record;
    return NVML_SUCCESS;
}

/* The plain readings: one value each. */
#define READING(out, value)                                                                        \
    do {                                                                                           \
        if (!known(device))                                                                        \
            return NVML_ERROR_INVALID_ARGUMENT;                                                    \
        *(out) = (value);                                                                          \
        return NVML_SUCCESS;                                                                       \
    } while (0)

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    READING(speed, 41);
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int *clock)
{
    (void)type;
    READING(clock, 1410);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    const nvmlMemory_t record = {85899345920ULL, 85000000000ULL, 899345920ULL};
    READING(memory, record);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t *utilization)
{
    const nvmlUtilization_t record = {93, 41};
    READING(utilization, record);
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                  nvmlEnableState_t *pending)
{
    *pending = NVML_FEATURE_ENABLED;
    READING(current, NVML_FEATURE_ENABLED);
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                         nvmlEccCounterType_t counter_type,
                                         unsigned long long *count)
{
    (void)counter_type;
    READING(count, error_type == NVML_MEMORY_ERROR_TYPE_CORRECTED ? 12ULL : 1ULL);
}

nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device, nvmlEccCounterType_t counter_type)
{
    (void)counter_type;
    return known(device) ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                      unsigned int *temperature)
{
    (void)sensor;
    READING(temperature, 61);
}

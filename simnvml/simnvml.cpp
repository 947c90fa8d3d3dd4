// simnvml: a simulated NVIDIA management library for the agent's tests and demo.
//
// Built as libnvidia-ml.so.1 and found through LD_LIBRARY_PATH, it exports the
// operations the agent uses with the real library's ABI, writes whole
// records as the real one does, and answers from a scenario file (see README.md),
// which scenario.cpp reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scenario.h"

using namespace simnvml;

namespace {

bool initialized;
scenario current;
// The cumulative counts at each device's last volatile clear: the library's own
// state, kept across scenario re-reads as a driver keeps it across queries.
unsigned long long cleared_at[max_devices][2];
// The calls made naming each device so far, for lost_from_call; kept like cleared_at.
unsigned long long device_calls[max_devices];
FILE *call_log;

void log_call(operation op, int index, const char *arguments, nvmlReturn_t result)
{
    if (call_log == nullptr) {
        const char *path = getenv("SIMNVML_LOG");
        if (path == nullptr || *path == '\0')
            return;
        call_log = fopen(path, "a");
        if (call_log == nullptr)
            return;
    }
    fputs(operation_names[op], call_log);
    if (index >= 0)
        fprintf(call_log, " gpu=%d", index);
    fprintf(call_log, "%s rc=%d\n", arguments, static_cast<int>(result));
    fflush(call_log); // a test reads the log while the agent still runs
}

// ---- the checks every device operation makes first ----------------------

int index_of(nvmlDevice_t device)
{
    const sim_device *d = reinterpret_cast<const sim_device *>(device);
    if (d < current.devices || d >= current.devices + current.count)
        return -1;
    return static_cast<int>(d - current.devices);
}

// A device that has fallen off the bus answers 15 to everything from its
// lost_from_call-th call on, whatever else the scenario says.
bool lost(unsigned int index)
{
    unsigned long long calls = ++device_calls[index];
    unsigned long long from = current.devices[index].lost_from_call;
    return from != 0 && calls >= from;
}

// Returns NVML_SUCCESS when the operation may go on for the device at *index.
nvmlReturn_t enter(operation op, nvmlDevice_t device, bool outputs_given, int *index)
{
    *index = index_of(device);
    if (!initialized)
        return NVML_ERROR_UNINITIALIZED;
    if (*index < 0 || !outputs_given)
        return NVML_ERROR_INVALID_ARGUMENT;
    if (lost(static_cast<unsigned int>(*index)))
        return NVML_ERROR_GPU_IS_LOST;
    int forced = current.devices[*index].forced[op];
    return forced != 0 ? static_cast<nvmlReturn_t>(forced) : NVML_SUCCESS;
}

nvmlReturn_t done(operation op, int index, nvmlReturn_t result, const char *arguments = "")
{
    log_call(op, index, arguments, result);
    return result;
}

template <typename T> nvmlReturn_t reading(const std::optional<T> &value, T *out)
{
    if (!value)
        return NVML_ERROR_NOT_SUPPORTED;
    *out = *value;
    return NVML_SUCCESS;
}

// An operation that only hands out one of the device's readings.
template <typename T> nvmlReturn_t plain_reading(operation op, nvmlDevice_t device, T *out,
                                                 std::optional<T> sim_device::*field)
{
    int index;
    nvmlReturn_t result = enter(op, device, out != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = reading(current.devices[index].*field, out);
    return done(op, index, result);
}

// The agent must not keep a library it could not start: say when it goes.
__attribute__((destructor)) void log_unload(void)
{
    if (call_log == nullptr)
        return;
    fputs("simnvml unloaded\n", call_log);
    fclose(call_log);
    call_log = nullptr;
}

} // namespace

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

SIM_EXPORT nvmlReturn_t nvmlInit_v2(void)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!load_scenario(current))
        result = NVML_ERROR_UNKNOWN;
    else if (current.forced[op_init] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_init]);
    else
        initialized = true;
    return done(op_init, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlShutdown(void)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (current.forced[op_shutdown] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_shutdown]);
    else
        initialized = false;
    return done(op_shutdown, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (count == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (!load_scenario(current)) // re-read, so a test can change the GPUs between reports
        result = NVML_ERROR_UNKNOWN;
    else if (current.forced[op_count] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_count]);
    else
        *count = current.count;
    return done(op_count, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (index >= current.count || device == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (lost(index))
        result = NVML_ERROR_GPU_IS_LOST;
    else if (current.devices[index].forced[op_handle] != 0)
        result = static_cast<nvmlReturn_t>(current.devices[index].forced[op_handle]);
    else
        *device = reinterpret_cast<nvmlDevice_t>(&current.devices[index]);
    return done(op_handle, index < max_devices ? static_cast<int>(index) : -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    int index;
    nvmlReturn_t result = enter(op_name, device, name != nullptr, &index);
    if (result == NVML_SUCCESS) {
        const std::optional<std::string> &text = current.devices[index].name;
        if (!text) {
            result = NVML_ERROR_NOT_SUPPORTED;
        } else if (current.devices[index].unterminated_name) { // a faulty library
            memset(name, '~', length);
            memcpy(name, text->c_str(), text->size() < length ? text->size() : length);
        } else if (text->size() + 1 > length) {
            result = NVML_ERROR_INSUFFICIENT_SIZE;
        } else {
            memcpy(name, text->c_str(), text->size() + 1);
        }
    }
    return done(op_name, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    int index;
    nvmlReturn_t result = enter(op_pci_info, device, pci != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = reading(current.devices[index].pci, pci);
    // _v2 may fill the older record, whose reserved words lie where busId is:
    // poison without a NUL, so that a caller that reads busId fails its tests.
    if (result == NVML_SUCCESS)
        memset(pci->busId, '#', sizeof pci->busId);
    if (result == NVML_SUCCESS && current.devices[index].unterminated_busid) { // a faulty library
        size_t length = strlen(pci->busIdLegacy);
        memset(pci->busIdLegacy + length, '~', sizeof pci->busIdLegacy - length);
    }
    return done(op_pci_info, index, result);
}

// _v3 fills the whole record: busId in its eight-digit domain form too.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    int index;
    nvmlReturn_t result = enter(op_pci_info_v3, device, pci != nullptr, &index);
    const sim_device &d = current.devices[index < 0 ? 0 : index];
    if (result == NVML_SUCCESS)
        result = reading(d.pci, pci);
    if (result == NVML_SUCCESS) {
        snprintf(pci->busId, sizeof pci->busId, "%08X:%02X:%02X.0", pci->domain, pci->bus,
                 pci->device);
        if (d.blank_busid_legacy)
            memset(pci->busIdLegacy, 0, sizeof pci->busIdLegacy);
    }
    return done(op_pci_info_v3, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    return plain_reading(op_fan_speed, device, speed, &sim_device::fan_speed);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                               unsigned int *clock)
{
    int index;
    nvmlReturn_t result = enter(op_clock_info, device, clock != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = type == NVML_CLOCK_GRAPHICS
                     ? reading(current.devices[index].clock, clock)
                     : NVML_ERROR_NOT_SUPPORTED; // only graphics is simulated
    char arguments[32];
    snprintf(arguments, sizeof arguments, " type=%d", static_cast<int>(type));
    return done(op_clock_info, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    return plain_reading(op_memory_info, device, memory, &sim_device::memory);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                      nvmlUtilization_t *utilization)
{
    return plain_reading(op_utilization, device, utilization, &sim_device::utilization);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current_mode,
                                             nvmlEnableState_t *pending_mode)
{
    int index;
    nvmlReturn_t result =
        enter(op_ecc_mode, device, current_mode != nullptr && pending_mode != nullptr, &index);
    if (result == NVML_SUCCESS) {
        result = reading(current.devices[index].ecc_current, current_mode);
        if (result == NVML_SUCCESS)
            *pending_mode = current.devices[index].ecc_pending;
    }
    return done(op_ecc_mode, index, result);
}

// ECC counts exist only while ECC is on.
static bool ecc_on(int index)
{
    return current.devices[index].ecc_current == NVML_FEATURE_ENABLED;
}

static bool valid_ecc_arguments(int error_type, int counter_type)
{
    return (error_type == 0 || error_type == 1) && (counter_type == 0 || counter_type == 1);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device,
                                                    nvmlMemoryErrorType_t error_type,
                                                    nvmlEccCounterType_t counter_type,
                                                    unsigned long long *count)
{
    int index;
    nvmlReturn_t result = enter(op_total_ecc_errors, device, count != nullptr, &index);
    if (result == NVML_SUCCESS && !valid_ecc_arguments(error_type, counter_type))
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && current.devices[index].forced_total_by_type[error_type] != 0)
        result = static_cast<nvmlReturn_t>(current.devices[index].forced_total_by_type[error_type]);
    else if (result == NVML_SUCCESS && !ecc_on(index))
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS) {
        unsigned long long total = current.devices[index].ecc_errors[error_type];
        unsigned long long base =
            counter_type == NVML_VOLATILE_ECC ? cleared_at[index][error_type] : 0;
        *count =
            total > base ? total - base : 0; // a scenario may lower the count below the last clear
    }
    char arguments[48];
    snprintf(arguments, sizeof arguments, " type=%d counter=%d", static_cast<int>(error_type),
             static_cast<int>(counter_type));
    return done(op_total_ecc_errors, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device,
                                                      nvmlEccCounterType_t counter_type)
{
    int index;
    nvmlReturn_t result = enter(op_clear_ecc_error_counts, device, true, &index);
    if (result == NVML_SUCCESS && !valid_ecc_arguments(0, counter_type))
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && !ecc_on(index))
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS && counter_type == NVML_VOLATILE_ECC) {
        cleared_at[index][0] = current.devices[index].ecc_errors[0];
        cleared_at[index][1] = current.devices[index].ecc_errors[1];
    } // clearing the aggregate counts is accepted and has no effect here
    char arguments[32];
    snprintf(arguments, sizeof arguments, " counter=%d", static_cast<int>(counter_type));
    return done(op_clear_ecc_error_counts, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device,
                                                 nvmlTemperatureSensors_t sensor,
                                                 unsigned int *temperature)
{
    int index;
    nvmlReturn_t result = enter(op_temperature, device, temperature != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = sensor == NVML_TEMPERATURE_GPU
                     ? reading(current.devices[index].temperature, temperature)
                     : NVML_ERROR_INVALID_ARGUMENT;
    char arguments[32];
    snprintf(arguments, sizeof arguments, " sensor=%d", static_cast<int>(sensor));
    return done(op_temperature, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device,
                                                  nvmlTemperature_v1_t *temperature)
{
    int index;
    nvmlReturn_t result = enter(op_temperature_v, device, temperature != nullptr, &index);
    if (result == NVML_SUCCESS && temperature->version != nvmlTemperature_v1)
        result = NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    else if (result == NVML_SUCCESS && temperature->sensorType != NVML_TEMPERATURE_GPU)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS) {
        const sim_device &d = current.devices[index];
        if (d.temperature_v)
            temperature->temperature = *d.temperature_v;
        else if (d.temperature)
            temperature->temperature = static_cast<int>(*d.temperature);
        else
            result = NVML_ERROR_NOT_SUPPORTED;
    }
    char arguments[48];
    snprintf(arguments, sizeof arguments, " version=0x%X sensor=%d",
             temperature != nullptr ? temperature->version : 0,
             temperature != nullptr ? static_cast<int>(temperature->sensorType) : -1);
    return done(op_temperature_v, index, result, arguments);
}

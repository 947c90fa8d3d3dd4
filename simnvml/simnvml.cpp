// simnvml: a simulated NVIDIA management library for the agent's tests and demo.
//
// Built as libnvidia-ml.so.1 and found through LD_LIBRARY_PATH, it exports the
// operations the agent uses with the real library's ABI, writes whole
// records as the real one does, and answers from a scenario file (see README.md),
// which scenario.cpp reads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
// Events: which devices are registered to the one set, and how many of each
// device's queued events (and of the stray ones) have been handed out; kept
// across re-reads like cleared_at.
int event_set_storage;
const nvmlEventSet_t event_set = reinterpret_cast<nvmlEventSet_t>(&event_set_storage);
bool event_set_made;
bool registered[max_devices];
size_t events_delivered[max_devices];
size_t stray_delivered;
// The handle a stray event names: no device's.
nvml_device_record *const stray_handle = reinterpret_cast<nvml_device_record *>(&event_set_storage);

// The set as the library knows it: under "blank eventset" the create writes no
// handle, and the library takes the null one for its set, as DCGM's injection
// library does.
nvmlEventSet_t known_set(void)
{
    return current.blank_event_set ? nullptr : event_set;
}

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

// The device the last enter() found (a GPU, or one of its MIG devices; the
// first GPU when none), and the slot of a MIG device (-1 for a GPU), which the
// call log names.
sim_device *entered = current.devices;
int entered_slot = -1;

// Whether p points at one of the n records from first on.
bool within(const sim_device *p, const sim_device *first, size_t n)
{
    auto at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(first);
    return at >= from && at < from + n * sizeof *first && (at - from) % sizeof *first == 0;
}

// The index of the GPU a handle names, itself or as the parent of a MIG device
// present in its slot, with entered and entered_slot set; -1 for no handle of ours.
int index_of(nvmlDevice_t device)
{
    const sim_device *d = reinterpret_cast<const sim_device *>(device);
    entered = current.devices;
    entered_slot = -1;
    if (within(d, current.devices, current.count)) {
        entered = const_cast<sim_device *>(d);
        return static_cast<int>(d - current.devices);
    }
    for (unsigned int i = 0; i < current.count; i++) {
        std::vector<sim_device> &migs = current.devices[i].migs;
        if (!migs.empty() && within(d, migs.data(), migs.size()) && d->present) {
            entered = const_cast<sim_device *>(d);
            entered_slot = static_cast<int>(d - migs.data());
            return static_cast<int>(i);
        }
    }
    return -1;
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
    int forced = entered->forced[op];
    if (forced != 0)
        return static_cast<nvmlReturn_t>(forced);
    // A MIG-enabled GPU, as real drivers answer a non-root caller: no
    // utilisation through the parent, and its aggregate memory needs
    // privileges. Its remapped rows are not supported "if MIG is enabled".
    if (entered_slot < 0 && entered->mig_current == NVML_DEVICE_MIG_ENABLE) {
        if (op == op_utilization || op == op_remapped_rows)
            return NVML_ERROR_NOT_SUPPORTED;
        if (op == op_memory_info)
            return NVML_ERROR_NO_PERMISSION;
    }
    return NVML_SUCCESS;
}

nvmlReturn_t done(operation op, int index, nvmlReturn_t result, const char *arguments = "")
{
    char where[48] = "";
    if (index >= 0 && entered_slot >= 0) // a MIG device: its slot before the arguments
        snprintf(where, sizeof where, " mig=%d", entered_slot);
    std::string all = std::string(where) + arguments;
    entered_slot = -1;
    log_call(op, index, all.c_str(), result);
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
        result = reading(entered->*field, out);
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
        const std::optional<std::string> &text = entered->name;
        if (!text) {
            result = NVML_ERROR_NOT_SUPPORTED;
        } else if (entered->unterminated_name) { // a faulty library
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
        result = reading(entered->pci, pci);
    // _v2 may fill the older record, whose reserved words lie where busId is:
    // poison without a NUL, so that a caller that reads busId fails its tests.
    if (result == NVML_SUCCESS)
        memset(pci->busId, '#', sizeof pci->busId);
    if (result == NVML_SUCCESS && entered->unterminated_busid) { // a faulty library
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
    const sim_device &d = *entered;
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
                     ? reading(entered->clock, clock)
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
        result = sensor == NVML_TEMPERATURE_GPU ? reading(entered->temperature, temperature)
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
        const sim_device &d = *entered;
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

// ---- --health ---------------------------------------------------------------

// A text that must fit the caller's length with its NUL.
static nvmlReturn_t text_reading(operation op, nvmlDevice_t device, char *out, unsigned int length,
                                 std::optional<std::string> sim_device::*field)
{
    int index;
    nvmlReturn_t result = enter(op, device, out != nullptr, &index);
    if (result == NVML_SUCCESS) {
        const std::optional<std::string> &text = entered->*field;
        if (!text)
            result = NVML_ERROR_NOT_SUPPORTED;
        else if (text->size() + 1 > length)
            result = NVML_ERROR_INSUFFICIENT_SIZE;
        else
            memcpy(out, text->c_str(), text->size() + 1);
    }
    return done(op, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid, unsigned int length)
{
    return text_reading(op_uuid, device, uuid, length, &sim_device::uuid);
}

// Datacenter boards only: elsewhere NOT_SUPPORTED, as an unset serial gives.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char *serial, unsigned int length)
{
    return text_reading(op_serial, device, serial, length, &sim_device::serial);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int *corrected,
                                                  unsigned int *uncorrected, unsigned int *pending,
                                                  unsigned int *failure)
{
    int index;
    nvmlReturn_t result = enter(op_remapped_rows, device,
                                corrected != nullptr && uncorrected != nullptr &&
                                    pending != nullptr && failure != nullptr,
                                &index);
    if (result == NVML_SUCCESS) {
        const std::optional<remapped_rows> &rows = entered->remapped;
        if (!rows) {
            result = NVML_ERROR_NOT_SUPPORTED; // before Ampere
        } else {
            *corrected = rows->corrected;
            *uncorrected = rows->uncorrected;
            *pending = rows->pending;
            *failure = rows->failure;
        }
    }
    return done(op_remapped_rows, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                               nvmlEnableState_t *pending)
{
    return plain_reading(op_retired_pages_pending, device, pending,
                         &sim_device::retired_pages_pending);
}

// Only the recovery action and the NVLink count are simulated; any other field
// answers 3 in its own result, as a field the GPU lacks does.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count,
                                                 nvmlFieldValue_t *values)
{
    int index;
    nvmlReturn_t result = enter(op_field_values, device, values != nullptr && count > 0, &index);
    char arguments[48] = "";
    for (int i = 0; result == NVML_SUCCESS && i < count; i++) {
        nvmlFieldValue_t &field = values[i];
        const std::optional<field_answer> &action = entered->recovery_action;
        field.timestamp = 1796032800000000LL;
        field.latencyUsec = 0;
        const std::optional<field_answer> &links = entered->nvlink_count;
        if (field.fieldId == NVML_FI_DEV_GET_GPU_RECOVERY_ACTION && action) {
            field.valueType = action->type;
            field.nvmlReturn = action->result;
            field.value = action->value;
        } else if (field.fieldId == NVML_FI_DEV_NVLINK_LINK_COUNT && links) {
            field.valueType = links->type;
            field.nvmlReturn = links->result;
            field.value = links->value;
        } else {
            field.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
            field.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
            field.value.ullVal = 0;
        }
        if (i == 0)
            snprintf(arguments, sizeof arguments, " count=%d field=%u scope=%u", count,
                     field.fieldId, field.scopeId);
    }
    return done(op_field_values, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t *set)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (set == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (current.forced[op_event_set_create] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_event_set_create]);
    else if (event_set_made) // the one set the agent needs; a second is a fault of the agent's
        result = NVML_ERROR_UNKNOWN;
    else {
        event_set_made = true;
        if (!current.blank_event_set)
            *set = event_set;
    }
    return done(op_event_set_create, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (set != known_set() || !event_set_made)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (current.forced[op_event_set_free] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_event_set_free]);
    else {
        event_set_made = false;
        memset(registered, 0, sizeof registered);
    }
    return done(op_event_set_free, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long types,
                                                 nvmlEventSet_t set)
{
    int index;
    nvmlReturn_t result = enter(op_register_events, device, true, &index);
    if (result == NVML_SUCCESS && (set != known_set() || !event_set_made))
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && types != nvmlEventTypeXidCriticalError)
        result = NVML_ERROR_NOT_SUPPORTED; // only Xid events are simulated
    else if (result == NVML_SUCCESS) {
        // Events exist for a registered device only: those queued before are not its.
        registered[index] = true;
        events_delivered[index] = current.devices[index].events.size();
    }
    char arguments[32];
    snprintf(arguments, sizeof arguments, " types=0x%llx", types);
    return done(op_register_events, index, result, arguments);
}

// Hands out the next event of a registered device (in index order), then the
// stray ones; when none waits, a forced result, or 10 after waiting timeout_ms.
// A timeout of 0 blocks for good: some drivers take it for "wait for ever".
SIM_EXPORT nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t *data,
                                            unsigned int timeout_ms)
{
    nvmlReturn_t result = NVML_SUCCESS;
    int index = -1;
    char arguments[32];
    snprintf(arguments, sizeof arguments, " timeout=%u", timeout_ms);
    if (!initialized) {
        result = NVML_ERROR_UNINITIALIZED;
    } else if (set != known_set() || !event_set_made || data == nullptr) {
        result = NVML_ERROR_INVALID_ARGUMENT;
    } else if (timeout_ms == 0) {
        log_call(op_event_set_wait, -1, " timeout=0 blocks for good", NVML_SUCCESS);
        for (;;)
            pause();
    } else if (current.endless_events && current.count > 0 && registered[0]) {
        *data = nvmlEventData_t{reinterpret_cast<nvmlDevice_t>(&current.devices[0]),
                                nvmlEventTypeXidCriticalError, 31, 0xFFFFFFFF, 0xFFFFFFFF};
        index = 0;
    } else if (current.endless_blank_events) {
        // success, and nothing written
    } else {
        result = NVML_ERROR_TIMEOUT;
        for (unsigned int i = 0; i < current.count && result == NVML_ERROR_TIMEOUT; i++) {
            const std::vector<sim_event> &events = current.devices[i].events;
            if (!registered[i] || events_delivered[i] >= events.size())
                continue;
            const sim_event &event = events[events_delivered[i]++];
            *data = nvmlEventData_t{reinterpret_cast<nvmlDevice_t>(&current.devices[i]), event.type,
                                    event.data, event.gi, event.ci};
            index = static_cast<int>(i);
            result = NVML_SUCCESS;
        }
        if (result == NVML_ERROR_TIMEOUT && stray_delivered < current.stray_events.size()) {
            const sim_event &event = current.stray_events[stray_delivered++];
            *data = nvmlEventData_t{stray_handle, event.type, event.data, 0xFFFFFFFF, 0xFFFFFFFF};
            result = NVML_SUCCESS;
        }
        if (result == NVML_ERROR_TIMEOUT && current.forced[op_event_set_wait] != 0) {
            result = static_cast<nvmlReturn_t>(current.forced[op_event_set_wait]);
        } else if (result == NVML_ERROR_TIMEOUT) {
            timespec wait = {static_cast<time_t>(timeout_ms / 1000),
                             static_cast<long>(timeout_ms % 1000) * 1000000L};
            nanosleep(&wait, nullptr);
        }
    }
    return done(op_event_set_wait, index, result, arguments);
}

// ---- --use ------------------------------------------------------------------

// The count alone: asked with no array, it answers how many records it needs.
// The records themselves, whose layout differs between drivers, are not simulated.
static nvmlReturn_t process_count(operation op, nvmlDevice_t device, unsigned int *count,
                                  nvmlProcessInfo_t *infos)
{
    int index;
    nvmlReturn_t result = enter(op, device, count != nullptr, &index);
    char arguments[48] = "";
    if (count != nullptr)
        snprintf(arguments, sizeof arguments, " count=%u infos=%s", *count,
                 infos == nullptr ? "null" : "given");
    if (result == NVML_SUCCESS) {
        const std::optional<unsigned int> &running = entered->processes;
        if (!running)
            result = NVML_ERROR_NOT_SUPPORTED;
        else if (infos != nullptr)
            result = NVML_ERROR_INVALID_ARGUMENT;
        else if (*running > *count)
            result = NVML_ERROR_INSUFFICIENT_SIZE;
        *count = running ? *running : *count;
    }
    return done(op, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device,
                                                                unsigned int *count,
                                                                nvmlProcessInfo_t *infos)
{
    return process_count(op_compute_processes, device, count, infos);
}

// The same call of older drivers, with other record layouts.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device,
                                                                unsigned int *count,
                                                                nvmlProcessInfo_t *infos)
{
    return process_count(op_compute_processes_v2, device, count, infos);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses(nvmlDevice_t device,
                                                             unsigned int *count,
                                                             nvmlProcessInfo_t *infos)
{
    return process_count(op_compute_processes_v1, device, count, infos);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int *milliwatts)
{
    return plain_reading(op_power_usage, device, milliwatts, &sim_device::power_draw);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device,
                                                        unsigned int *milliwatts)
{
    return plain_reading(op_enforced_power_limit, device, milliwatts, &sim_device::power_limit);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t *state)
{
    return plain_reading(op_performance_state, device, state, &sim_device::pstate);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                               unsigned long long *reasons)
{
    return plain_reading(op_clocks_event_reasons, device, reasons, &sim_device::clock_events);
}

// The older name of the same call, deprecated since CUDA 13.0.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                                                  unsigned long long *reasons)
{
    return plain_reading(op_clocks_throttle_reasons, device, reasons, &sim_device::clock_events);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int *current_mode,
                                             unsigned int *pending_mode)
{
    int index;
    nvmlReturn_t result =
        enter(op_mig_mode, device, current_mode != nullptr && pending_mode != nullptr, &index);
    if (result == NVML_SUCCESS) {
        result = reading(entered->mig_current, current_mode);
        if (result == NVML_SUCCESS)
            *pending_mode = entered->mig_pending;
    }
    return done(op_mig_mode, index, result);
}

// ---- --mig ------------------------------------------------------------------

// The slots a MIG-enabled GPU has; 0 where MIG is not supported or not enabled.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int *count)
{
    int index;
    nvmlReturn_t result = enter(op_max_mig_device_count, device, count != nullptr, &index);
    if (result == NVML_SUCCESS && entered_slot >= 0)
        result = NVML_ERROR_INVALID_ARGUMENT; // asked of a GPU, not of a MIG device
    else if (result == NVML_SUCCESS) {
        const sim_device &d = *entered;
        bool enabled = d.mig_current == NVML_DEVICE_MIG_ENABLE;
        *count = !enabled      ? 0
                 : d.mig_slots ? *d.mig_slots
                               : static_cast<unsigned int>(d.migs.size());
    }
    return done(op_max_mig_device_count, index, result);
}

// A slot with no MIG device answers NOT_FOUND; a fail line in a slot's
// section makes its handle query answer that.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device, unsigned int slot,
                                                            nvmlDevice_t *mig)
{
    int index;
    nvmlReturn_t result = enter(op_mig_device_handle, device, mig != nullptr, &index);
    if (result == NVML_SUCCESS && entered_slot >= 0)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS) {
        sim_device &d = *entered;
        unsigned int slots = d.mig_slots ? *d.mig_slots : static_cast<unsigned int>(d.migs.size());
        if (d.mig_current != NVML_DEVICE_MIG_ENABLE || slot >= slots)
            result = NVML_ERROR_INVALID_ARGUMENT;
        else if (slot >= d.migs.size() || !d.migs[slot].present)
            result = NVML_ERROR_NOT_FOUND;
        else if (d.migs[slot].forced[op_mig_device_handle] != 0)
            result = static_cast<nvmlReturn_t>(d.migs[slot].forced[op_mig_device_handle]);
        else
            *mig = reinterpret_cast<nvmlDevice_t>(&d.migs[slot]);
    }
    char arguments[32];
    snprintf(arguments, sizeof arguments, " slot=%u", slot);
    return done(op_mig_device_handle, index, result, arguments);
}

// The ids and attributes exist for MIG devices only.
template <typename T> nvmlReturn_t mig_reading(operation op, nvmlDevice_t device, T *out,
                                               std::optional<T> sim_device::*field)
{
    int index;
    nvmlReturn_t result = enter(op, device, out != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = entered_slot < 0 ? NVML_ERROR_INVALID_ARGUMENT : reading(entered->*field, out);
    return done(op, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetGpuInstanceId(nvmlDevice_t device, unsigned int *id)
{
    return mig_reading(op_gpu_instance_id, device, id, &sim_device::gi);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int *id)
{
    return mig_reading(op_compute_instance_id, device, id, &sim_device::ci);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetAttributes_v2(nvmlDevice_t device,
                                                   nvmlDeviceAttributes_t *attributes)
{
    return mig_reading(op_attributes, device, attributes, &sim_device::attributes);
}

// ---- --links ----------------------------------------------------------------

template <int which> nvmlReturn_t pcie_reading(operation op, nvmlDevice_t device, unsigned int *out)
{
    int index;
    nvmlReturn_t result = enter(op, device, out != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = reading(entered->pcie[which], out);
    return done(op, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    return pcie_reading<0>(op_pcie_gen, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    return pcie_reading<1>(op_pcie_width, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    return pcie_reading<2>(op_pcie_max_gen, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    return pcie_reading<3>(op_pcie_max_width, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int *out)
{
    return pcie_reading<4>(op_pcie_replays, device, out);
}

// How many links a count field gives, read by its type, at most 256.
static unsigned int links_of(const field_answer &count)
{
    unsigned long long links = 0;
    switch (count.type) {
    case NVML_VALUE_TYPE_UNSIGNED_INT:
        links = count.value.uiVal;
        break;
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
        links = count.value.ullVal;
        break;
    case NVML_VALUE_TYPE_UNSIGNED_SHORT:
        links = count.value.usVal;
        break;
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
        links = count.value.sllVal < 0 ? 0 : static_cast<unsigned long long>(count.value.sllVal);
        break;
    case NVML_VALUE_TYPE_SIGNED_INT:
        links = count.value.siVal < 0 ? 0 : static_cast<unsigned long long>(count.value.siVal);
        break;
    default:
        break;
    }
    return links > 256 ? 256 : static_cast<unsigned int>(links);
}

// A link the GPU lacks (at or past the count field's value) answers 2.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                                 nvmlEnableState_t *active)
{
    int index;
    nvmlReturn_t result = enter(op_nvlink_state, device, active != nullptr, &index);
    if (result == NVML_SUCCESS) {
        const std::optional<field_answer> &count = entered->nvlink_count;
        if (!count)
            result = NVML_ERROR_NOT_SUPPORTED;
        else if (link >= links_of(*count))
            result = NVML_ERROR_INVALID_ARGUMENT;
        else if (entered->nvlink_answers[link] > 0) { // a failure that writes "active" all the same
            *active = NVML_FEATURE_ENABLED;
            result = static_cast<nvmlReturn_t>(entered->nvlink_answers[link]);
        } else
            *active =
                entered->nvlink_answers[link] < 0 ? NVML_FEATURE_DISABLED : NVML_FEATURE_ENABLED;
    }
    char arguments[32];
    snprintf(arguments, sizeof arguments, " link=%u", link);
    return done(op_nvlink_state, index, result, arguments);
}

// The versioned record, as far as the library knows it: a version it does not
// know (a v3 request to a v2 library among them) answers 25; v2 fills its 36
// bytes, leaving the rest as the caller had it.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetGpuFabricInfoV(nvmlDevice_t device, nvmlGpuFabricInfoV_t *info)
{
    int index;
    nvmlReturn_t result = enter(op_fabric_info_v, device, info != nullptr, &index);
    const unsigned int version = info != nullptr ? info->version : 0;
    if (result == NVML_SUCCESS) {
        const sim_device &d = *entered;
        unsigned int asked = version == nvmlGpuFabricInfo_v3   ? 3
                             : version == nvmlGpuFabricInfo_v2 ? 2
                                                               : 0;
        if (asked == 0 || asked > d.fabric_version)
            result = NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
        else if (!d.fabric)
            result = NVML_ERROR_NOT_SUPPORTED;
        else {
            memcpy(info->clusterUuid, d.fabric_cluster, sizeof info->clusterUuid);
            info->status = static_cast<nvmlReturn_t>(d.fabric->status);
            info->cliqueId = d.fabric->clique;
            info->state = d.fabric->state;
            info->healthMask = d.fabric_mask;
            if (asked == 3)
                info->healthSummary = d.fabric->summary;
        }
    }
    char arguments[32];
    snprintf(arguments, sizeof arguments, " version=0x%X", version);
    return done(op_fabric_info_v, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetGpuFabricInfo(nvmlDevice_t device, nvmlGpuFabricInfo_t *info)
{
    int index;
    nvmlReturn_t result = enter(op_fabric_info, device, info != nullptr, &index);
    if (result == NVML_SUCCESS) {
        const sim_device &d = *entered;
        if (!d.fabric) {
            result = NVML_ERROR_NOT_SUPPORTED;
        } else {
            memcpy(info->clusterUuid, d.fabric_cluster, sizeof info->clusterUuid);
            info->status = static_cast<nvmlReturn_t>(d.fabric->status);
            info->cliqueId = d.fabric->clique;
            info->state = d.fabric->state;
        }
    }
    return done(op_fabric_info, index, result);
}

// The versioned record, as far as the library knows it: v1 or v2, the same
// bytes; a version it does not know answers 25. Before Blackwell: 3.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetPlatformInfo(nvmlDevice_t device, nvmlPlatformInfo_t *info)
{
    int index;
    nvmlReturn_t result = enter(op_platform_info, device, info != nullptr, &index);
    const unsigned int version = info != nullptr ? info->version : 0;
    if (result == NVML_SUCCESS) {
        const sim_device &d = *entered;
        unsigned int asked = version == nvmlPlatformInfo_v2   ? 2
                             : version == nvmlPlatformInfo_v1 ? 1
                                                              : 0;
        if (asked == 0 || asked > d.platform_version) {
            result = NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
        } else if (!d.platform) {
            result = NVML_ERROR_NOT_SUPPORTED;
        } else {
            for (size_t i = 0; i < sizeof info->ibGuid; i++)
                info->ibGuid[i] = static_cast<unsigned char>(0xA0 + i);
            memcpy(info->chassisSerialNumber, d.platform_serial, sizeof d.platform_serial);
            const std::vector<unsigned char> &p = *d.platform;
            info->slotNumber = p[0];
            info->trayIndex = p[1];
            info->hostId = p[2];
            info->peerType = p[3];
            info->moduleId = p[4];
        }
    }
    char arguments[32];
    snprintf(arguments, sizeof arguments, " version=0x%X", version);
    return done(op_platform_info, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device,
                                                            unsigned long long *millijoules)
{
    return plain_reading(op_energy, device, millijoules, &sim_device::energy);
}

// simnvml: a simulated NVIDIA management library for the agent's tests and demo.
//
// Built as libnvidia-ml.so.1 and found through LD_LIBRARY_PATH, it exports the
// operations the agent uses with the real library's ABI, writes whole
// records as the real one does, and answers from a scenario file (see README.md),
// which scenario.cpp reads.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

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

// The library's clock: CLOCK_MONOTONIC in microseconds, which tests move
// (with the agent's) through libfaketime; and its reading at the first
// nvmlInit_v2, when "the driver loaded", from which counters grow.
long long clock_us(void)
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
long long loaded_us = -1;

long long since_load_ms(void)
{
    long long elapsed = clock_us() - loaded_us;
    return elapsed > 0 ? elapsed / 1000 : 0;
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

// ---- calls from many threads ---------------------------------------------

// NVML is safe to call from many threads: every call here holds this lock for
// its whole answer, but not while it waits out the scenario's latency or a
// hang, so that one GPU's stuck call holds up no other GPU's.
std::recursive_mutex library_lock;

// The real CLOCK_MONOTONIC, past the tests' fake clock (which moves the
// library's readings, never how long a call takes).
long long real_now_us(void)
{
    timespec now = {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void real_sleep_us(long long us)
{
    timespec wait = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &wait, &wait) != 0 && errno == EINTR) {
    }
}

// While the file SIMNVML_RELEASE names exists, no call hangs.
bool hangs_released(void)
{
    const char *path = getenv("SIMNVML_RELEASE");
    return path != nullptr && *path != '\0' && access(path, F_OK) == 0;
}

// The GPU a handle names, for the scenario's hangs: itself or a MIG device's
// parent; -1 for no handle of ours.
int gpu_of(nvmlDevice_t device)
{
    const sim_device *d = reinterpret_cast<const sim_device *>(device);
    if (within(d, current.devices, current.count))
        return static_cast<int>(d - current.devices);
    for (unsigned int i = 0; i < current.count; i++) {
        const std::vector<sim_device> &migs = current.devices[i].migs;
        if (!migs.empty() && within(d, migs.data(), migs.size()))
            return static_cast<int>(i);
    }
    return -1;
}

// The hang of the scenario for this operation (by its exported name) and GPU:
// its time in ms (0 for good), or -1 for none.
long long hang_ms(const char *name, int gpu)
{
    for (const sim_hang &hang : current.hangs)
        if (hang.gpu == gpu && strcmp(operation_names[hang.op], name) == 0)
            return static_cast<long long>(hang.ms);
    return -1;
}

// Held for a call's whole answer, taken once its latency and any hang are over.
struct call_gate {
    std::unique_lock<std::recursive_mutex> hold;
    call_gate(const char *name, nvmlDevice_t device, int gpu) : hold(library_lock)
    {
        if (device != nullptr)
            gpu = gpu_of(device);
        const long long latency = static_cast<long long>(current.latency_us);
        long long hang = current.hangs.empty() ? -1 : hang_ms(name, gpu);
        if (latency == 0 && (hang < 0 || hangs_released()))
            return;
        hold.unlock();
        if (latency > 0)
            real_sleep_us(latency);
        const long long until = real_now_us() + hang * 1000;
        while (hang >= 0 && !hangs_released() && (hang == 0 || real_now_us() < until))
            real_sleep_us(1000);
        hold.lock();
    }
};

} // namespace

// The first thing every export does: a call on a device handle, on a GPU
// index, or on none.
#define SIM_GATE_DEVICE(device) call_gate gate(__func__, device, -1)
#define SIM_GATE_INDEX(index)                                                                      \
    call_gate gate(__func__, nullptr, (index) < max_devices ? static_cast<int>(index) : -2)
#define SIM_GATE_NODE() call_gate gate(__func__, nullptr, -1)

namespace {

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
    SIM_GATE_NODE();
    if (loaded_us < 0)
        loaded_us = clock_us();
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
    SIM_GATE_NODE();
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
    SIM_GATE_NODE();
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
    SIM_GATE_INDEX(index);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
    return plain_reading(op_fan_speed, device, speed, &sim_device::fan_speed);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                               unsigned int *clock)
{
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
    return plain_reading(op_memory_info, device, memory, &sim_device::memory);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                      nvmlUtilization_t *utilization)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_utilization, device, utilization, &sim_device::utilization);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current_mode,
                                             nvmlEnableState_t *pending_mode)
{
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
    return text_reading(op_uuid, device, uuid, length, &sim_device::uuid);
}

// Datacenter boards only: elsewhere NOT_SUPPORTED, as an unset serial gives.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char *serial, unsigned int length)
{
    SIM_GATE_DEVICE(device);
    return text_reading(op_serial, device, serial, length, &sim_device::serial);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int *corrected,
                                                  unsigned int *uncorrected, unsigned int *pending,
                                                  unsigned int *failure)
{
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
    return plain_reading(op_retired_pages_pending, device, pending,
                         &sim_device::retired_pages_pending);
}

// A counter field with a rate grows by that many ns a second since the
// library loaded, in its own type.
static void grow_field(nvmlFieldValue_t &field, unsigned int id,
                       const std::map<unsigned int, unsigned long long> &rates)
{
    auto rate = rates.find(id);
    if (rate == rates.end())
        return;
    unsigned long long grown =
        rate->second * static_cast<unsigned long long>(since_load_ms()) / 1000;
    if (field.valueType == NVML_VALUE_TYPE_UNSIGNED_INT)
        field.value.uiVal += static_cast<unsigned int>(grown);
    else if (field.valueType == NVML_VALUE_TYPE_UNSIGNED_LONG ||
             field.valueType == NVML_VALUE_TYPE_UNSIGNED_LONG_LONG)
        field.value.ullVal += grown;
}

static unsigned int links_of(const field_answer &count);

// The driver's branch: the number its version text starts with (590 for
// "590.48.01"); a text that starts otherwise numbers the fields as today's.
static unsigned long branch_of_driver(void)
{
    const char *text = current.driver_version.c_str();
    return isdigit(static_cast<unsigned char>(text[0])) ? strtoul(text, nullptr, 10) : 590;
}

// Scenarios give the three slowdown counters at 269 to 271, as R590 and later
// number them. R575 and R580's first release kept them at 251 to 253 and had
// power-smoothing settings at 269 to 271; before R575 there were none, and
// 251 to 268 were power-smoothing settings. Returns the scenario's id the
// asked id reads, or 0 for a power-smoothing setting, or ~0U for a field that
// branch does not have.
static unsigned int scenario_field(unsigned int asked, unsigned long branch)
{
    const bool counters_at_251 = branch >= 575 && branch < 590;
    if (counters_at_251 && asked >= 251 && asked <= 253)
        return asked + 18;
    if (counters_at_251 && asked >= 269 && asked <= 271)
        return 0;
    if (branch < 575 && asked >= 251 && asked <= 268)
        return 0;
    if (branch < 575 && asked >= 269)
        return ~0U;
    return asked;
}

// The recovery action, the NVLink count and the fields a scenario gives are
// simulated, numbered by the driver's branch; any other field answers 3 in its
// own result, as a field the GPU lacks does.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count,
                                                 nvmlFieldValue_t *values)
{
    SIM_GATE_DEVICE(device);
    int index;
    nvmlReturn_t result = enter(op_field_values, device, values != nullptr && count > 0, &index);
    char arguments[48] = "";
    const unsigned long branch = branch_of_driver();
    for (int i = 0; result == NVML_SUCCESS && i < count; i++) {
        nvmlFieldValue_t &field = values[i];
        const std::optional<field_answer> &action = entered->recovery_action;
        field.timestamp = 1796032800000000LL;
        field.latencyUsec = 0;
        const std::optional<field_answer> &links = entered->nvlink_count;
        const unsigned int id = scenario_field(field.fieldId, branch);
        const auto one_link = entered->link_field_of.find({id, field.scopeId});
        const auto every_link = entered->link_fields.find(id);
        const field_answer *link_answer =
            one_link != entered->link_field_of.end()   ? &one_link->second
            : every_link != entered->link_fields.end() ? &every_link->second
                                                       : nullptr;
        const unsigned int link_count =
            entered->nvlink_count ? links_of(*entered->nvlink_count) : 0;
        if (link_answer != nullptr && field.scopeId >= link_count) { // no such link
            field.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
            field.nvmlReturn = NVML_ERROR_INVALID_ARGUMENT;
            field.value.ullVal = 0;
        } else if (link_answer != nullptr) {
            field.valueType = link_answer->type;
            field.nvmlReturn = link_answer->result;
            field.value = link_answer->value;
            grow_field(field, id, entered->field_rates);
        } else if (id == 230 && action) {
            field.valueType = action->type;
            field.nvmlReturn = action->result;
            field.value = action->value;
        } else if (id == 91 && links) {
            field.valueType = links->type;
            field.nvmlReturn = links->result;
            field.value = links->value;
        } else if (id == 0) { // a setting: the same on every query
            field.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
            field.nvmlReturn = NVML_SUCCESS;
            field.value.ullVal = 0;
            field.value.uiVal = 1 + field.fieldId % 7;
        } else if (entered->fields.count(id) != 0) {
            const field_answer &other = entered->fields.at(id);
            field.valueType = other.type;
            field.nvmlReturn = other.result;
            field.value = other.value;
            grow_field(field, id, entered->field_rates);
        } else {
            field.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
            field.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
            field.value.ullVal = 0;
        }
        if (i == 0)
            snprintf(arguments, sizeof arguments, " count=%d field=%u scope=%u", count,
                     field.fieldId, field.scopeId);
    }
    // Every field asked, where there are more: what a call asks, in its log.
    std::string all = arguments;
    for (int i = 0; result == NVML_SUCCESS && count > 1 && i < count; i++)
        all += (i == 0 ? " fields=" : ",") + std::to_string(values[i].fieldId) + ":" +
               std::to_string(values[i].scopeId);
    return done(op_field_values, index, result, all.c_str());
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetArchitecture(nvmlDevice_t device,
                                                  nvmlDeviceArchitecture_t *architecture)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_architecture, device, architecture, &sim_device::architecture);
}

// Each link's counter, growing with the library's clock; a link the GPU lacks
// answers 2, and Blackwell and later, which count in fields, 3.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned int link,
                                                        nvmlNvLinkErrorCounter_t counter,
                                                        unsigned long long *value)
{
    SIM_GATE_DEVICE(device);
    int index;
    nvmlReturn_t result = enter(op_nvlink_error_counter, device, value != nullptr, &index);
    const unsigned int c = static_cast<unsigned int>(counter);
    if (result == NVML_SUCCESS) {
        const unsigned int links = entered->nvlink_count ? links_of(*entered->nvlink_count) : 0;
        const auto failing = entered->link_counter_results.find({link, c});
        if (c >= 4 || link >= links)
            result = NVML_ERROR_INVALID_ARGUMENT;
        else if ((entered->architecture && *entered->architecture > 9 &&
                  *entered->architecture != 0xFFFFFFFFU) ||
                 !entered->link_counters[c])
            result = NVML_ERROR_NOT_SUPPORTED;
        else if (failing != entered->link_counter_results.end())
            result = static_cast<nvmlReturn_t>(failing->second);
        else
            *value = *entered->link_counters[c] +
                     entered->link_counter_rates[c] *
                         static_cast<unsigned long long>(since_load_ms()) / 1000;
    }
    char arguments[40];
    snprintf(arguments, sizeof arguments, " link=%u counter=%u", link, c);
    return done(op_nvlink_error_counter, index, result, arguments);
}

// The version text, as much of it as the caller's length holds: a driver at
// its worst, which fills the buffer to the end and no NUL where the text is
// as long as the buffer, or longer.
SIM_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char *version, unsigned int length)
{
    SIM_GATE_NODE();
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (version == nullptr || length == 0)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (current.forced[op_driver_version] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_driver_version]);
    else {
        const std::string &text = current.driver_version;
        memcpy(version, text.data(), std::min<size_t>(text.size() + 1, length));
    }
    char arguments[24];
    snprintf(arguments, sizeof arguments, " length=%u", length);
    return done(op_driver_version, -1, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t *set)
{
    SIM_GATE_NODE();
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
    SIM_GATE_NODE();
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_NODE();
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
    SIM_GATE_DEVICE(device);
    return process_count(op_compute_processes, device, count, infos);
}

// The same call of older drivers, with other record layouts.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device,
                                                                unsigned int *count,
                                                                nvmlProcessInfo_t *infos)
{
    SIM_GATE_DEVICE(device);
    return process_count(op_compute_processes_v2, device, count, infos);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses(nvmlDevice_t device,
                                                             unsigned int *count,
                                                             nvmlProcessInfo_t *infos)
{
    SIM_GATE_DEVICE(device);
    return process_count(op_compute_processes_v1, device, count, infos);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int *milliwatts)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_power_usage, device, milliwatts, &sim_device::power_draw);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device,
                                                        unsigned int *milliwatts)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_enforced_power_limit, device, milliwatts, &sim_device::power_limit);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t *state)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_performance_state, device, state, &sim_device::pstate);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                               unsigned long long *reasons)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_clocks_event_reasons, device, reasons, &sim_device::clock_events);
}

// The older name of the same call, deprecated since CUDA 13.0.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                                                  unsigned long long *reasons)
{
    SIM_GATE_DEVICE(device);
    return plain_reading(op_clocks_throttle_reasons, device, reasons, &sim_device::clock_events);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int *current_mode,
                                             unsigned int *pending_mode)
{
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
    return mig_reading(op_gpu_instance_id, device, id, &sim_device::gi);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int *id)
{
    SIM_GATE_DEVICE(device);
    return mig_reading(op_compute_instance_id, device, id, &sim_device::ci);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetAttributes_v2(nvmlDevice_t device,
                                                   nvmlDeviceAttributes_t *attributes)
{
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
    return pcie_reading<0>(op_pcie_gen, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    SIM_GATE_DEVICE(device);
    return pcie_reading<1>(op_pcie_width, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    SIM_GATE_DEVICE(device);
    return pcie_reading<2>(op_pcie_max_gen, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    SIM_GATE_DEVICE(device);
    return pcie_reading<3>(op_pcie_max_width, device, out);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int *out)
{
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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
    SIM_GATE_DEVICE(device);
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

// The scenario's count, grown by its rate (mW) since the library loaded.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device,
                                                            unsigned long long *millijoules)
{
    SIM_GATE_DEVICE(device);
    int index;
    nvmlReturn_t result = enter(op_energy, device, millijoules != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = reading(entered->energy, millijoules);
    if (result == NVML_SUCCESS)
        *millijoules +=
            entered->energy_rate * static_cast<unsigned long long>(since_load_ms()) / 1000;
    return done(op_energy, index, result);
}

// ---- --activity -----------------------------------------------------------

// The samples of one type taken after last_seen and still in the ring, oldest
// first, as many as the caller's count holds; NOT_FOUND when there is none.
// Without an array, the count the ring holds. A MIG-enabled GPU has none.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                             unsigned long long last_seen,
                                             nvmlValueType_t *value_type, unsigned int *count,
                                             nvmlSample_t *samples)
{
    SIM_GATE_DEVICE(device);
    int index;
    nvmlReturn_t result =
        enter(op_samples, device, value_type != nullptr && count != nullptr, &index);
    char arguments[96];
    snprintf(arguments, sizeof arguments, " type=%d lastseen=%llu count=%u", static_cast<int>(type),
             last_seen, count != nullptr ? *count : 0);
    const bool known_type =
        type == NVML_GPU_UTILIZATION_SAMPLES || type == NVML_MEMORY_UTILIZATION_SAMPLES;
    if (result == NVML_SUCCESS && !known_type)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && entered->blank_samples[type])
        *value_type = NVML_VALUE_TYPE_UNSIGNED_INT; // and not a sample, nor the count, written
    else if (result == NVML_SUCCESS &&
             (entered_slot >= 0 || entered->mig_current == NVML_DEVICE_MIG_ENABLE ||
              !entered->samples[type]))
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS) {
        const sample_stream &stream = *entered->samples[type];
        const unsigned long long period_us = stream.period_ms * 1000ULL;
        const unsigned long long newest = static_cast<unsigned long long>(clock_us()) / period_us;
        const unsigned long long oldest = newest + 1 > stream.ring ? newest + 1 - stream.ring : 0;
        // A driver may take lastSeen itself as new: modelled by "inclusive samples".
        unsigned long long first = last_seen / period_us + 1;
        if (entered->samples_inclusive && last_seen != 0 && last_seen % period_us == 0)
            first--;
        if (first < oldest)
            first = oldest;
        const unsigned long long available = newest >= first ? newest - first + 1 : 0;
        *value_type = static_cast<nvmlValueType_t>(entered->sample_value_type);
        if (samples == nullptr) {
            *count = stream.ring;
        } else if (available == 0) {
            *count = 0;
            result = NVML_ERROR_NOT_FOUND;
        } else {
            unsigned int given = available < *count ? static_cast<unsigned int>(available) : *count;
            for (unsigned int i = 0; i < given; i++) {
                const unsigned long long k = first + i;
                samples[i].timeStamp = k * period_us;
                memset(&samples[i].sampleValue, 0xA5, sizeof samples[i].sampleValue);
                samples[i].sampleValue.uiVal = stream.values[k % stream.values.size()];
            }
            *count = given;
        }
    }
    return done(op_samples, index, result, arguments);
}

namespace {

// GPM samples: the library's own records, handed out as pointers into a pool;
// each filled one remembers whose it is (a GPU, or one of its GPU instances)
// and when it was taken.
struct sim_gpm_sample {
    bool live, filled;
    int index;
    unsigned int gi; // 0xFFFFFFFF: the whole GPU
    long long taken_us;
};
constexpr size_t gpm_pool_size = 4096;
sim_gpm_sample gpm_pool[gpm_pool_size];

sim_gpm_sample *live_sample(nvmlGpmSample_t sample)
{
    auto *record = reinterpret_cast<sim_gpm_sample *>(sample);
    if (record < gpm_pool || record >= gpm_pool + gpm_pool_size || !record->live)
        return nullptr;
    return record;
}

long sample_number(nvmlGpmSample_t sample)
{
    auto *record = reinterpret_cast<sim_gpm_sample *>(sample);
    return record >= gpm_pool && record < gpm_pool + gpm_pool_size ? record - gpm_pool : -1;
}

// The device that answers for a sample's metrics: its GPU, or the lowest-slot
// MIG device of its GPU instance.
const sim_device *metrics_source(const sim_gpm_sample &sample)
{
    const sim_device &gpu = current.devices[sample.index];
    if (sample.gi == 0xFFFFFFFF)
        return &gpu;
    for (const sim_device &mig : gpu.migs)
        if (mig.present && mig.gi == sample.gi)
            return &mig;
    return nullptr;
}

} // namespace

SIM_EXPORT nvmlReturn_t nvmlGpmQueryDeviceSupport(nvmlDevice_t device, nvmlGpmSupport_t *support)
{
    SIM_GATE_DEVICE(device);
    int index;
    nvmlReturn_t result = enter(op_gpm_support, device, support != nullptr, &index);
    char arguments[32];
    snprintf(arguments, sizeof arguments, " version=%u", support != nullptr ? support->version : 0);
    if (result == NVML_SUCCESS && entered_slot >= 0)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && support->version != NVML_GPM_SUPPORT_VERSION)
        result = NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    else if (result == NVML_SUCCESS)
        support->isSupportedDevice = entered->gpm_supported; // 0 before Hopper: a success
    return done(op_gpm_support, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlGpmSampleAlloc(nvmlGpmSample_t *sample)
{
    SIM_GATE_NODE();
    nvmlReturn_t result = NVML_SUCCESS;
    long number = -1;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (sample == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (current.forced[op_gpm_alloc] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_gpm_alloc]);
    else {
        result = static_cast<nvmlReturn_t>(20); // NVML_ERROR_MEMORY, once the pool is spent
        size_t live = 0;
        for (const sim_gpm_sample &record : gpm_pool)
            live += record.live ? 1 : 0;
        for (size_t i = 0; live < current.gpm_samples && i < gpm_pool_size; i++)
            if (!gpm_pool[i].live) {
                gpm_pool[i] = sim_gpm_sample{true, false, -1, 0xFFFFFFFF, 0};
                *sample = reinterpret_cast<nvmlGpmSample_t>(&gpm_pool[i]);
                number = static_cast<long>(i);
                result = NVML_SUCCESS;
                break;
            }
    }
    char arguments[32];
    snprintf(arguments, sizeof arguments, " sample=%ld", number);
    return done(op_gpm_alloc, -1, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlGpmSampleFree(nvmlGpmSample_t sample)
{
    SIM_GATE_NODE();
    nvmlReturn_t result = NVML_SUCCESS;
    sim_gpm_sample *record = live_sample(sample);
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (record == nullptr) // never allocated, or freed already
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (current.forced[op_gpm_free] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_gpm_free]);
    else
        record->live = false;
    char arguments[32];
    snprintf(arguments, sizeof arguments, " sample=%ld", sample_number(sample));
    return done(op_gpm_free, -1, result, arguments);
}

// A sample of the whole GPU, where it has GPM.
SIM_EXPORT nvmlReturn_t nvmlGpmSampleGet(nvmlDevice_t device, nvmlGpmSample_t sample)
{
    SIM_GATE_DEVICE(device);
    int index;
    sim_gpm_sample *record = live_sample(sample);
    nvmlReturn_t result = enter(op_gpm_sample, device, record != nullptr, &index);
    char arguments[32];
    snprintf(arguments, sizeof arguments, " sample=%ld", sample_number(sample));
    if (result == NVML_SUCCESS && entered_slot >= 0)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && entered->gpm_supported == 0)
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS)
        *record = sim_gpm_sample{true, true, index, 0xFFFFFFFF, clock_us()};
    return done(op_gpm_sample, index, result, arguments);
}

// A sample of one GPU instance of a MIG-enabled GPU: NOT_FOUND where no MIG
// device has that GPU instance id.
SIM_EXPORT nvmlReturn_t nvmlGpmMigSampleGet(nvmlDevice_t device, unsigned int gi,
                                            nvmlGpmSample_t sample)
{
    SIM_GATE_DEVICE(device);
    int index;
    sim_gpm_sample *record = live_sample(sample);
    nvmlReturn_t result = enter(op_gpm_mig_sample, device, record != nullptr, &index);
    char arguments[48];
    snprintf(arguments, sizeof arguments, " gi=%u sample=%ld", gi, sample_number(sample));
    if (result == NVML_SUCCESS && entered_slot >= 0)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && entered->gpm_supported == 0)
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS && entered->mig_current != NVML_DEVICE_MIG_ENABLE)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS) {
        sim_gpm_sample taken = {true, true, index, gi, clock_us()};
        if (metrics_source(taken) == nullptr)
            result = NVML_ERROR_NOT_FOUND;
        else
            *record = taken;
    }
    return done(op_gpm_mig_sample, index, result, arguments);
}

// The metrics between two samples of the same GPU or GPU instance. Samples
// 100 ms apart or less answer each metric 2, as NVIDIA's documentation
// warns; the samples the wrong way round give each value negated.
SIM_EXPORT nvmlReturn_t nvmlGpmMetricsGet(nvmlGpmMetricsGet_t *get)
{
    SIM_GATE_NODE();
    static char short_name[] = "metric", long_name[] = "a simulated metric", unit[] = "%";
    nvmlReturn_t result = NVML_SUCCESS;
    const sim_gpm_sample *older = get != nullptr ? live_sample(get->sample1) : nullptr;
    const sim_gpm_sample *newer = get != nullptr ? live_sample(get->sample2) : nullptr;
    int index = older != nullptr ? older->index : -1;
    char arguments[96] = "";
    if (get != nullptr)
        snprintf(arguments, sizeof arguments, " version=%u metrics=%u sample1=%ld sample2=%ld",
                 get->version, get->numMetrics, sample_number(get->sample1),
                 sample_number(get->sample2));
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (get == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (get->version != NVML_GPM_METRICS_GET_VERSION)
        result = NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    else if (get->numMetrics == 0 || get->numMetrics > NVML_GPM_METRIC_MAX || older == nullptr ||
             newer == nullptr || !older->filled || !newer->filled || older->index != newer->index ||
             older->gi != newer->gi || older->index >= static_cast<int>(current.count))
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (current.forced[op_gpm_metrics] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_gpm_metrics]);
    else if (!current.blank_gpm_metrics) {
        const sim_device *source = metrics_source(*older);
        const long long apart = newer->taken_us - older->taken_us;
        for (unsigned int i = 0; i < get->numMetrics; i++) {
            nvmlGpmMetric_t &metric = get->metrics[i];
            metric.shortName = short_name;
            metric.longName = long_name;
            metric.unit = unit;
            auto answer = source != nullptr
                              ? source->gpm_metrics.find(metric.metricId)
                              : std::map<unsigned int, metric_answer>::const_iterator{};
            if (apart <= 100000 && apart >= -100000) {
                metric.nvmlReturn = NVML_ERROR_INVALID_ARGUMENT;
                metric.value = 0;
            } else if (source == nullptr || answer == source->gpm_metrics.end()) {
                metric.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
                metric.value = 0;
            } else {
                metric.nvmlReturn = answer->second.result;
                metric.value = apart > 0 ? answer->second.value : -answer->second.value;
            }
        }
    }
    return done(op_gpm_metrics, index, result, arguments);
}

// health_readings: the --health group; each GPU's Xid registration and count
// kept in memory for the life of the process.
#include "health_readings.h"

#include <cstdlib>

#include "device_table.h"
#include "field_values.h"
#include "gpuapi.h"
#include "metric_line.h"

namespace {

struct xid_state {
    bool registered;
    nvmlDevice_t handle;     // the one it was registered with, which its events name
    unsigned long long last; // the most recent critical Xid received; 0 until one is
    unsigned long long count;
};

// Indexed by device index; grows to whatever index the library enumerates.
xid_state *states;
size_t state_count;

// This report's drain failed: its counts may lack events, so none is written.
bool drain_failed;

// The state of a device index, created unregistered when the index is first
// met; null when there is no memory for it.
xid_state *state_of(unsigned int index)
{
    return device_entry(states, state_count, index, xid_state{false, nullptr, 0, 0});
}

// The GPU registered with this handle; null for a handle no GPU registered.
// Handles stay the same for the life of the process, so an event finds its
// GPU even in a report whose handle query for it fails.
xid_state *registered_as(const nvml_device_record *handle)
{
    for (size_t i = 0; i < state_count; i++)
        if (states[i].registered && states[i].handle == handle)
            return &states[i];
    return nullptr;
}

bool any_registered(void)
{
    for (size_t i = 0; i < state_count; i++)
        if (states[i].registered)
            return true;
    return false;
}

// A set that failed for good: freed at once, and every GPU registered again
// in the next one. The counts stay.
void drop_event_set(void)
{
    free_xid_event_set();
    for (size_t i = 0; i < state_count; i++)
        states[i].registered = false;
}

// Registers the GPU for Xid events where it is not yet. Returns 1 when it is
// not registered.
int register_for_xids(nvmlDevice_t device, xid_state &state)
{
    if (state.registered)
        return 0;
    if (!xid_event_set_made())
        return 1;
    nvmlReturn_t result =
        gpuapi::nvmlDeviceRegisterEvents(device, nvmlEventTypeXidCriticalError, xid_event_set());
    if (result == NVML_ERROR_UNKNOWN)
        drop_event_set();
    if (result != NVML_SUCCESS)
        return 1;
    state.registered = true;
    state.handle = device;
    return 0;
}

// The texts of the group, each written only when its query succeeds with a
// text that is not empty and holds no control character.
struct text_reading {
    const char *format;
    nvmlReturn_t (*query)(nvmlDevice_t, char *, unsigned int);
    unsigned int length; // the buffer the library is told of
};

const text_reading text_readings[] = {
    {METRIC_LINE("uuid", "%s"), gpuapi::nvmlDeviceGetUUID, NVML_DEVICE_UUID_V2_BUFFER_SIZE},
    // The board's own number, which a return to NVIDIA names: the UUID is
    // printed nowhere on it.
    {METRIC_LINE("serial", "%s"), gpuapi::nvmlDeviceGetSerial, NVML_DEVICE_SERIAL_BUFFER_SIZE},
};

} // namespace

int health_of(const health_inputs &readings)
{
    const long long action = readings.recovery_action;
    if (readings.remapped_failure == 1)
        return 3;
    if (action == 2 || action == 7 || readings.lost) // node reboot, system reboot
        return 2;
    // Every other action asks for something too, one the agent does not know included.
    if (readings.remapped_pending == 1 || readings.retired_pending == 1 || action != 0 ||
        readings.fabric_unusable)
        return 1;
    return 0;
}

void health_begin_report(void)
{
    drain_failed = false;
    if (make_xid_event_set() != 0 || !any_registered())
        return; // nothing to take: a drain complete as it is
    for (unsigned int call = 0; call < xid_drain_bound; call++) {
        nvmlEventData_t event = {};
        nvmlReturn_t result = gpuapi::nvmlEventSetWait_v2(xid_event_set(), &event, xid_wait_ms);
        if (result == NVML_ERROR_TIMEOUT) // none waiting
            return;
        if (result != NVML_SUCCESS) {
            drain_failed = true;
            // The set is undefined after 999, and after 15 it holds a GPU
            // fallen off the bus, any of them: waited on again, it would fail
            // every report.
            if (result == NVML_ERROR_UNKNOWN || result == NVML_ERROR_GPU_IS_LOST)
                drop_event_set();
            return;
        }
        xid_state *state = registered_as(event.device);
        if (state != nullptr && (event.eventType & nvmlEventTypeXidCriticalError) != 0) {
            state->last = event.eventData;
            state->count++;
        }
    }
}

void report_lost_health(FILE *out, const char *host, unsigned int index)
{
    fprintf(out, METRIC_LINE("health", "2"), host, static_cast<int>(index));
}

void report_health(nvmlDevice_t device, FILE *out, const char *host, unsigned int index,
                   unsigned long long lost_before, const fabric_info *fabric)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    health_inputs readings = {-1, -1, -1, 0, false, false};
    readings.fabric_unusable = fabric != nullptr && fabric_unusable(*fabric) != 0;

    for (const text_reading &reading : text_readings) {
        char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
        if (reading.query(device, text, reading.length) == NVML_SUCCESS &&
            usable_text(text, reading.length))
            fprintf(out, reading.format, host, gpu, text);
    }

    unsigned int corrected_rows = 0;
    unsigned int uncorrected_rows = 0;
    unsigned int pending = 0;
    unsigned int failure = 0;
    if (gpuapi::nvmlDeviceGetRemappedRows(device, &corrected_rows, &uncorrected_rows, &pending,
                                          &failure) == NVML_SUCCESS) {
        readings.remapped_pending = pending != 0 ? 1 : 0;
        readings.remapped_failure = failure != 0 ? 1 : 0;
        fprintf(out, METRIC_LINE("remappedrowspending", "%d"), host, gpu,
                readings.remapped_pending);
        fprintf(out, METRIC_LINE("remappedrowsfailure", "%d"), host, gpu,
                readings.remapped_failure);
    }

    nvmlEnableState_t retired = NVML_FEATURE_DISABLED;
    if (gpuapi::nvmlDeviceGetRetiredPagesPendingStatus(device, &retired) == NVML_SUCCESS) {
        readings.retired_pending = retired != NVML_FEATURE_DISABLED ? 1 : 0;
        fprintf(out, METRIC_LINE("retiredpagespending", "%d"), host, gpu, readings.retired_pending);
    }

    long long action = 0;
    bool signed_action = false;
    if (field_integer(device, NVML_FI_DEV_GET_GPU_RECOVERY_ACTION, &action, &signed_action,
                      &readings.lost) == 0) {
        readings.recovery_action = action;
        if (signed_action)
            fprintf(out, METRIC_LINE("recoveryaction", "%lld"), host, gpu, action);
        else
            fprintf(out, METRIC_LINE("recoveryaction", "%llu"), host, gpu,
                    static_cast<unsigned long long>(action));
    }

    xid_state *state = state_of(index);
    if (state != nullptr && register_for_xids(device, *state) == 0 && !drain_failed) {
        fprintf(out, METRIC_LINE("xid", "%llu"), host, gpu, state->last);
        fprintf(out, METRIC_LINE("xidcount", "%llu"), host, gpu, state->count);
    }

    readings.lost = readings.lost || lost_answers() != lost_before;
    fprintf(out, METRIC_LINE("health", "%d"), host, gpu, health_of(readings));
}

#ifdef GPU_SENSOR_FUZZ_RESET
// cppcheck-suppress unusedFunction ; called from the fuzz target, outside src/
void health_readings_reset(void)
{
    free(states);
    states = nullptr;
    state_count = 0;
    drain_failed = false;
}
#endif

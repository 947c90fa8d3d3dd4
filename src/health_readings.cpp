// health_readings: the --health group; each GPU's Xid registration and count
// kept in memory for the life of the process.
#include "health_readings.h"

#include <cstdlib>

#include "device_table.h"
#include "gpuapi.h"
#include "metric_line.h"

namespace {

struct xid_state {
    bool registered;
    unsigned long long last; // the most recent critical Xid received; 0 until one is
    unsigned long long count;
};

// Indexed by device index; grows to whatever index the library enumerates.
xid_state *states;
size_t state_count;

// Taken from the set at the start of the report, claimed by handle.
nvmlEventData_t drained[xid_drain_bound];
unsigned int drained_count;

// The state of a device index, created unregistered when the index is first
// met; null when there is no memory for it.
xid_state *state_of(unsigned int index)
{
    return device_entry(states, state_count, index, xid_state{false, 0, 0});
}

// The recovery action field into *action. Returns 1 when the call, the field's
// own result or its type gives no integer; *lost is set when the field's own
// result is GPU_IS_LOST, which the call's count does not see.
int recovery_action(nvmlDevice_t device, long long *action, bool *signed_value, bool *lost)
{
    nvmlFieldValue_t field = {};
    field.fieldId = NVML_FI_DEV_GET_GPU_RECOVERY_ACTION;
    field.scopeId = 0;
    if (gpuapi::nvmlDeviceGetFieldValues(device, 1, &field) != NVML_SUCCESS)
        return 1;
    if (field.nvmlReturn == NVML_ERROR_GPU_IS_LOST)
        *lost = true;
    if (field.nvmlReturn != NVML_SUCCESS)
        return 1;
    *signed_value = false;
    switch (field.valueType) {
    case NVML_VALUE_TYPE_UNSIGNED_INT:
        *action = field.value.uiVal;
        return 0;
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
        *action = static_cast<long long>(field.value.ulVal);
        return 0;
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
        *action = static_cast<long long>(field.value.ullVal);
        return 0;
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
        *action = field.value.sllVal;
        *signed_value = true;
        return 0;
    default: // a double, or a type we do not know
        return 1;
    }
}

// Registers the GPU for Xid events where it is not yet, and takes the events
// of this report that name its handle. Returns 1 when it is not registered.
int claim_xids(nvmlDevice_t device, xid_state &state)
{
    nvmlEventSet_t set = xid_event_set();
    if (set == nullptr)
        return 1;
    if (!state.registered) {
        if (gpuapi::nvmlDeviceRegisterEvents(device, nvmlEventTypeXidCriticalError, set) !=
            NVML_SUCCESS)
            return 1;
        state.registered = true;
    }
    for (unsigned int i = 0; i < drained_count; i++) {
        if (drained[i].device != device)
            continue;
        drained[i].device = nullptr; // claimed once
        if ((drained[i].eventType & nvmlEventTypeXidCriticalError) == 0)
            continue;
        state.last = drained[i].eventData;
        state.count++;
    }
    return 0;
}

} // namespace

int health_of(const health_inputs &readings)
{
    if (readings.remapped_failure == 1)
        return 3;
    if (readings.recovery_action == 2 || readings.lost)
        return 2;
    if (readings.remapped_pending == 1 || readings.retired_pending == 1 ||
        readings.recovery_action == 1 || readings.recovery_action == 3 ||
        readings.recovery_action == 4)
        return 1;
    return 0;
}

void health_begin_report(void)
{
    drained_count = 0;
    nvmlEventSet_t set = xid_event_set();
    if (set == nullptr)
        return;
    while (drained_count < xid_drain_bound) {
        nvmlEventData_t event = {};
        if (gpuapi::nvmlEventSetWait_v2(set, &event, 0) != NVML_SUCCESS)
            break; // NVML_ERROR_TIMEOUT: none waiting
        if (event.device != nullptr)
            drained[drained_count++] = event;
    }
}

void report_lost_health(FILE *out, const char *host, unsigned int index)
{
    fprintf(out, METRIC_LINE("health", "2"), host, static_cast<int>(index));
}

void report_health(nvmlDevice_t device, FILE *out, const char *host, unsigned int index,
                   unsigned long long lost_before)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    health_inputs readings = {-1, -1, -1, -1, false};

    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    if (gpuapi::nvmlDeviceGetUUID(device, uuid, sizeof uuid) == NVML_SUCCESS) {
        uuid[sizeof uuid - 1] = '\0';
        if (printable(uuid))
            fprintf(out, METRIC_LINE("uuid", "%s"), host, gpu, uuid);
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
    if (recovery_action(device, &action, &signed_action, &readings.lost) == 0) {
        readings.recovery_action = action;
        if (signed_action)
            fprintf(out, METRIC_LINE("recoveryaction", "%lld"), host, gpu, action);
        else
            fprintf(out, METRIC_LINE("recoveryaction", "%llu"), host, gpu,
                    static_cast<unsigned long long>(action));
    }

    xid_state *state = state_of(index);
    if (state != nullptr && claim_xids(device, *state) == 0) {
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
    drained_count = 0;
}
#endif

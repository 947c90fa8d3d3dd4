// health_readings: the --health group, read afresh at every report but for
// the Xid counts, which xid_events keeps.
#include "health_readings.h"

#include "field_values.h"
#include "gpu_answers.h"
#include "gpuapi.h"
#include "metric_line.h"
#include "nvml_fields.h"
#include "xid_events.h"

namespace {

// A text of the group, written only when its query succeeds with a text that
// is not empty and holds no control character.
void write_text(FILE *out, const char *format, const char *host, int gpu, nvmlReturn_t result,
                char *text, unsigned int length)
{
    if (result == NVML_SUCCESS && usable_text(text, length))
        fprintf(out, format, host, gpu, text);
}

// The recovery action, from the report's fields: 1 where it gives no integer;
// *lost where its own result is GPU_IS_LOST, which the call's answer does not show.
int recovery_action(gpu_answers &answers, long long *value, bool *signed_value, bool *lost)
{
    const nvmlFieldValue_t *field = answer_field(answers, field_id::gpu_recovery_action);
    if (field == nullptr)
        return 1;
    if (field->nvmlReturn == NVML_ERROR_GPU_IS_LOST)
        *lost = true;
    return field_value_integer(*field, value, signed_value);
}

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
        readings.fabric_unusable || readings.links_failing)
        return 1;
    return 0;
}

void report_lost_health(FILE *out, const char *host, unsigned int index)
{
    fprintf(out, METRIC_LINE("health", "2"), host, static_cast<int>(index));
}

void want_health_fields(gpu_answers &answers)
{
    want_field(answers, field_id::gpu_recovery_action);
}

void report_health(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                   unsigned int index, unsigned long long lost_before, bool lost_at_node,
                   const fabric_info *fabric, const link_status *links)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    health_inputs readings = {-1, -1, -1, 0, false, false, false};
    readings.fabric_unusable = fabric != nullptr && fabric_unusable(*fabric) != 0;
    // Each only where its own line is written: nvlinksactive, nvlinkrecoveryfailures.
    readings.links_failing = links != nullptr && (links->fewer_active || links->failures_grew);

    char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    nvmlReturn_t result = answer_uuid(answers, text);
    write_text(out, METRIC_LINE("uuid", "%s"), host, gpu, result, text, sizeof text);
    // The board's own number, which a return to NVIDIA names: the UUID is
    // printed nowhere on it.
    // Told of the serial's size, in a buffer as large as a UUID's.
    char serial[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    result = gpuapi::nvmlDeviceGetSerial(device, serial, NVML_DEVICE_SERIAL_BUFFER_SIZE);
    write_text(out, METRIC_LINE("serial", "%s"), host, gpu, result, serial,
               NVML_DEVICE_SERIAL_BUFFER_SIZE);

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
    if (recovery_action(answers, &action, &signed_action, &readings.lost) == 0) {
        readings.recovery_action = action;
        if (signed_action)
            fprintf(out, METRIC_LINE("recoveryaction", "%lld"), host, gpu, action);
        else
            fprintf(out, METRIC_LINE("recoveryaction", "%llu"), host, gpu,
                    static_cast<unsigned long long>(action));
    }

    unsigned long long last = 0;
    unsigned long long count = 0;
    if (xid_counts(index, &last, &count) == 0) {
        fprintf(out, METRIC_LINE("xid", "%llu"), host, gpu, last);
        fprintf(out, METRIC_LINE("xidcount", "%llu"), host, gpu, count);
    }

    readings.lost = readings.lost || lost_at_node || lost_answers() != lost_before;
    fprintf(out, METRIC_LINE("health", "%d"), host, gpu, health_of(readings));
}

#ifdef GPU_SENSOR_FUZZ_RESET
// cppcheck-suppress unusedFunction ; called from the fuzz target, outside src/
void health_readings_reset(void)
{
    xid_events_reset();
}
#endif

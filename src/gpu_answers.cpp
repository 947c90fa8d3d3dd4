// gpu_answers: each shared query asked at its first reader's turn.
#include "gpu_answers.h"

#include <cstring>

#include "gpuapi.h"

// Resets only the flags and the field count. Old results and text stay in place until the next
// query overwrites them, so nothing may read them without checking its flag first.
void begin_answers(gpu_answers &answers, nvmlDevice_t device)
{
    answers.device = device;
    answers.uuid_asked = answers.reasons.asked = answers.mig_asked = answers.energy.asked = false;
    answers.fields_asked = false;
    answers.field_count = 0;
}

void want_field(gpu_answers &answers, unsigned int id)
{
    // Once 16 different ids are held, a further one is dropped without a sign here; answer_field
    // then finds no entry for it and returns null.
    if (id == 0 || answers.field_count == max_shared_fields)
        return;
    for (unsigned int i = 0; i < answers.field_count; i++)
        if (answers.fields[i].fieldId == id)
            return;
    nvmlFieldValue_t &field = answers.fields[answers.field_count++];
    field = nvmlFieldValue_t{};
    field.fieldId = id;
    field.nvmlReturn = NVML_ERROR_UNKNOWN; // a success that fills nothing gives no value
}

nvmlReturn_t answer_uuid(gpu_answers &answers, char (&uuid)[NVML_DEVICE_UUID_V2_BUFFER_SIZE])
{
    // The buffer is cleared first, so that a query that fails without writing gives an empty
    // string and not the UUID of the GPU before.
    if (!answers.uuid_asked) {
        memset(answers.uuid, 0, sizeof answers.uuid);
        answers.uuid_result =
            gpuapi::nvmlDeviceGetUUID(answers.device, answers.uuid, sizeof answers.uuid);
        // Set whatever the result: a failure is shared like a success, and not asked again in this
        // report.
        answers.uuid_asked = true;
    }
    memcpy(uuid, answers.uuid, sizeof uuid);
    return answers.uuid_result;
}

namespace {

// Asks through the query given on the first call and repeats the stored result and value
// afterwards; the reasons and the energy differ only in that function.
nvmlReturn_t answer_reading(shared_reading &reading, nvmlDevice_t device,
                            nvmlReturn_t (*query)(nvmlDevice_t, unsigned long long *),
                            unsigned long long *value)
{
    if (!reading.asked) {
        reading.value = 0;
        reading.result = query(device, &reading.value);
        reading.asked = true;
    }
    *value = reading.value;
    return reading.result;
}

} // namespace

nvmlReturn_t answer_clocks_event_reasons(gpu_answers &answers, unsigned long long *reasons)
{
    return answer_reading(answers.reasons, answers.device,
                          gpuapi::nvmlDeviceGetCurrentClocksEventReasons, reasons);
}

nvmlReturn_t answer_mig_mode(gpu_answers &answers, unsigned int *current, unsigned int *pending)
{
    if (!answers.mig_asked) {
        // Both modes start as disabled, which is what the caller gets if the query fails without
        // writing them.
        answers.mig_current = answers.mig_pending = NVML_DEVICE_MIG_DISABLE;
        answers.mig_result = gpuapi::nvmlDeviceGetMigMode(answers.device, &answers.mig_current,
                                                          &answers.mig_pending);
        answers.mig_asked = true;
    }
    *current = answers.mig_current;
    *pending = answers.mig_pending;
    return answers.mig_result;
}

nvmlReturn_t answer_energy(gpu_answers &answers, unsigned long long *energy)
{
    return answer_reading(answers.energy, answers.device,
                          gpuapi::nvmlDeviceGetTotalEnergyConsumption, energy);
}

const nvmlFieldValue_t *answer_field(gpu_answers &answers, unsigned int id)
{
    // The first call sends every field wanted so far, so all want_field calls must come before it.
    // A field added later is never sent and keeps its NVML_ERROR_UNKNOWN. With no field wanted, no
    // call is made and the flag stays false.
    if (!answers.fields_asked && answers.field_count > 0) {
        answers.fields_result = gpuapi::nvmlDeviceGetFieldValues(
            answers.device, static_cast<int>(answers.field_count), answers.fields);
        answers.fields_asked = true;
    }
    // The flag is tested first because fields_result means nothing until the call has been made.
    if (!answers.fields_asked || answers.fields_result != NVML_SUCCESS)
        return nullptr;
    for (unsigned int i = 0; i < answers.field_count; i++)
        if (answers.fields[i].fieldId == id)
            return &answers.fields[i];
    return nullptr;
}

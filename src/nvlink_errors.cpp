// nvlink_errors: per GPU, its identity, its generation and the health rule's
// highest active count and first failure count, in a table that grows only
// with the GPU count; the readings themselves are taken afresh at every report.
#include "nvlink_errors.h"

#include <cstdlib>
#include <cstring>

#include "device_table.h"
#include "field_values.h"
#include "gpuapi.h"
#include "metric_line.h"
#include "mig_readings.h"
#include "nvml_fields.h"

namespace {

struct link_identity {
    bool known; // the UUID below was read
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
    bool generation_asked;
    nvmlDeviceArchitecture_t generation;
    bool highest_valid;
    unsigned int highest_active;
    bool first_valid;
    unsigned long long first_failures;
};

device_table<link_identity> identities;
constexpr link_identity unknown_identity = {};

// Every link's four NVLink5 fields, asked in one call. One per thread, not on
// the stack: 10 KB.
thread_local nvmlFieldValue_t link_fields[max_nvlinks * 4];
const unsigned int nvlink5_fields[4] = {
    field_id::nvlink_recoveries_successful, field_id::nvlink_recoveries_failed,
    field_id::nvlink_effective_errors, field_id::nvlink_symbol_errors};

unsigned long long saturating_add(unsigned long long a, unsigned long long b)
{
    return a + b < a ? ~0ULL : a + b;
}

// A sum that stays read while every term is.
void add_term(link_status &status, link_sum sum, bool read, unsigned long long value)
{
    status.sum_read[sum] = status.sum_read[sum] && read;
    status.sum[sum] = saturating_add(status.sum[sum], value);
}

// The identity of the GPU at its index this report: the entry, made anew for
// another UUID or for one that cannot be read; null without memory for it.
link_identity *identity_of(gpu_answers &answers, unsigned int index)
{
    const link_identity &unknown = unknown_identity;
    link_identity *identity = device_entry(identities, index, unknown);
    if (identity == nullptr)
        return nullptr;
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    const bool read = answer_uuid(answers, uuid) == NVML_SUCCESS && usable_text(uuid, sizeof uuid);
    if (!read || !identity->known || strcmp(identity->uuid, uuid) != 0) {
        *identity = unknown;
        identity->known = read;
        memcpy(identity->uuid, uuid, sizeof identity->uuid);
    }
    return identity;
}

nvmlDeviceArchitecture_t generation_of(nvmlDevice_t device, link_identity *identity)
{
    if (identity != nullptr && identity->generation_asked)
        return identity->generation;
    nvmlDeviceArchitecture_t generation = NVML_DEVICE_ARCH_UNKNOWN;
    if (gpuapi::nvmlDeviceGetArchitecture(device, &generation) != NVML_SUCCESS)
        generation = NVML_DEVICE_ARCH_UNKNOWN;
    if (identity != nullptr && identity->known) {
        identity->generation_asked = true;
        identity->generation = generation;
    }
    return generation;
}

// To Hopper: each link's replay, recovery and both CRC counters, the CRC
// sum of both. One per thread: 3 KB.
thread_local unsigned long long counter_values[max_nvlinks * 4];
thread_local nvmlReturn_t counter_results[max_nvlinks * 4];

void read_link_counters(nvmlDevice_t device, link_status &status)
{
    // The thread's arrays found once, not at every element.
    unsigned long long *values = counter_values;
    nvmlReturn_t *results = counter_results;
    nvlink_error_counters(device, status.count, values, results);
    unsigned long long totals[4] = {};
    bool read[4] = {true, true, true, true};
    for (unsigned int i = 0; i < status.count * 4; i++) {
        if (results[i] != NVML_SUCCESS)
            read[i % 4] = false;
        else
            totals[i % 4] = saturating_add(totals[i % 4], values[i]);
    }
    status.sum_read[sum_replays] = read[0];
    status.sum[sum_replays] = totals[0];
    status.sum_read[sum_recoveries] = read[1];
    status.sum[sum_recoveries] = totals[1];
    status.sum_read[sum_crc_errors] = read[2] && read[3];
    status.sum[sum_crc_errors] = saturating_add(totals[2], totals[3]);
}

// Blackwell and Rubin: the four fields of every link, the link as scopeId.
void read_link_fields(nvmlDevice_t device, link_status &status)
{
    nvmlFieldValue_t *fields = link_fields; // the thread's array, found once
    const unsigned int asked = status.count * 4;
    for (unsigned int i = 0; i < asked; i++) {
        fields[i] = nvmlFieldValue_t{};
        fields[i].fieldId = nvlink5_fields[i % 4];
        fields[i].scopeId = i / 4;
        fields[i].nvmlReturn = NVML_ERROR_UNKNOWN; // a success that fills nothing gives none
    }
    if (gpuapi::nvmlDeviceGetFieldValues(device, static_cast<int>(asked), fields) != NVML_SUCCESS)
        return;
    static const link_sum sums[] = {sum_recoveries, sum_recovery_failures, sum_effective_errors,
                                    sum_symbol_errors};
    for (link_sum sum : sums)
        status.sum_read[sum] = true;
    // Each field's terms: 213 and 214 make every recovery, 214 the failed ones.
    static const link_sum sums_of[4][2] = {{sum_recoveries, link_sum_count},
                                           {sum_recoveries, sum_recovery_failures},
                                           {sum_effective_errors, link_sum_count},
                                           {sum_symbol_errors, link_sum_count}};
    for (unsigned int i = 0; i < asked; i++) {
        unsigned long long value = 0;
        const bool read =
            fields[i].nvmlReturn == NVML_SUCCESS && field_unsigned(fields[i], &value) == 0;
        for (link_sum sum : sums_of[i % 4])
            if (sum != link_sum_count)
                add_term(status, sum, read, read ? value : 0);
    }
}

// The link count and the C2C fields, from the report's one call of them.
const unsigned int count_and_c2c_ids[5] = {field_id::nvlink_link_count, field_id::c2c_link_count,
                                           field_id::c2c_link_status, field_id::c2c_crc_errors,
                                           field_id::c2c_replays};

void read_count_and_c2c(gpu_answers &answers, link_status &status)
{
    nvmlFieldValue_t fields[5] = {};
    for (unsigned int i = 0; i < 5; i++) {
        const nvmlFieldValue_t *answer = answer_field(answers, count_and_c2c_ids[i]);
        if (answer == nullptr)
            return;
        fields[i] = *answer;
    }
    long long links = 0;
    bool signed_value = false;
    if (field_value_integer(fields[0], &links, &signed_value) == 0 &&
        !(signed_value && links < 0)) {
        // An unsigned 64-bit count comes back in the same bits.
        const unsigned long long value = static_cast<unsigned long long>(links);
        status.count_read = true;
        status.count = value > max_nvlinks ? max_nvlinks : static_cast<unsigned int>(value);
    }
    unsigned long long value[5] = {};
    bool read[5] = {};
    for (unsigned int i = 1; i < 5; i++)
        read[i] = fields[i].nvmlReturn == NVML_SUCCESS && field_unsigned(fields[i], &value[i]) == 0;
    if (!read[1] || value[1] == 0) // no C2C link: the GPU answers NOT_SUPPORTED
        return;
    status.c2c_read = true;
    status.c2c_links = value[1];
    status.c2c_active_read = read[2];
    status.c2c_active = value[2];
    status.c2c_crc_read = read[3];
    status.c2c_crc = value[3];
    status.c2c_replays_read = read[4];
    status.c2c_replays = value[4];
}

// NVML reports every link of a MIG-enabled GPU as down (a driver bug that
// DCGM works around): their states tell nothing there. A link whose state
// cannot be told is not a link down: the count is told only when every link
// answered.
void read_states(nvmlDevice_t device, gpu_answers &answers, link_status &status)
{
    if (!status.count_read || mig_enabled(answers))
        return;
    nvmlEnableState_t states[max_nvlinks];
    if (nvlink_states(device, status.count, states) != NVML_SUCCESS)
        return;
    unsigned int active = 0;
    for (unsigned int link = 0; link < status.count; link++)
        active += states[link] == NVML_FEATURE_ENABLED ? 1 : 0;
    status.active_read = true;
    status.active = active;
}

// The health rule's memory of the identity: the highest active count, and the
// first failure count, taken again where the counter fell (a reset, a reload).
void compare_with_identity(link_status &status, link_identity *identity)
{
    if (identity == nullptr || !identity->known)
        return;
    if (status.active_read) {
        status.fewer_active = identity->highest_valid && status.active < identity->highest_active;
        if (!identity->highest_valid || status.active > identity->highest_active)
            identity->highest_active = status.active;
        identity->highest_valid = true;
    }
    if (status.sum_read[sum_recovery_failures]) {
        const unsigned long long failures = status.sum[sum_recovery_failures];
        if (!identity->first_valid || failures < identity->first_failures)
            identity->first_failures = failures;
        identity->first_valid = true;
        status.failures_grew = failures > identity->first_failures;
    }
}

} // namespace

void want_link_fields(gpu_answers &answers)
{
    for (unsigned int id : count_and_c2c_ids)
        want_field(answers, id);
}

void read_link_status(nvmlDevice_t device, gpu_answers &answers, unsigned int index,
                      link_status *status)
{
    *status = link_status{};
    link_identity *identity = identity_of(answers, index);
    read_count_and_c2c(answers, *status);
    read_states(device, answers, *status);
    if (status->active_read && status->count >= 1) {
        const nvmlDeviceArchitecture_t generation = generation_of(device, identity);
        if (generation <= NVML_DEVICE_ARCH_HOPPER)
            read_link_counters(device, *status);
        else if (generation == NVML_DEVICE_ARCH_BLACKWELL || generation == NVML_DEVICE_ARCH_RUBIN)
            read_link_fields(device, *status);
    }
    compare_with_identity(*status, identity);
}

bool reserve_nvlink_errors(unsigned int count)
{
    return device_table_reserve(identities, count, unknown_identity);
}

#ifdef GPU_SENSOR_FUZZ_RESET
// cppcheck-suppress unusedFunction ; called from the fuzz target, outside src/
void nvlink_errors_reset(void)
{
    device_table_free(identities);
}
#endif

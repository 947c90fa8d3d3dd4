// ecc_hourly: per-GPU hourly ECC account, kept in memory for the life of the process.
#include "ecc_hourly.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "device_table.h"
#include "gpuapi.h"
#include "metric_line.h"

namespace {

struct ecc_hour_state {
    int hour; // local hour of day of the last clear; -1 until the device is armed
    unsigned long long sb_ecc_err_prev_hr;
    unsigned long long db_ecc_err_prev_hr;
};

// Indexed by device index; grows to whatever index the library enumerates.
device_table<ecc_hour_state> states;
constexpr ecc_hour_state unarmed = {-1, 0, 0};

// The state of a device index, created unarmed when the index is first met;
// null when there is no memory for it.
ecc_hour_state *state_of(unsigned int index)
{
    return device_entry(states, index, unarmed);
}

void write_previous_hour(FILE *out, const char *host, unsigned int index,
                         const ecc_hour_state &state)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    fprintf(out, METRIC_LINE("prevhrsbiteccerror", "%llu"), host, gpu, state.sb_ecc_err_prev_hr);
    fprintf(out, METRIC_LINE("prevhrdbiteccerror", "%llu"), host, gpu, state.db_ecc_err_prev_hr);
}

// Takes the volatile totals as the hour's counts. Returns 1, keeping both
// counts as they were, when either total cannot be read: the counters still
// hold those errors, and must not be cleared before they are written.
int capture_totals(nvmlDevice_t device, ecc_hour_state &state)
{
    unsigned long long corrected = 0;
    unsigned long long uncorrected = 0;
    nvmlReturn_t corrected_result = gpuapi::nvmlDeviceGetTotalEccErrors(
        device, NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_VOLATILE_ECC, &corrected);
    nvmlReturn_t uncorrected_result = gpuapi::nvmlDeviceGetTotalEccErrors(
        device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC, &uncorrected);
    if (corrected_result != NVML_SUCCESS || uncorrected_result != NVML_SUCCESS)
        return 1;
    state.sb_ecc_err_prev_hr = corrected;
    state.db_ecc_err_prev_hr = uncorrected;
    return 0;
}

// The current ECC mode into *enabled. Returns 1 when the query fails.
int ecc_mode(nvmlDevice_t device, bool *enabled)
{
    nvmlEnableState_t current = NVML_FEATURE_DISABLED;
    nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
    if (gpuapi::nvmlDeviceGetEccMode(device, &current, &pending) != NVML_SUCCESS)
        return 1;
    *enabled = current == NVML_FEATURE_ENABLED;
    return 0;
}

} // namespace

bool ecc_enabled(nvmlDevice_t device)
{
    bool enabled = false;
    return ecc_mode(device, &enabled) == 0 && enabled;
}

bool reserve_ecc_hourly(unsigned int count)
{
    return device_table_reserve(states, count, unarmed);
}

// The last conversion of local_hour, one per thread: the time converted and its hour.
static thread_local time_t converted = -1;
static thread_local int converted_hour = -1;

// The local hour of day now; -1 when local time cannot be had. Converted once a
// second: with TZ unset, tzset stats /etc/localtime, which would cost more than
// the rest of a device's readings; it is asked again every second, so that a
// zone changed under a running agent counts, as localtime would have it.
static int local_hour(void)
{
    time_t now = time(nullptr);
    if (now != converted || converted_hour < 0) {
        tzset();
        struct tm local = {};
        converted_hour = localtime_r(&now, &local) != nullptr ? local.tm_hour : -1;
        converted = now;
    }
    return converted_hour;
}

#ifdef GPU_SENSOR_FUZZ_RESET
// cppcheck-suppress unusedFunction ; called from the fuzz target, outside src/
void ecc_hourly_reset(void)
{
    device_table_free(states);
    converted = -1;
    converted_hour = -1;
}
#endif

int lasthourECC(nvmlDevice_t device, FILE *out, const char *host, unsigned int index)
{
    int hour = local_hour();
    if (hour < 0) // no local hour to account by: leave the device as it is
        return 1;
    ecc_hour_state *found = state_of(index);
    if (found == nullptr) // no memory to keep an account in
        return 1;
    ecc_hour_state &state = *found;

    if (state.hour == hour) {
        write_previous_hour(out, host, index, state);
        return 0;
    }
    if (state.hour != -1) {
        // A capture that cannot be read is left for the next report: no lines,
        // no clear, the account as it was. ECC read as off counts nothing, so
        // the stored counts stand and the clear is tried all the same.
        bool enabled = false;
        if (ecc_mode(device, &enabled) != 0)
            return 1;
        if (enabled && capture_totals(device, state) != 0)
            return 1;
        write_previous_hour(out, host, index, state);
    } else if (!ecc_enabled(device)) {
        return 1;
    }
    // A failed clear keeps the old hour, so the next report outside it tries again.
    if (gpuapi::nvmlDeviceClearEccErrorCounts(device, NVML_VOLATILE_ECC) != NVML_SUCCESS)
        return 1;
    state.hour = hour;
    return 0;
}

// ecc_hourly: per-GPU hourly ECC account, kept in memory for the life of the process.
#include "ecc_hourly.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gpuapi.h"
#include "metric_line.h"

namespace {

struct ecc_hour_state {
    int hour; // local hour of day of the last clear; -1 until the device is armed
    unsigned long long sb_ecc_err_prev_hr;
    unsigned long long db_ecc_err_prev_hr;
};

// Indexed by device index; grows to whatever index the library enumerates.
ecc_hour_state *states;
size_t state_count;

// The state of a device index, created unarmed when the index is first met;
// null when there is no memory for it.
ecc_hour_state *state_of(unsigned int index)
{
    if (index >= state_count) {
        size_t count = state_count * 2 > index ? state_count * 2 : static_cast<size_t>(index) + 1;
        void *grown = realloc(states, count * sizeof *states);
        if (grown == nullptr)
            return nullptr;
        states = static_cast<ecc_hour_state *>(grown);
        for (size_t i = state_count; i < count; i++)
            states[i] = ecc_hour_state{-1, 0, 0};
        state_count = count;
    }
    return &states[index];
}

void write_previous_hour(const char *host, unsigned int index, const ecc_hour_state &state)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    printf(METRIC_LINE("prevhrsbiteccerror", "%llu"), host, gpu, state.sb_ecc_err_prev_hr);
    printf(METRIC_LINE("prevhrdbiteccerror", "%llu"), host, gpu, state.db_ecc_err_prev_hr);
}

// Takes the volatile totals as the hour's counts; a failed query keeps its old count.
void capture_totals(nvmlDevice_t device, ecc_hour_state &state)
{
    unsigned long long total = 0;
    if (gpuapi::nvmlDeviceGetTotalEccErrors(device, NVML_MEMORY_ERROR_TYPE_CORRECTED,
                                            NVML_VOLATILE_ECC, &total) == NVML_SUCCESS)
        state.sb_ecc_err_prev_hr = total;
    if (gpuapi::nvmlDeviceGetTotalEccErrors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED,
                                            NVML_VOLATILE_ECC, &total) == NVML_SUCCESS)
        state.db_ecc_err_prev_hr = total;
}

} // namespace

bool ecc_enabled(nvmlDevice_t device)
{
    nvmlEnableState_t current;
    nvmlEnableState_t pending;
    return gpuapi::nvmlDeviceGetEccMode(device, &current, &pending) == NVML_SUCCESS &&
           current == NVML_FEATURE_ENABLED;
}

// The last conversion of local_hour: the time converted and its hour.
static time_t converted = -1;
static int converted_hour = -1;

// The local hour of day now; -1 when local time cannot be had. Converted once a
// second: with TZ unset, every localtime call stats /etc/localtime, which would
// cost more than the rest of a device's readings.
static int local_hour(void)
{
    time_t now = time(nullptr);
    if (now != converted || converted_hour < 0) {
        const struct tm *local = localtime(&now);
        converted_hour = local != nullptr ? local->tm_hour : -1;
        converted = now;
    }
    return converted_hour;
}

#ifdef GPU_SENSOR_FUZZ_RESET
void ecc_hourly_reset(void)
{
    free(states);
    states = nullptr;
    state_count = 0;
    converted = -1;
    converted_hour = -1;
}
#endif

int lasthourECC(nvmlDevice_t device, const char *host, unsigned int index)
{
    int hour = local_hour();
    if (hour < 0) // no local hour to account by: leave the device as it is
        return 1;
    ecc_hour_state *found = state_of(index);
    if (found == nullptr) // no memory to keep an account in
        return 1;
    ecc_hour_state &state = *found;

    if (state.hour == hour) {
        write_previous_hour(host, index, state);
        return 0;
    }
    if (state.hour != -1) {
        if (ecc_enabled(device))
            capture_totals(device, state);
        write_previous_hour(host, index, state);
    } else if (!ecc_enabled(device)) {
        return 1;
    }
    // A failed clear keeps the old hour, so the next report outside it tries again.
    if (gpuapi::nvmlDeviceClearEccErrorCounts(device, NVML_VOLATILE_ECC) != NVML_SUCCESS)
        return 1;
    state.hour = hour;
    return 0;
}

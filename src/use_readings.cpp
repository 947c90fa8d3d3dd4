// use_readings: the --use group, read afresh at every report.
#include "use_readings.h"

#include "gpu_answers.h"
#include "gpuapi.h"
#include "metric_line.h"

namespace {

// The readings that are one unsigned int each, in their order.
struct unsigned_reading {
    // The whole line, which takes the host, the GPU's index and then the value: report_use passes
    // just these three, in this order, so the last conversion of an entry has to be %u.
    const char *format;
    nvmlReturn_t (*query)(nvmlDevice_t, unsigned int *);
};

const unsigned_reading power_readings[] = {
    {METRIC_LINE("powerdraw", "%u"), gpuapi::nvmlDeviceGetPowerUsage},          // milliwatts
    {METRIC_LINE("powerlimit", "%u"), gpuapi::nvmlDeviceGetEnforcedPowerLimit}, // milliwatts
};

} // namespace

// A GPU with no process answers NVML_SUCCESS and gives 0; one with three answers INSUFFICIENT_SIZE
// with *count 3, which is the answer wanted here and no failure. INSUFFICIENT_SIZE with a count
// still 0 contradicts itself, so it returns 1 as other errors do, and *count is then not to be
// used.
int process_count(nvmlDevice_t device, unsigned int *count)
{
    *count = 0;
    nvmlReturn_t result = gpuapi::nvmlDeviceGetComputeRunningProcesses_v3(device, count, nullptr);
    if (result == NVML_SUCCESS) {
        *count = 0;
        return 0;
    }
    return result == NVML_ERROR_INSUFFICIENT_SIZE && *count != 0 ? 0 : 1;
}

int slowdown_of(unsigned long long reasons)
{
    // One bit in common is enough. The software power cap is not in the mask: alone it gives 0,
    // together with a hardware slowdown 1.
    const unsigned long long faults =
        nvmlClocksThrottleReasonHwSlowdown | nvmlClocksEventReasonSwThermalSlowdown |
        nvmlClocksThrottleReasonHwThermalSlowdown | nvmlClocksThrottleReasonHwPowerBrakeSlowdown;
    return (reasons & faults) != 0 ? 1 : 0;
}

void report_use(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                unsigned int index)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d

    unsigned int processes = 0;
    if (process_count(device, &processes) == 0)
        fprintf(out, METRIC_LINE("processes", "%u"), host, gpu, processes);

    for (const unsigned_reading &reading : power_readings) {
        unsigned int value = 0;
        if (reading.query(device, &value) == NVML_SUCCESS)
            fprintf(out, reading.format, host, gpu, value);
    }

    nvmlPstates_t pstate = NVML_PSTATE_UNKNOWN;
    // pstate starts out as NVML_PSTATE_UNKNOWN, so a success that set nothing leaves the line out
    // too.
    if (gpuapi::nvmlDeviceGetPerformanceState(device, &pstate) == NVML_SUCCESS && pstate >= 0 &&
        pstate <= NVML_PSTATE_15) // 32 is unknown
        fprintf(out, METRIC_LINE("pstate", "%d"), host, gpu, static_cast<int>(pstate));

    unsigned long long reasons = 0;
    if (answer_clocks_event_reasons(answers, &reasons) == NVML_SUCCESS) {
        fprintf(out, METRIC_LINE("clockevents", "%llu"), host, gpu, reasons);
        // Worked out from the reasons just written, not from a query of its own, so the two lines
        // cannot disagree within a report.
        fprintf(out, METRIC_LINE("slowdown", "%d"), host, gpu, slowdown_of(reasons));
    }

    unsigned int mig_current = 0;
    unsigned int mig_pending = 0;
    if (answer_mig_mode(answers, &mig_current, &mig_pending) == NVML_SUCCESS)
        fprintf(out, METRIC_LINE("migmode", "%u"), host, gpu, mig_current);

    // Millijoules since the driver last loaded (Volta on): energy used is the
    // difference between two reports.
    unsigned long long energy = 0;
    if (answer_energy(answers, &energy) == NVML_SUCCESS)
        fprintf(out, METRIC_LINE("energy", "%llu"), host, gpu, energy);
}

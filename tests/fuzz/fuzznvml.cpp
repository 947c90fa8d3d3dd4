// fuzznvml: a libnvidia-ml.so.1 whose every answer comes from the fuzz input.
// Each call takes its result code from the next byte (mostly success), then
// its out-values from the bytes after: texts of any length with or without a
// NUL, whole PCI records of raw bytes, up to 16 GPUs, any ECC mode value, and
// successes that write their record only in part or not at all. The agent's
// arguments are checked as simnvml checks them.
// Past the end of the input every call answers 999 and every byte reads as 0.
// The fuzz target draws its clock from the same bytes, in call order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <vector>

#include "fuzz_log.h"
#include "nvml_abi.h"
#include "xid_events.h" // xid_drain_bound

namespace {

const uint8_t *answers;
size_t answers_left;

uint8_t next_byte(void)
{
    if (answers_left == 0)
        return 0;
    answers_left--;
    return *answers++;
}

void next_bytes(void *out, size_t n)
{
    auto *bytes = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < n; i++)
        bytes[i] = next_byte();
}

// The event waits since the last count query: one report's.
unsigned int waits_in_report;

// Set by the last success whose record is written only in part (or not at
// all): its share of the record, in sixteenths.
unsigned int written_sixteenths = 16;

// Success most of the time; otherwise one of the results a real library gives,
// or any int at all. A success below 176 writes its whole record; 176 to 191
// write only its first 0 to 15 sixteenths, and a text then has no NUL.
nvmlReturn_t next_result(void)
{
    static const int results[] = {1, 2, 3, 4, 7, 9, 13, 15, 18, 999};
    written_sixteenths = 16;
    if (answers_left == 0)
        return NVML_ERROR_UNKNOWN;
    uint8_t b = next_byte();
    if (b < 176)
        return NVML_SUCCESS;
    if (b < 192) {
        written_sixteenths = b - 176u;
        return NVML_SUCCESS;
    }
    if (b == 255) {
        int any;
        next_bytes(&any, sizeof any);
        return static_cast<nvmlReturn_t>(any);
    }
    return static_cast<nvmlReturn_t>(results[b % (sizeof results / sizeof *results)]);
}

template <typename T> nvmlReturn_t answer(T *out)
{
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS)
        next_bytes(out, sizeof *out * written_sixteenths / 16);
    return result;
}

// The checks simnvml makes of the agent's arguments; here a wrong one is a
// finding, so it aborts. The handles are those nvmlDeviceGetHandleByIndex_v2
// hands out: index plus one, for at most 16 GPUs.
void check(bool valid, const char *what)
{
    if (valid)
        return;
    static const char prefix[] = "fuzznvml: the agent passed a wrong ";
    if (write(2, prefix, sizeof prefix - 1) < 0 || write(2, what, strlen(what)) < 0 ||
        write(2, "\n", 1) < 0)
        abort();
    abort();
}

void check_device(nvmlDevice_t device)
{
    uintptr_t handle = reinterpret_cast<uintptr_t>(device);
    check(handle >= 1 && handle <= 16, "device handle");
}

// MIG devices' handles, from nvmlDeviceGetMigDeviceHandleByIndex: slot plus 17.
void check_mig_device(nvmlDevice_t device)
{
    uintptr_t handle = reinterpret_cast<uintptr_t>(device);
    check(handle >= 17 && handle < 17 + 64, "MIG device handle");
}

// The queries a GPU and a MIG device both answer.
void check_device_or_mig(nvmlDevice_t device)
{
    uintptr_t handle = reinterpret_cast<uintptr_t>(device);
    check(handle >= 1 && handle < 17 + 64, "device or MIG device handle");
}

} // namespace

#define FUZZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// GPM samples: records of a pool, each live between its allocation and its
// free, filled once a sample is taken into it. A new input starts with none.
struct gpm_sample_record {
    bool live, filled;
};
gpm_sample_record gpm_pool[512];
} // namespace

namespace {
// This input's log, for the oracle.
std::vector<fuzz_log_entry> xid_log;

void log_entry(fuzz_log_kind kind, uintptr_t handle = 0, const nvmlEventData_t *event = nullptr)
{
    fuzz_log_entry entry = {kind, handle, 0, 0, 0, 0};
    if (event != nullptr)
        entry = {kind,
                 reinterpret_cast<uintptr_t>(event->device),
                 event->eventType,
                 event->eventData,
                 event->gpuInstanceId,
                 event->computeInstanceId};
    xid_log.push_back(entry);
}

// The throttle counters the agent must ask, in its order, for the driver
// version last handed out: 269 to 271 from R590, 251 to 253 on R575, and
// neither where the branch is R580 (whose headers disagree), older or unknown.
const unsigned int fields_r590[] = {74, 269, 75, 270, 271};
const unsigned int fields_r575[] = {74, 251, 75, 252, 253};
const unsigned int fields_unknown[] = {74, 75};
const unsigned int *throttle_fields = fields_unknown;
unsigned int throttle_count = 2;
} // namespace

FUZZ_EXPORT void fuzznvml_set_answers(const uint8_t *data, size_t size)
{
    answers = data;
    answers_left = size;
    memset(gpm_pool, 0, sizeof gpm_pool);
    throttle_fields = fields_unknown;
    throttle_count = 2;
    xid_log.clear();
}

FUZZ_EXPORT const fuzz_log_entry *fuzznvml_log(size_t *count)
{
    *count = xid_log.size();
    return xid_log.data();
}

FUZZ_EXPORT uint8_t fuzznvml_next_byte(void)
{
    return next_byte();
}

FUZZ_EXPORT size_t fuzznvml_answers_left(void)
{
    return answers_left;
}

FUZZ_EXPORT nvmlReturn_t nvmlInit_v2(void)
{
    return next_result();
}

FUZZ_EXPORT nvmlReturn_t nvmlShutdown(void)
{
    return next_result();
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    waits_in_report = 0;
    nvmlReturn_t result = next_result();
    // Up to 16 GPUs reach every path of the report; the large counts are the
    // tests' job, and here they would only make each run slow.
    if (result == NVML_SUCCESS)
        *count = next_byte() % 17;
    fuzz_log_entry entry = {log_count_query,
                            0,
                            static_cast<unsigned long long>(result),
                            result == NVML_SUCCESS ? *count : 0,
                            0,
                            0};
    xid_log.push_back(entry);
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    check(index < 16 && device != nullptr, "index");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS)
        *device = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(index) + 1);
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    check_device_or_mig(device);
    check(name != nullptr && length > 0, "name buffer");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        size_t n = next_byte(); // may fill the whole buffer, with no NUL
        for (size_t i = 0; i < n && i < length; i++)
            name[i] = static_cast<char>(next_byte());
        if (n < length && written_sixteenths == 16) // else shorter than the buffer, with no NUL
            name[n] = '\0';
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    check_device(device);
    return answer(pci);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    check_device(device);
    return answer(speed);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                                unsigned int *clock)
{
    check_device(device);
    check(type == NVML_CLOCK_GRAPHICS, "clock type");
    return answer(clock);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    check_device_or_mig(device);
    return answer(memory);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                       nvmlUtilization_t *utilization)
{
    check_device(device);
    return answer(utilization);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                              nvmlEnableState_t *pending)
{
    check_device(device);
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        // Mostly 0 or 1, sometimes a value no enum names.
        uint8_t b = next_byte();
        if (written_sixteenths >= 8) // the current mode, and maybe the pending one
            *current = static_cast<nvmlEnableState_t>(b < 250 ? b & 1 : b);
        nvmlEnableState_t next = static_cast<nvmlEnableState_t>(next_byte() & 1);
        if (written_sixteenths == 16)
            *pending = next;
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device,
                                                     nvmlMemoryErrorType_t error_type,
                                                     nvmlEccCounterType_t counter_type,
                                                     unsigned long long *count)
{
    check_device(device);
    check(error_type == NVML_MEMORY_ERROR_TYPE_CORRECTED ||
              error_type == NVML_MEMORY_ERROR_TYPE_UNCORRECTED,
          "error type");
    check(counter_type == NVML_VOLATILE_ECC, "counter type");
    return answer(count);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device,
                                                       nvmlEccCounterType_t counter_type)
{
    check_device(device);
    check(counter_type == NVML_VOLATILE_ECC, "counter type");
    return next_result();
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device,
                                                  nvmlTemperatureSensors_t sensor,
                                                  unsigned int *temperature)
{
    check_device(device);
    check(sensor == NVML_TEMPERATURE_GPU, "sensor");
    return answer(temperature);
}

// ---- the successors of removed calls ---------------------------------------

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    check_device(device);
    return answer(pci);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device,
                                                   nvmlTemperature_v1_t *temperature)
{
    check_device(device);
    check(temperature != nullptr && temperature->version == nvmlTemperature_v1,
          "temperature record version");
    check(temperature->sensorType == NVML_TEMPERATURE_GPU, "sensor");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) // the library writes the temperature alone
        next_bytes(&temperature->temperature,
                   sizeof temperature->temperature * written_sixteenths / 16);
    return result;
}

// ---- --health ---------------------------------------------------------------

namespace {
int event_set_storage;
const nvmlEventSet_t event_set = reinterpret_cast<nvmlEventSet_t>(&event_set_storage);
// The handle the last create wrote: none at all, at times, as DCGM's injection
// library does, and the null one is then the set.
nvmlEventSet_t set_written;
} // namespace

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid, unsigned int length)
{
    return nvmlDeviceGetName(device, uuid, length); // any text, as the name
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char *serial, unsigned int length)
{
    return nvmlDeviceGetName(device, serial, length);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int *corrected,
                                                   unsigned int *uncorrected, unsigned int *pending,
                                                   unsigned int *failure)
{
    check_device(device);
    check(corrected != nullptr && uncorrected != nullptr && pending != nullptr &&
              failure != nullptr,
          "remapped rows outputs");
    unsigned int rows[4] = {};
    nvmlReturn_t result = answer(&rows);
    if (result == NVML_SUCCESS) {
        *corrected = rows[0];
        *uncorrected = rows[1];
        *pending = rows[2] % 3; // mostly 0 or 1
        *failure = rows[3] % 3;
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                                nvmlEnableState_t *pending)
{
    check_device(device);
    return answer(pending);
}

// A version text from a few real and broken ones, chosen by a byte.
FUZZ_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char *version, unsigned int length)
{
    check(version != nullptr && length == NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE,
          "driver version buffer");
    throttle_fields = fields_unknown;
    throttle_count = 2;
    nvmlReturn_t result = next_result();
    if (result != NVML_SUCCESS || written_sixteenths != 16) // a part written: nothing
        return result;
    static const struct {
        const char *text;
        unsigned int branch; // 0: none
    } versions[] = {{"590.48.01", 590},
                    {"575.57.08", 575},
                    {"580.95.05", 580},
                    {"570.172.08", 570},
                    {"5800.1", 5800},
                    {"58000.1", 0},
                    {"", 0},
                    {"r580.95", 0},
                    {"579.", 579}};
    const uint8_t pick = next_byte() % 10;
    if (pick == 9) { // the whole buffer, with no NUL
        memset(version, '5', length);
        return result;
    }
    memcpy(version, versions[pick].text, strlen(versions[pick].text) + 1);
    const unsigned int branch = versions[pick].branch;
    if (branch >= 590) {
        throttle_fields = fields_r590;
        throttle_count = 5;
    } else if (branch >= 575 && branch < 580) {
        throttle_fields = fields_r575;
        throttle_count = 5;
    }
    return result;
}

namespace {
// The agent's field calls: the recovery action alone; the NVLink count with
// the C2C fields; the throttle counters of --activity that the driver's
// branch numbers, in order; each group's in one call, in that order; or every
// link's four NVLink5 fields, the link as scope.
bool fields_as_asked(int count, const nvmlFieldValue_t *values)
{
    static const unsigned int recovery_action[1] = {230};
    static const unsigned int links_and_c2c[5] = {91, 170, 171, 231, 232};
    static const unsigned int nvlink5[4] = {213, 214, 219, 221};
    if (count % 4 == 0 && count <= 64 * 4 && values[0].fieldId == 213) {
        for (int i = 0; i < count; i++)
            if (values[i].fieldId != nvlink5[i % 4] ||
                values[i].scopeId != static_cast<unsigned int>(i) / 4)
                return false;
        return true;
    }
    // The report's one call: each group's part, in this order, where given.
    int at = 0;
    auto part = [&](const unsigned int *ids, unsigned int n) {
        if (n == 0 || at + static_cast<int>(n) > count || values[at].fieldId != ids[0])
            return;
        for (unsigned int i = 0; i < n; i++)
            if (values[at + static_cast<int>(i)].fieldId != ids[i] ||
                values[at + static_cast<int>(i)].scopeId != 0)
                return;
        at += static_cast<int>(n);
    };
    part(recovery_action, 1);
    part(links_and_c2c, 5);
    part(throttle_fields, throttle_count);
    return at == count;
}
} // namespace

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count,
                                                  nvmlFieldValue_t *values)
{
    check_device(device);
    check(values != nullptr && count > 0, "field count");
    check(fields_as_asked(count, values), "field ids, scopes or count");
    nvmlReturn_t result = next_result();
    if (result != NVML_SUCCESS)
        return result;
    const unsigned int sixteenths = written_sixteenths;
    for (int i = 0; i < count; i++) {
        uint8_t type = next_byte();
        values[i].valueType = static_cast<nvmlValueType_t>(type < 250 ? type % 7 : type);
        values[i].nvmlReturn = next_result();
        next_bytes(&values[i].value, sizeof values[i].value * sixteenths / 16);
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t *set)
{
    check(set != nullptr, "event set output");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        set_written = written_sixteenths == 16 ? event_set : nullptr;
        if (set_written != nullptr)
            *set = event_set;
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set)
{
    check(set == set_written, "event set");
    log_entry(log_set_freed); // the set is gone whatever the free answers
    return next_result();
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long types,
                                                  nvmlEventSet_t set)
{
    check_device(device);
    check(set == set_written, "event set");
    check(types == nvmlEventTypeXidCriticalError, "event types");
    const nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS)
        log_entry(log_registered, reinterpret_cast<uintptr_t>(device));
    return result;
}

// Mostly none waiting; else a failure, or an event for one of the GPUs'
// handles or one no GPU has, of any type, written in part, whole or not at all.
FUZZ_EXPORT nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t *data,
                                             unsigned int timeout_ms)
{
    check(set == set_written && data != nullptr, "event set");
    // 0 may wait for ever on some drivers; more would hold a report.
    check(timeout_ms == 1, "event wait timeout: 1 ms, never 0");
    check(++waits_in_report <= xid_drain_bound, "number of waits in one report: past the bound");
    if (answers_left == 0)
        return NVML_ERROR_UNKNOWN;
    uint8_t b = next_byte();
    if (b >= 96)
        return NVML_ERROR_TIMEOUT;
    if (b >= 80) // GPU lost, an argument or support refused (the set kept), or 999
        return static_cast<nvmlReturn_t>(b == 80 ? 15 : b == 81 ? 2 : b == 82 ? 3 : 999);
    nvmlEventData_t event = {};
    event.device = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(next_byte() % 20));
    event.eventType = next_byte() < 200 ? nvmlEventTypeXidCriticalError : next_byte();
    next_bytes(&event.eventData, sizeof event.eventData);
    // The MIG instance it hit, where attributable: a small id, or none.
    unsigned int *const ids[] = {&event.gpuInstanceId, &event.computeInstanceId};
    for (unsigned int *id : ids) {
        uint8_t id_byte = next_byte();
        *id = id_byte < 192 ? id_byte % 8 : 0xFFFFFFFFU;
    }
    size_t written = b < 72 ? sizeof event : sizeof event * (b - 72) / 8;
    memcpy(data, &event, written);
    nvmlEventData_t held = {}; // as the agent's zeroed record holds it
    memcpy(&held, &event, written);
    log_entry(log_event, 0, &held);
    return NVML_SUCCESS;
}

// ---- --use ------------------------------------------------------------------

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device,
                                                                 unsigned int *count,
                                                                 nvmlProcessInfo_t *infos)
{
    check_device_or_mig(device);
    check(count != nullptr && *count == 0 && infos == nullptr,
          "process query: a count of 0 and no array");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS || result == NVML_ERROR_INSUFFICIENT_SIZE)
        next_bytes(count, sizeof *count * written_sixteenths / 16);
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int *milliwatts)
{
    check_device(device);
    return answer(milliwatts);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device,
                                                         unsigned int *milliwatts)
{
    check_device(device);
    return answer(milliwatts);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t *state)
{
    check_device(device);
    return answer(state);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                                unsigned long long *reasons)
{
    check_device(device);
    return answer(reasons);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int *current_mode,
                                              unsigned int *pending_mode)
{
    check_device(device);
    check(current_mode != nullptr && pending_mode != nullptr, "MIG mode outputs");
    unsigned int modes[2] = {};
    nvmlReturn_t result = answer(&modes);
    if (result == NVML_SUCCESS) {
        *current_mode = modes[0];
        *pending_mode = modes[1];
    }
    return result;
}

// ---- --mig ------------------------------------------------------------------

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int *count)
{
    check_device(device);
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) // mostly up to 8, at times past the agent's bound of 64
        *count = next_byte() < 240 ? next_byte() % 9 : next_byte();
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device,
                                                             unsigned int index, nvmlDevice_t *mig)
{
    check_device(device);
    check(index < 64 && mig != nullptr, "MIG slot");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS)
        *mig = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(index) + 17);
    return result == NVML_ERROR_INSUFFICIENT_SIZE ? NVML_ERROR_NOT_FOUND : result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetGpuInstanceId(nvmlDevice_t device, unsigned int *id)
{
    check_mig_device(device);
    return answer(id);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int *id)
{
    check_mig_device(device);
    return answer(id);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetAttributes_v2(nvmlDevice_t device,
                                                    nvmlDeviceAttributes_t *attributes)
{
    check_mig_device(device);
    return answer(attributes);
}

// ---- --links ----------------------------------------------------------------

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    check_device(device);
    return answer(out);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    check_device(device);
    return answer(out);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    check_device(device);
    return answer(out);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    check_device(device);
    return answer(out);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int *out)
{
    check_device(device);
    return answer(out);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                                  nvmlEnableState_t *active)
{
    check_device(device);
    check(link < 64 && active != nullptr, "NVLink: past the agent's bound of 64");
    nvmlReturn_t result = next_result();
    next_bytes(active, sizeof *active * written_sixteenths / 16); // a failure may write too
    return result;
}

// A generation: mostly one with NVLink errors to read (Hopper, Blackwell,
// Rubin), else any value.
FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetArchitecture(nvmlDevice_t device,
                                                   nvmlDeviceArchitecture_t *architecture)
{
    check_device(device);
    check(architecture != nullptr, "architecture output");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        static const unsigned int generations[] = {7, 9, 10, 13, 11, 0xFFFFFFFFU};
        const uint8_t b = next_byte();
        *architecture = b < 240 ? generations[b % 6] : b;
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned int link,
                                                         nvmlNvLinkErrorCounter_t counter,
                                                         unsigned long long *value)
{
    check_device(device);
    check(link < 64 && static_cast<unsigned int>(counter) < 4 && value != nullptr,
          "NVLink error counter: a link past 64, or a counter other than the four");
    return answer(value);
}

// The versions a driver knows: v3 or v2 (the first answers 25 to v3), from the input.
FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetGpuFabricInfoV(nvmlDevice_t device,
                                                     nvmlGpuFabricInfoV_t *info)
{
    check_device(device);
    check(info != nullptr &&
              (info->version == nvmlGpuFabricInfo_v3 || info->version == nvmlGpuFabricInfo_v2),
          "fabric record version");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        size_t size = info->version == nvmlGpuFabricInfo_v3 ? sizeof *info : 36;
        // The version stays the caller's; the rest as the input says.
        next_bytes(reinterpret_cast<unsigned char *>(info) + 4,
                   (size - 4) * written_sixteenths / 16);
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetGpuFabricInfo(nvmlDevice_t device, nvmlGpuFabricInfo_t *info)
{
    check_device(device);
    check(info != nullptr, "fabric record");
    return answer(info);
}

// The versions a driver knows: v2, or v1 alone (answering 25 to v2), from the input.
FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPlatformInfo(nvmlDevice_t device, nvmlPlatformInfo_t *info)
{
    check_device(device);
    check(info != nullptr &&
              (info->version == nvmlPlatformInfo_v2 || info->version == nvmlPlatformInfo_v1),
          "platform record version");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) // the version stays the caller's; the rest as the input says
        next_bytes(reinterpret_cast<unsigned char *>(info) + 4,
                   (sizeof *info - 4) * written_sixteenths / 16);
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device,
                                                             unsigned long long *millijoules)
{
    check_device(device);
    return answer(millijoules);
}

// ---- --activity -------------------------------------------------------------

namespace {

gpm_sample_record *live_sample(nvmlGpmSample_t sample)
{
    auto *record = reinterpret_cast<gpm_sample_record *>(sample);
    check(record >= gpm_pool && record < gpm_pool + sizeof gpm_pool / sizeof *gpm_pool &&
              record->live,
          "GPM sample: never allocated, or freed");
    return record;
}

} // namespace

// Samples after lastSeen, each a step of 0 to 254 µs from the one before (0 a
// repeat), or one before lastSeen; values mostly percentages.
FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                              unsigned long long last_seen,
                                              nvmlValueType_t *value_type, unsigned int *count,
                                              nvmlSample_t *samples)
{
    check_device(device);
    check(type == NVML_GPU_UTILIZATION_SAMPLES || type == NVML_MEMORY_UTILIZATION_SAMPLES,
          "sample type");
    check(value_type != nullptr && count != nullptr && *count == 256 && samples != nullptr,
          "sample buffer");
    nvmlReturn_t result = next_result();
    if (result != NVML_SUCCESS)
        return result;
    uint8_t type_byte = next_byte();
    *value_type = static_cast<nvmlValueType_t>(type_byte < 240 ? 1 : type_byte % 8);
    uint8_t n = next_byte();
    unsigned int given = n == 255 ? 256 : n; // 255: the whole buffer, and no more
    unsigned long long at = last_seen;
    const unsigned int written = given * written_sixteenths / 16;
    for (unsigned int i = 0; i < written; i++) {
        uint8_t step = next_byte();
        samples[i].timeStamp = step == 255 ? last_seen - 1 : at += step;
        uint8_t value = next_byte();
        if (value <= 100)
            samples[i].sampleValue.uiVal = value;
        else
            next_bytes(&samples[i].sampleValue.uiVal, sizeof samples[i].sampleValue.uiVal);
    }
    *count = given; // at times more than it wrote
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlGpmQueryDeviceSupport(nvmlDevice_t device, nvmlGpmSupport_t *support)
{
    check_device(device);
    check(support != nullptr && support->version == 1, "GPM support record");
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS && written_sixteenths == 16)
        support->isSupportedDevice = next_byte();
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlGpmSampleAlloc(nvmlGpmSample_t *sample)
{
    check(sample != nullptr, "GPM sample output");
    nvmlReturn_t result = next_result();
    if (result != NVML_SUCCESS)
        return result;
    for (gpm_sample_record &record : gpm_pool)
        if (!record.live) {
            record = gpm_sample_record{true, false};
            *sample = reinterpret_cast<nvmlGpmSample_t>(&record);
            return result;
        }
    check(false, "number of GPM samples: more than 512");
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlGpmSampleFree(nvmlGpmSample_t sample)
{
    live_sample(sample)->live = false; // whatever it answers, as a driver frees it
    return next_result();
}

FUZZ_EXPORT nvmlReturn_t nvmlGpmSampleGet(nvmlDevice_t device, nvmlGpmSample_t sample)
{
    check_device(device);
    gpm_sample_record *record = live_sample(sample);
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS)
        record->filled = true;
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlGpmMigSampleGet(nvmlDevice_t device, unsigned int gpu_instance_id,
                                             nvmlGpmSample_t sample)
{
    (void)gpu_instance_id;
    return nvmlGpmSampleGet(device, sample);
}

// Each metric's result and value: mostly a percentage, at times a half, not a
// number, infinite, just out of range, or any bytes.
FUZZ_EXPORT nvmlReturn_t nvmlGpmMetricsGet(nvmlGpmMetricsGet_t *get)
{
    check(get != nullptr && get->version == 1 && get->numMetrics == 5, "GPM metrics request");
    const gpm_sample_record *older = live_sample(get->sample1);
    const gpm_sample_record *newer = live_sample(get->sample2);
    check(older != newer && older->filled && newer->filled, "GPM samples: two taken ones");
    static const unsigned int ids[5] = {1, 2, 3, 5, 10};
    for (unsigned int i = 0; i < 5; i++)
        check(get->metrics[i].metricId == ids[i], "GPM metric id");
    nvmlReturn_t result = next_result();
    if (result != NVML_SUCCESS || written_sixteenths != 16)
        return result; // a success that fills nothing, at times
    for (unsigned int i = 0; i < 5; i++) {
        nvmlGpmMetric_t &metric = get->metrics[i];
        metric.nvmlReturn = next_result();
        uint8_t choice = next_byte();
        if (choice <= 100)
            metric.value = choice;
        else if (choice <= 110)
            metric.value = choice - 101 + 0.5;
        else if (choice == 111)
            metric.value = __builtin_nan("");
        else if (choice == 112)
            metric.value = __builtin_inf();
        else if (choice == 113)
            metric.value = -0.5;
        else if (choice == 114)
            metric.value = 100.5;
        else
            next_bytes(&metric.value, sizeof metric.value);
    }
    return result;
}

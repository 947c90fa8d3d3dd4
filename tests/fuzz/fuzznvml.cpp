// fuzznvml: a libnvidia-ml.so.1 whose every answer comes from the fuzz input.
// Each call takes its result code from the next byte (mostly success), then
// its out-values from the bytes after: texts of any length with or without a
// NUL, whole PCI records of raw bytes, up to 16 GPUs, any ECC mode value.
// Past the end of the input every call answers 999 and every byte reads as 0.
// The fuzz target draws its clock from the same bytes, in call order.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nvml_abi.h"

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

// Success most of the time; otherwise one of the results a real library gives,
// or any int at all.
nvmlReturn_t next_result(void)
{
    static const int results[] = {1, 2, 3, 4, 7, 9, 13, 15, 18, 999};
    if (answers_left == 0)
        return NVML_ERROR_UNKNOWN;
    uint8_t b = next_byte();
    if (b < 192)
        return NVML_SUCCESS;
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
        next_bytes(out, sizeof *out);
    return result;
}

} // namespace

#define FUZZ_EXPORT extern "C" __attribute__((visibility("default")))

FUZZ_EXPORT void fuzznvml_set_answers(const uint8_t *data, size_t size)
{
    answers = data;
    answers_left = size;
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
    nvmlReturn_t result = next_result();
    // Up to 16 GPUs reach every path of the report; the large counts are the
    // tests' job, and here they would only make each run slow.
    if (result == NVML_SUCCESS)
        *count = next_byte() % 17;
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS)
        *device = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(index) + 1);
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t, char *name, unsigned int length)
{
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        size_t n = next_byte(); // may fill the whole buffer, with no NUL
        for (size_t i = 0; i < n && i < length; i++)
            name[i] = static_cast<char>(next_byte());
        if (n < length)
            name[n] = '\0';
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t, nvmlPciInfo_t *pci)
{
    return answer(pci);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t, unsigned int *speed)
{
    return answer(speed);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t, nvmlClockType_t, unsigned int *clock)
{
    return answer(clock);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t, nvmlMemory_t *memory)
{
    return answer(memory);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t, nvmlUtilization_t *utilization)
{
    return answer(utilization);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t, nvmlEnableState_t *current,
                                              nvmlEnableState_t *pending)
{
    nvmlReturn_t result = next_result();
    if (result == NVML_SUCCESS) {
        // Mostly 0 or 1, sometimes a value no enum names.
        uint8_t b = next_byte();
        *current = static_cast<nvmlEnableState_t>(b < 250 ? b & 1 : b);
        *pending = static_cast<nvmlEnableState_t>(next_byte() & 1);
    }
    return result;
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t, nvmlMemoryErrorType_t,
                                                     nvmlEccCounterType_t,
                                                     unsigned long long *count)
{
    return answer(count);
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t, nvmlEccCounterType_t)
{
    return next_result();
}

FUZZ_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t, nvmlTemperatureSensors_t,
                                                  unsigned int *temperature)
{
    return answer(temperature);
}

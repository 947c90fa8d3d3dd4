/* plain_report: the baseline report, as plain C would write it. */
#include "plain_report.h"

#include <dlfcn.h>
#include <stdio.h>

#include "nvml_abi.h"

static nvmlReturn_t (*get_count)(unsigned int *);
static nvmlReturn_t (*get_handle)(unsigned int, nvmlDevice_t *);
static nvmlReturn_t (*get_name)(nvmlDevice_t, char *, unsigned int);
static nvmlReturn_t (*get_pci)(nvmlDevice_t, nvmlPciInfo_t *);
static nvmlReturn_t (*get_fan)(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_clock)(nvmlDevice_t, nvmlClockType_t, unsigned int *);
static nvmlReturn_t (*get_memory)(nvmlDevice_t, nvmlMemory_t *);
static nvmlReturn_t (*get_utilization)(nvmlDevice_t, nvmlUtilization_t *);
static nvmlReturn_t (*get_ecc_mode)(nvmlDevice_t, nvmlEnableState_t *, nvmlEnableState_t *);
static nvmlReturn_t (*get_ecc_total)(nvmlDevice_t, nvmlMemoryErrorType_t, nvmlEccCounterType_t,
                                     unsigned long long *);
static nvmlReturn_t (*get_temperature)(nvmlDevice_t, nvmlTemperatureSensors_t, unsigned int *);
/* --mig */
static nvmlReturn_t (*get_mig_mode)(nvmlDevice_t, unsigned int *, unsigned int *);
static nvmlReturn_t (*get_mig_count)(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_mig_handle)(nvmlDevice_t, unsigned int, nvmlDevice_t *);
static nvmlReturn_t (*get_uuid)(nvmlDevice_t, char *, unsigned int);
static nvmlReturn_t (*get_gi)(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_ci)(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_attributes)(nvmlDevice_t, nvmlDeviceAttributes_t *);
static nvmlReturn_t (*get_processes)(nvmlDevice_t, unsigned int *, nvmlProcessInfo_t *);

int plain_load(void)
{
    void *library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return 1;
    nvmlReturn_t (*init)(void) = (nvmlReturn_t(*)(void))dlsym(library, "nvmlInit_v2");
    *(void **)&get_count = dlsym(library, "nvmlDeviceGetCount_v2");
    *(void **)&get_handle = dlsym(library, "nvmlDeviceGetHandleByIndex_v2");
    *(void **)&get_name = dlsym(library, "nvmlDeviceGetName");
    *(void **)&get_pci = dlsym(library, "nvmlDeviceGetPciInfo_v2");
    *(void **)&get_fan = dlsym(library, "nvmlDeviceGetFanSpeed");
    *(void **)&get_clock = dlsym(library, "nvmlDeviceGetClockInfo");
    *(void **)&get_memory = dlsym(library, "nvmlDeviceGetMemoryInfo");
    *(void **)&get_utilization = dlsym(library, "nvmlDeviceGetUtilizationRates");
    *(void **)&get_ecc_mode = dlsym(library, "nvmlDeviceGetEccMode");
    *(void **)&get_ecc_total = dlsym(library, "nvmlDeviceGetTotalEccErrors");
    *(void **)&get_temperature = dlsym(library, "nvmlDeviceGetTemperature");
    *(void **)&get_mig_mode = dlsym(library, "nvmlDeviceGetMigMode");
    *(void **)&get_mig_count = dlsym(library, "nvmlDeviceGetMaxMigDeviceCount");
    *(void **)&get_mig_handle = dlsym(library, "nvmlDeviceGetMigDeviceHandleByIndex");
    *(void **)&get_uuid = dlsym(library, "nvmlDeviceGetUUID");
    *(void **)&get_gi = dlsym(library, "nvmlDeviceGetGpuInstanceId");
    *(void **)&get_ci = dlsym(library, "nvmlDeviceGetComputeInstanceId");
    *(void **)&get_attributes = dlsym(library, "nvmlDeviceGetAttributes_v2");
    *(void **)&get_processes = dlsym(library, "nvmlDeviceGetComputeRunningProcesses_v3");
    return init == NULL || init() != NVML_SUCCESS;
}

/* The MIG lines of one GPU: the same calls and lines as --mig makes. */
static void plain_mig(nvmlDevice_t device, const char *host, int gpu)
{
    unsigned int current, pending, slots;
    if (get_mig_mode(device, &current, &pending) != NVML_SUCCESS || current != 1 ||
        get_mig_count(device, &slots) != NVML_SUCCESS)
        return;
    nvmlDevice_t found[64];
    unsigned int at[64], n = 0;
    for (unsigned int slot = 0; slot < slots && slot < 64; slot++)
        if (get_mig_handle(device, slot, &found[n]) == NVML_SUCCESS)
            at[n++] = slot;
    printf("%s:gpu.%d.migdevices:%u\n", host, gpu, n);
    for (unsigned int i = 0; i < n; i++) {
        char text[96];
        unsigned int value;
        nvmlDeviceAttributes_t attributes;
        nvmlMemory_t memory;
        if (get_uuid(found[i], text, sizeof text) == NVML_SUCCESS)
            printf("%s:gpu.%d.mig.%u.uuid:%s\n", host, gpu, at[i], text);
        if (get_name(found[i], text, sizeof text) == NVML_SUCCESS)
            printf("%s:gpu.%d.mig.%u.name:%s\n", host, gpu, at[i], text);
        if (get_gi(found[i], &value) == NVML_SUCCESS)
            printf("%s:gpu.%d.mig.%u.gi:%u\n", host, gpu, at[i], value);
        if (get_ci(found[i], &value) == NVML_SUCCESS)
            printf("%s:gpu.%d.mig.%u.ci:%u\n", host, gpu, at[i], value);
        if (get_attributes(found[i], &attributes) == NVML_SUCCESS) {
            printf("%s:gpu.%d.mig.%u.sms:%u\n", host, gpu, at[i], attributes.multiprocessorCount);
            printf("%s:gpu.%d.mig.%u.slices:%u\n", host, gpu, at[i],
                   attributes.gpuInstanceSliceCount);
        }
        if (get_memory(found[i], &memory) == NVML_SUCCESS) {
            printf("%s:gpu.%d.mig.%u.memfree:%llu\n", host, gpu, at[i], memory.free);
            printf("%s:gpu.%d.mig.%u.memused:%llu\n", host, gpu, at[i], memory.used);
            printf("%s:gpu.%d.mig.%u.memtotal:%llu\n", host, gpu, at[i], memory.total);
        }
        value = 0;
        nvmlReturn_t result = get_processes(found[i], &value, NULL);
        if (result == NVML_SUCCESS || result == NVML_ERROR_INSUFFICIENT_SIZE)
            printf("%s:gpu.%d.mig.%u.processes:%u\n", host, gpu, at[i], value);
    }
}

void plain_report(const char *host)
{
    plain_report_with(host, 0);
}

void plain_report_with(const char *host, int mig)
{
    unsigned int count = 0;
    nvmlReturn_t result = get_count ? get_count(&count) : NVML_ERROR_UNINITIALIZED;
    if (result != NVML_SUCCESS) {
        fprintf(stderr, "nvmlDeviceGetCount err: %d\n", result);
        return;
    }
    for (unsigned int i = 0; i < count; i++) {
        int gpu = (int)i;
        nvmlDevice_t device;
        result = get_handle(i, &device);
        if (result != NVML_SUCCESS) {
            fprintf(stderr, "nvmlDeviceGetHandleByIndex err: %d\n", result);
            continue;
        }
        char name[96]; /* NVML_DEVICE_NAME_V2_BUFFER_SIZE */
        if (get_name(device, name, sizeof name) == NVML_SUCCESS)
            printf("%s:gpu.%d.name:%s\n", host, gpu, name);
        nvmlPciInfo_t pci;
        if (get_pci(device, &pci) == NVML_SUCCESS)
            printf("%s:gpu.%d.busId:%s\n", host, gpu, pci.busIdLegacy);
        unsigned int fan;
        result = get_fan(device, &fan);
        if (result == NVML_SUCCESS)
            printf("%s:gpu.%d.fanspeed:%u\n", host, gpu, fan);
        else if (result == NVML_ERROR_NOT_SUPPORTED)
            printf("%s:gpu.%d.fanspeed:0\n", host, gpu);
        unsigned int clock;
        if (get_clock(device, NVML_CLOCK_GRAPHICS, &clock) == NVML_SUCCESS)
            printf("%s:gpu.%d.clockspeed:%u\n", host, gpu, clock);
        nvmlMemory_t memory;
        if (get_memory(device, &memory) == NVML_SUCCESS) {
            printf("%s:gpu.%d.memfree:%llu\n", host, gpu, memory.free);
            printf("%s:gpu.%d.memused:%llu\n", host, gpu, memory.used);
            printf("%s:gpu.%d.memtotal:%llu\n", host, gpu, memory.total);
        }
        nvmlUtilization_t utilization;
        if (get_utilization(device, &utilization) == NVML_SUCCESS) {
            printf("%s:gpu.%d.utilgpu:%u\n", host, gpu, utilization.gpu);
            printf("%s:gpu.%d.utilmem:%u\n", host, gpu, utilization.memory);
        }
        /* The agent's previous-hour lines, without the account behind them. */
        printf("%s:gpu.%d.prevhrsbiteccerror:%llu\n", host, gpu, 0ULL);
        printf("%s:gpu.%d.prevhrdbiteccerror:%llu\n", host, gpu, 0ULL);
        nvmlEnableState_t current, pending;
        if (get_ecc_mode(device, &current, &pending) == NVML_SUCCESS &&
            current == NVML_FEATURE_ENABLED) {
            unsigned long long total;
            if (get_ecc_total(device, NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_VOLATILE_ECC,
                              &total) == NVML_SUCCESS)
                printf("%s:gpu.%d.sbiteccerror:%llu\n", host, gpu, total);
            if (get_ecc_total(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC,
                              &total) == NVML_SUCCESS)
                printf("%s:gpu.%d.dbiteccerror:%llu\n", host, gpu, total);
        }
        unsigned int temperature = 0;
        if (get_temperature(device, NVML_TEMPERATURE_GPU, &temperature) == NVML_SUCCESS)
            printf("%s:gpu.%d.temperature:%u\n", host, gpu, temperature);
        if (mig)
            plain_mig(device, host, gpu);
    }
}

/* constnvml: a libnvidia-ml.so.1 for the benchmarks that answers every query
 * from constants at once, so that what is measured is the caller's own cost.
 * Every GPU reads the same; ECC is on and the clear succeeds. The GPU count is
 * CONSTNVML_DEVICES at nvmlInit_v2 (4 without it), or what constnvml_set_devices
 * sets; constnvml_set_mig_devices (or CONSTNVML_MIG_DEVICES) puts every GPU in
 * MIG mode with that many MIG devices, in slots 0 on. Under --activity each
 * GPU has four new utilisation samples at every query, counters that stand
 * still, and GPM. */
#include <stdlib.h>
#include <string.h>

#include "nvml_abi.h"

/* Sizes both handle tables and caps the GPU count, so an index below device_count is in range for
   either table. */
#define MAX_DEVICES 4096

/* Only the addresses matter: no byte here is read or written, and a GPU's index is its handle
   minus the start of the array. */
static char handles[MAX_DEVICES]; /* a handle is the address of one of these */
/* Read afresh by known_gpu on every call, so a change takes effect at once, even for handles
   already given out. */
static unsigned int device_count = 4;

void constnvml_set_devices(unsigned int count)
{
    /* The cap keeps known_gpu's range inside handles: 5000 becomes 4096. A count of 0 is allowed
       and leaves no valid GPU handle. */
    device_count = count < MAX_DEVICES ? count : MAX_DEVICES;
}

/* Also the row length of mig_handles, which nvmlDeviceGetGpuInstanceId relies on to get the slot
   back from an address. */
#define MAX_MIG_DEVICES 7
/* One row per GPU, one byte per MIG slot, laid out without gaps: GPU 2, slot 3 is byte 2 * 7 + 3 =
   17. */
static char mig_handles[MAX_DEVICES][MAX_MIG_DEVICES];
/* The same number for all GPUs; 0 means that MIG mode is off. */
static unsigned int mig_devices;

void constnvml_set_mig_devices(unsigned int count)
{
    /* The cap keeps a slot index within its GPU's row; a larger one would give the address of the
       next GPU's first slot. */
    mig_devices = count < MAX_MIG_DEVICES ? count : MAX_MIG_DEVICES;
}

/* A handle is good if it points into the part of handles now in use. With four GPUs that is
   offsets 0 to 3; after the count drops from 6 to 4, the handle of GPU 5 is refused. */
static int known_gpu(nvmlDevice_t device)
{
    const char *at = (const char *)device;
    return at >= handles && at < handles + device_count;
}

/* Tests against the whole table and not against mig_devices, so a MIG handle stays known when the
   number of MIG devices changes. */
static int known_mig(nvmlDevice_t device)
{
    const char *at = (const char *)device;
    return at >= &mig_handles[0][0] && at < &mig_handles[0][0] + sizeof mig_handles;
}

/* A GPU's handle, or a MIG device's, which answers the same readings here. */
static int known(nvmlDevice_t device)
{
    return known_gpu(device) || known_mig(device);
}

/* The environment replaces what the setters stored before this call; a setter called afterwards
   wins in turn. An unset variable leaves its count alone, and text that does not start with a
   number reads as 0. */
nvmlReturn_t nvmlInit_v2(void)
{
    const char *devices = getenv("CONSTNVML_DEVICES");
    const char *migs = getenv("CONSTNVML_MIG_DEVICES");
    if (devices != NULL)
        constnvml_set_devices((unsigned int)strtoul(devices, NULL, 10));
    if (migs != NULL)
        constnvml_set_mig_devices((unsigned int)strtoul(migs, NULL, 10));
    /* No "initialised" flag is kept, so the queries answer the same before this call and after
       nvmlShutdown. */
    return NVML_SUCCESS;
}
nvmlReturn_t nvmlShutdown(void)
{
    return NVML_SUCCESS;
}

/* A branch that numbers the throttle counters 269 to 271, as the baseline asks them. */
nvmlReturn_t nvmlSystemGetDriverVersion(char *version, unsigned int length)
{
    static const char text[] = "590.48.01";
    /* sizeof counts the NUL: the text has 9 characters, so a length of 10 is enough and 9 is not. */
    if (length < sizeof text)
        return NVML_ERROR_INSUFFICIENT_SIZE;
    memcpy(version, text, sizeof text);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    *count = device_count;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    /* With four GPUs, indices 0 to 3 get a handle; from 4 on the caller's variable is left as it
       was. */
    if (index >= device_count)
        return NVML_ERROR_INVALID_ARGUMENT;
    *device = (nvmlDevice_t)&handles[index];
    return NVML_SUCCESS;
}

/* A text reading: the whole text with its NUL, or 7 where it does not fit. */
static nvmlReturn_t constant_text(nvmlDevice_t device, char *out, unsigned int length,
                                  const char *text)
{
    size_t size = strlen(text) + 1;
    /* The handle is judged before the length, so a bad handle with a short buffer reports the bad
       handle. In neither case is anything written to out. */
    if (!known(device))
        return NVML_ERROR_INVALID_ARGUMENT;
    if (length < size)
        return NVML_ERROR_INSUFFICIENT_SIZE;
    memcpy(out, text, size);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    /* 21 characters and the NUL, so the buffer needs at least 22 bytes. */
    return constant_text(device, name, length, "NVIDIA A100-SXM4-80GB");
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    /* The bus is given three times and must agree: in the short legacy text, which plain_report
       prints as busId, in the number 0x3b, and in the text with the longer domain. */
    static const nvmlPciInfo_t record = {"0000:3B:00.0",    0, 0x3b, 0, 0x20b210de, 0x147f10de,
                                         "00000000:3B:00.0"};
    if (!known(device))
        return NVML_ERROR_INVALID_ARGUMENT;
    *pci = record;
    return NVML_SUCCESS;
}

/* The plain readings: one value each. */
#define READING(out, value)                                                                        \
    do {                                                                                           \
        if (!known(device))                                                                        \
            return NVML_ERROR_INVALID_ARGUMENT;                                                    \
        *(out) = (value);                                                                          \
        return NVML_SUCCESS;                                                                       \
    } while (0)

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    /* READING returns from the enclosing function on both of its paths, so it has to be the last
       statement; a function with further outputs must fill them before it. */
    READING(speed, 41);
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int *clock)
{
    (void)type;
    /* The clock type is ignored: graphics, memory and the others all read 1410. */
    READING(clock, 1410);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    /* Total, free and used, in bytes. They add up: 85000000000 + 899345920 = 85899345920, which is
       80 GiB. */
    const nvmlMemory_t record = {85899345920ULL, 85000000000ULL, 899345920ULL};
    READING(memory, record);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t *utilization)
{
    /* GPU first, then memory: plain_report prints utilgpu:93 and utilmem:41. */
    const nvmlUtilization_t record = {93, 41};
    READING(utilization, record);
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                  nvmlEnableState_t *pending)
{
    *pending = NVML_FEATURE_ENABLED;
    /* With the current mode enabled, plain_report goes on to ask for both error totals, so those
       calls are part of what is measured. */
    READING(current, NVML_FEATURE_ENABLED);
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                         nvmlEccCounterType_t counter_type,
                                         unsigned long long *count)
{
    (void)counter_type;
    /* The counter type is ignored, so volatile and aggregate totals are alike: 12 corrected, 1 of
       any other error type. */
    READING(count, error_type == NVML_MEMORY_ERROR_TYPE_CORRECTED ? 12ULL : 1ULL);
}

nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device, nvmlEccCounterType_t counter_type)
{
    (void)counter_type;
    /* Nothing is reset: the totals still read 12 and 1 after a successful clear. */
    return known(device) ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                      unsigned int *temperature)
{
    (void)sensor;
    READING(temperature, 61);
}

/* The successors of the old PCI and temperature calls, and the operations of
 * --health and --use: as constant as the rest. No event ever waits. */
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid, unsigned int length)
{
    /* The same text for all GPUs and MIG devices, so a caller cannot use it here to tell two of
       them apart. It needs 41 bytes with its NUL. */
    return constant_text(device, uuid, length, "GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f60");
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char *serial, unsigned int length)
{
    return constant_text(device, serial, length, "1654922012345");
}

nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int *corrected,
                                       unsigned int *uncorrected, unsigned int *pending,
                                       unsigned int *failure)
{
    *corrected = 2;
    *uncorrected = 0;
    *pending = 0;
    /* Checks the handle and writes the last of the four outputs; the other three are filled above
       because READING returns. */
    READING(failure, 0);
}

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device, nvmlEnableState_t *pending)
{
    READING(pending, NVML_FEATURE_DISABLED);
}

nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count, nvmlFieldValue_t *values)
{
    int i;
    if (!known(device))
        return NVML_ERROR_INVALID_ARGUMENT;
    /* fieldId is the caller's input and is left alone; the other members set here are overwritten.
       A count of 0 or less touches nothing and still succeeds. */
    for (i = 0; i < count; i++) {
        values[i].timestamp = 0;
        values[i].latencyUsec = 0;
        values[i].valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
        values[i].nvmlReturn = NVML_SUCCESS;
        /* 18 NVLinks (field 91), as a B200; the recovery action none */
        values[i].value.ullVal = values[i].fieldId == 91 ? 18 : 0;
    }
    return NVML_SUCCESS;
}

/* Its address serves as the handle of every event set, so creating one allocates nothing and
   nvmlEventSetFree has nothing to release. */
static int event_set_storage;

nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t *set)
{
    *set = (nvmlEventSet_t)&event_set_storage;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set)
{
    (void)set;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long types,
                                      nvmlEventSet_t set)
{
    (void)types;
    (void)set;
    return known(device) ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t *data, unsigned int timeout)
{
    (void)set;
    (void)data;
    (void)timeout;
    /* Returned at once, without sleeping for the timeout, and data is left unwritten. A caller
       that loops on this call runs without a pause. */
    return NVML_ERROR_TIMEOUT;
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int *count,
                                                     nvmlProcessInfo_t *infos)
{
    (void)infos;
    /* Acts as NVML's size query whatever room the caller offers: the count becomes 2, the result
       says the buffer is too small, and infos is never filled. plain_mig takes this result as a
       good count. */
    if (!known(device))
        return NVML_ERROR_INVALID_ARGUMENT;
    *count = 2;
    return NVML_ERROR_INSUFFICIENT_SIZE;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int *milliwatts)
{
    /* In milliwatts: 251 W, below the enforced limit of 400 W given next. */
    READING(milliwatts, 251000);
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int *milliwatts)
{
    READING(milliwatts, 400000);
}

nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t *state)
{
    READING(state, NVML_PSTATE_0);
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                    unsigned long long *reasons)
{
    /* Bit 0 is clear in this mask, which is the condition on which plain_links prints its
       pciedegraded line. */
    READING(reasons, 0x4ULL);
}

nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int *current, unsigned int *pending)
{
    *pending = mig_devices > 0;
    /* The comparison gives exactly 1 or 0, and plain_scan tests for 1. Current and pending agree,
       so no mode change ever appears to be waiting. */
    READING(current, mig_devices > 0);
}

/* --mig */
nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int *count)
{
    /* The number of slots, not of devices: with three MIG devices it is still 7, so a caller also
       walks over the empty slots. */
    READING(count, mig_devices > 0 ? MAX_MIG_DEVICES : 0);
}

nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device, unsigned int index,
                                                 nvmlDevice_t *mig)
{
    /* Out of range and empty are different errors. With three MIG devices, slots 0 to 2 give a
       handle, 3 to 6 are not found, and 7 is an invalid argument. A MIG handle is not accepted as
       the parent, whose offset in handles picks the row below. */
    if (!known_gpu(device) || index >= MAX_MIG_DEVICES)
        return NVML_ERROR_INVALID_ARGUMENT;
    if (index >= mig_devices)
        return NVML_ERROR_NOT_FOUND;
    *mig = (nvmlDevice_t)&mig_handles[(const char *)device - handles][index];
    return NVML_SUCCESS;
}

/* Each MIG device a GPU instance of its own, as 1g profiles are. */
nvmlReturn_t nvmlDeviceGetGpuInstanceId(nvmlDevice_t device, unsigned int *id)
{
    /* The offset modulo the row length is the slot, and instances count from 1: GPU 2, slot 3 lies
       at offset 17, 17 % 7 = 3, so the id is 4. */
    READING(id, (unsigned int)(((const char *)device - &mig_handles[0][0]) % MAX_MIG_DEVICES) + 1);
}

nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int *id)
{
    READING(id, 0);
}

nvmlReturn_t nvmlDeviceGetAttributes_v2(nvmlDevice_t device, nvmlDeviceAttributes_t *attributes)
{
    /* plain_mig prints the first number as sms:14 and the GPU instance's slice count as slices:1. */
    static const nvmlDeviceAttributes_t record = {14, 1, 0, 0, 0, 0, 1, 1, 9728};
    READING(attributes, record);
}

/* --use's energy, and --links: Gen5 x16, every NVLink up, registered with its fabric. */
nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device, unsigned long long *energy)
{
    /* It never moves, so an average power worked out from two readings is 0. */
    READING(energy, 123456789ULL);
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    READING(out, 5);
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    READING(out, 16);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int *out)
{
    READING(out, 5);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int *out)
{
    /* The same as the current width above, so plain_links reports pciedegraded:0. */
    READING(out, 16);
}

nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int *out)
{
    READING(out, 0);
}

nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                      nvmlEnableState_t *active)
{
    /* Must agree with the 18 links that nvmlDeviceGetFieldValues gives for field 91: links 0 to 17
       exist. */
    if (link >= 18)
        return NVML_ERROR_INVALID_ARGUMENT;
    READING(active, NVML_FEATURE_ENABLED);
}

/* Hopper: per-link error counters, each 0. */
nvmlReturn_t nvmlDeviceGetArchitecture(nvmlDevice_t device, nvmlDeviceArchitecture_t *architecture)
{
    READING(architecture, NVML_DEVICE_ARCH_HOPPER);
}

nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned int link,
                                             nvmlNvLinkErrorCounter_t counter,
                                             unsigned long long *value)
{
    (void)counter;
    if (link >= 18)
        return NVML_ERROR_INVALID_ARGUMENT;
    READING(value, 0);
}

nvmlReturn_t nvmlDeviceGetGpuFabricInfoV(nvmlDevice_t device, nvmlGpuFabricInfoV_t *info)
{
    /* The caller must set the version before the call, as plain_links does. A bad handle gives
       this same error, and info is then left untouched. */
    if (!known(device) || info->version != nvmlGpuFabricInfo_v3)
        return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    memset(info->clusterUuid, 0x5a, sizeof info->clusterUuid);
    info->status = NVML_SUCCESS;
    info->cliqueId = 32766;
    /* A state other than 0, without which plain_links would leave out its fabric lines. */
    info->state = NVML_GPU_FABRIC_STATE_COMPLETED;
    info->healthMask = 0;
    info->healthSummary = 1;
    return NVML_SUCCESS;
}

/* --activity: four samples after the last seen, every time. */
nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long last_seen, nvmlValueType_t *value_type,
                                  unsigned int *count, nvmlSample_t *samples)
{
    unsigned int i;
    (void)type;
    /* On entry *count is the room in samples; fewer than four is refused before anything is
       written. */
    if (!known(device) || *count < 4)
        return NVML_ERROR_INVALID_ARGUMENT;
    *value_type = NVML_VALUE_TYPE_UNSIGNED_INT;
    for (i = 0; i < 4; i++) {
        /* Later than last_seen, so a caller that keeps only newer samples keeps all four: after 0
           they are stamped 1 to 4, and after 4 they are 5 to 8. */
        samples[i].timeStamp = last_seen + 1 + i;
        samples[i].sampleValue.uiVal = 37;
    }
    *count = 4;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlGpmQueryDeviceSupport(nvmlDevice_t device, nvmlGpmSupport_t *support)
{
    /* Writes this one member and leaves the rest of the structure, such as the version, as the
       caller set it. */
    READING(&support->isSupportedDevice, 1);
}

/* Samples from a pool, never given back: the benchmarks allocate a few per GPU once. */
static char gpm_samples[65536];
/* Each sample is one byte, known by its address alone, so this is both the next free index and the
   number handed out. */
static unsigned int gpm_samples_used;

nvmlReturn_t nvmlGpmSampleAlloc(nvmlGpmSample_t *sample)
{
    if (gpm_samples_used == sizeof gpm_samples)
        return NVML_ERROR_INSUFFICIENT_SIZE;
    *sample = (nvmlGpmSample_t)&gpm_samples[gpm_samples_used++];
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlGpmSampleFree(nvmlGpmSample_t sample)
{
    (void)sample;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlGpmSampleGet(nvmlDevice_t device, nvmlGpmSample_t sample)
{
    (void)sample;
    /* known_gpu and not known: a MIG device's own handle is refused here, since its instance is
       sampled through the parent GPU below. */
    return known_gpu(device) ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlGpmMigSampleGet(nvmlDevice_t device, unsigned int gpu_instance_id,
                                 nvmlGpmSample_t sample)
{
    (void)gpu_instance_id;
    (void)sample;
    /* device is the parent GPU's handle. The instance id is not checked, and the sample is not
       written. */
    return known_gpu(device) ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlGpmMetricsGet(nvmlGpmMetricsGet_t *get)
{
    unsigned int i;
    /* The two samples are not looked at. Each requested metric gets 42.5, which
       plain_pair_interval rounds up to 43. */
    for (i = 0; i < get->numMetrics; i++) {
        get->metrics[i].nvmlReturn = NVML_SUCCESS;
        get->metrics[i].value = 42.5;
    }
    return NVML_SUCCESS;
}

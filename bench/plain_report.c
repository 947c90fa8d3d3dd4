/* plain_report: the baseline report, as plain C would write it. */
#include "plain_report.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "nvml_abi.h"

/* These pointers are null until plain_load fills them. plain_report_groups tests this one to tell
   whether the library was loaded at all. */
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
/* Current generation, current width, maximum generation, maximum width, replays: plain_load fills
   the array in this order and plain_links picks its keys by the same index. */
static nvmlReturn_t (*get_pcie[5])(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_reasons)(nvmlDevice_t, unsigned long long *);
static nvmlReturn_t (*get_link_state)(nvmlDevice_t, unsigned int, nvmlEnableState_t *);
static nvmlReturn_t (*get_architecture)(nvmlDevice_t, nvmlDeviceArchitecture_t *);
static nvmlReturn_t (*get_link_counter)(nvmlDevice_t, unsigned int, nvmlNvLinkErrorCounter_t,
                                        unsigned long long *);
static nvmlReturn_t (*get_fabric)(nvmlDevice_t, nvmlGpuFabricInfoV_t *);
static nvmlReturn_t (*get_gi)(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_ci)(nvmlDevice_t, unsigned int *);
static nvmlReturn_t (*get_attributes)(nvmlDevice_t, nvmlDeviceAttributes_t *);
static nvmlReturn_t (*get_processes)(nvmlDevice_t, unsigned int *, nvmlProcessInfo_t *);
/* --activity */
static nvmlReturn_t (*get_samples)(nvmlDevice_t, nvmlSamplingType_t, unsigned long long,
                                   nvmlValueType_t *, unsigned int *, nvmlSample_t *);
static nvmlReturn_t (*get_energy)(nvmlDevice_t, unsigned long long *);
static nvmlReturn_t (*get_fields)(nvmlDevice_t, int, nvmlFieldValue_t *);
static nvmlReturn_t (*gpm_support)(nvmlDevice_t, nvmlGpmSupport_t *);
static nvmlReturn_t (*gpm_alloc)(nvmlGpmSample_t *);
static nvmlReturn_t (*gpm_sample)(nvmlDevice_t, nvmlGpmSample_t);
static nvmlReturn_t (*gpm_mig_sample)(nvmlDevice_t, unsigned int, nvmlGpmSample_t);
static nvmlReturn_t (*gpm_metrics)(nvmlGpmMetricsGet_t *);

/* Must run before the first report. Returns 0 on success and 1 if the library cannot be opened or
   initialised. The library is never closed, so the pointers stay valid until the process ends. */
int plain_load(void)
{
    /* The name has no path, so the loader's search order decides which library answers; that is
       how constnvml can stand in for the driver's. */
    void *library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return 1;
    /* Kept local because it is called once, at the end. The assignments below go through void **
       because ISO C defines no conversion from dlsym's object pointer to a function pointer. */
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
    *(void **)&get_samples = dlsym(library, "nvmlDeviceGetSamples");
    *(void **)&get_energy = dlsym(library, "nvmlDeviceGetTotalEnergyConsumption");
    *(void **)&get_fields = dlsym(library, "nvmlDeviceGetFieldValues");
    /* The order fixes what each index of get_pcie means; plain_links depends on it. */
    static const char *const pcie[5] = {
        "nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetCurrPcieLinkWidth",
        "nvmlDeviceGetMaxPcieLinkGeneration", "nvmlDeviceGetMaxPcieLinkWidth",
        "nvmlDeviceGetPcieReplayCounter"};
    for (int i = 0; i < 5; i++)
        *(void **)&get_pcie[i] = dlsym(library, pcie[i]);
    *(void **)&get_reasons = dlsym(library, "nvmlDeviceGetCurrentClocksEventReasons");
    *(void **)&get_link_state = dlsym(library, "nvmlDeviceGetNvLinkState");
    *(void **)&get_architecture = dlsym(library, "nvmlDeviceGetArchitecture");
    *(void **)&get_link_counter = dlsym(library, "nvmlDeviceGetNvLinkErrorCounter");
    *(void **)&get_fabric = dlsym(library, "nvmlDeviceGetGpuFabricInfoV");
    *(void **)&gpm_support = dlsym(library, "nvmlGpmQueryDeviceSupport");
    *(void **)&gpm_alloc = dlsym(library, "nvmlGpmSampleAlloc");
    *(void **)&gpm_sample = dlsym(library, "nvmlGpmSampleGet");
    *(void **)&gpm_mig_sample = dlsym(library, "nvmlGpmMigSampleGet");
    *(void **)&gpm_metrics = dlsym(library, "nvmlGpmMetricsGet");
    /* A library without nvmlInit_v2 counts as a failure, and the test for null comes first so that
       init is not called through it. */
    return init == NULL || init() != NVML_SUCCESS;
}

/* The MIG devices of one GPU, as --mig finds them. */
struct plain_migs {
    /* 1 if the GPU is in MIG mode and its slots were walked. With n at 0 that still gives a
       migdevices:0 line, while counted at 0 gives no MIG lines. */
    int counted;
    /* at[k] is the slot of the device in found[k]. Slots may have gaps, so the two indices can
       differ; the printed keys use the slot. */
    unsigned int n, at[64];
    nvmlDevice_t found[64];
};

static void plain_scan(nvmlDevice_t device, struct plain_migs *migs)
{
    unsigned int current, pending, slots;
    migs->counted = 0;
    migs->n = 0;
    /* The order matters: the slot count is asked for only when MIG mode is on, and slots has a
       value only if that call succeeded. */
    if (get_mig_mode(device, &current, &pending) != NVML_SUCCESS || current != 1 ||
        get_mig_count(device, &slots) != NVML_SUCCESS)
        return;
    migs->counted = 1;
    /* The handle is written at found[n], but n moves on only when the call succeeds, so the next
       slot reuses the place of an empty one. n never passes slot, which keeps it within the 64
       entries. */
    for (unsigned int slot = 0; slot < slots && slot < 64; slot++)
        if (get_mig_handle(device, slot, &migs->found[migs->n]) == NVML_SUCCESS)
            migs->at[migs->n++] = slot;
}

/* --activity's state, as plain as it gets: a GPU's starting points, and one
 * GPM sample pair for it and for each of its first 8 GPU instances. */
struct plain_pair {
    /* samples[newest] is the starting point of the next interval; the other one is overwritten by
       the next sample. */
    nvmlGpmSample_t samples[2];
    /* allocated stays set once both samples exist; taken says whether samples[newest] holds a
       usable starting point, and is cleared when sampling fails. */
    int allocated, taken, newest;
    long long taken_at;
};
struct plain_gpu {
    /* known means that uuid and the starting points belong to the GPU now at this index. support
       is -1 until the GPU has been asked, then 0 or 1. */
    int known, support;
    char uuid[96];
    /* Monotonic nanoseconds of the last pass that was not skipped; the length of an interval is
       measured from here. */
    long long at;
    /* Each flag says whether the matching value below is a starting point. Without one, a reading
       is stored but no average is made from it. */
    int seen_ok[2], energy_ok, counter_ok[4];
    unsigned long long seen[2], energy, counter[4];
    /* Which field each counter was read from, since one of the four can come from either of two
       fields. */
    unsigned int counter_field[4];
    /* instances is indexed by a MIG device's place in plain_migs.found, not by its slot. */
    struct plain_pair gpm, instances[8];
    unsigned int instance_gi[8];
};
/* Indexed by GPU number and kept between reports. Being static it starts as zeros, so known is 0
   and the first pass sets a GPU up. */
static struct plain_gpu plain_gpus[1024];
/* Scratch space, refilled for each kind of sample of each GPU; nothing in it is carried over. */
static nvmlSample_t plain_samples[256];
static nvmlGpmMetricsGet_t plain_get;
/* This report's GPM values of the GPU at hand's MIG devices, by found index. */
static int mig_gpm_ok[64][5];
/* A value means something only where mig_gpm_ok is set. plain_activity fills both and plain_mig
   prints them before the next GPU's turn. */
static unsigned int mig_gpm[64][5];

/* Same order as the metric ids in plain_pair_interval; change the two together. */
static const char *const gpm_keys[5] = {"gractive", "smactive", "smoccupancy", "tensoractive",
                                        "dramactive"};

/* Takes a new sample into the older half of the pair, asks for the metrics between the two, and
   makes the new one the next starting point. Returns 1 if at least one value was set. The first
   call only sets the starting point, so it returns 0. */
static int plain_pair_interval(struct plain_pair *pair, long long now, nvmlDevice_t device, int mig,
                               unsigned int gi, int ok[5], unsigned int values[5])
{
    static const unsigned int ids[5] = {1, 2, 3, 5, 10};
    int any = 0;
    /* ok is a pointer here despite its [5], so the size is worked out from the element. */
    memset(ok, 0, 5 * sizeof *ok);
    if (!pair->allocated) {
        if (gpm_alloc(&pair->samples[0]) != NVML_SUCCESS ||
            gpm_alloc(&pair->samples[1]) != NVML_SUCCESS)
            return 0;
        pair->allocated = 1;
    }
    /* At 100 ms or less the old sample is kept and nothing is taken, so the interval goes on
       growing until a later call finds it long enough. */
    if (pair->taken && now - pair->taken_at <= 100000000LL)
        return 0;
    /* Switches between 0 and 1, so the starting point is not overwritten before it has been
       compared. */
    int next = 1 - pair->newest;
    nvmlReturn_t result = mig ? gpm_mig_sample(device, gi, pair->samples[next])
                              : gpm_sample(device, pair->samples[next]);
    /* The starting point is dropped too, so the next good sample begins a new interval instead of
       spanning the failure. */
    if (result != NVML_SUCCESS) {
        pair->taken = 0;
        return 0;
    }
    if (pair->taken) {
        plain_get.version = 1;
        plain_get.numMetrics = 5;
        plain_get.sample1 = pair->samples[pair->newest];
        plain_get.sample2 = pair->samples[next];
        for (int i = 0; i < 5; i++) {
            /* Cleared and marked as failed beforehand, so a metric that the library leaves
               untouched is not taken for a reading of 0. */
            memset(&plain_get.metrics[i], 0, sizeof plain_get.metrics[i]);
            plain_get.metrics[i].metricId = ids[i];
            plain_get.metrics[i].nvmlReturn = NVML_ERROR_UNKNOWN;
        }
        if (gpm_metrics(&plain_get) == NVML_SUCCESS)
            for (int i = 0; i < 5; i++) {
                double v = plain_get.metrics[i].value;
                /* Written as a negated range so that NaN, for which both comparisons are false, is
                   rejected along with values outside 0 to 100. */
                if (plain_get.metrics[i].nvmlReturn != NVML_SUCCESS || !(v >= 0.0 && v <= 100.0))
                    continue;
                ok[i] = 1;
                /* Rounds to the nearest whole number, halves up: 42.5 gives 42 + 1 = 43, and 42.4
                   gives 42. */
                values[i] = (unsigned int)v + (v - (unsigned int)v >= 0.5);
                any = 1;
            }
    }
    /* Done even when the metrics call failed: the sample itself is good and can start the next
       interval. */
    pair->newest = next;
    pair->taken = 1;
    pair->taken_at = now;
    return any;
}

/* The activity lines of one GPU: the same calls and lines as --activity makes. */
static void plain_activity(nvmlDevice_t device, const char *host, int gpu,
                           const struct plain_migs *migs)
{
    struct plain_gpu *g = &plain_gpus[gpu];
    struct timespec ts;
    /* The monotonic clock, so that setting the wall clock cannot stretch an interval or turn it
       negative. */
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long now = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    char uuid[96] = "";
    /* Has to come before the early returns below: plain_mig runs in any case and would otherwise
       print values left by another GPU or an earlier report. */
    for (unsigned int i = 0; i < migs->n; i++)
        memset(mig_gpm_ok[i], 0, sizeof mig_gpm_ok[i]);
    if (get_uuid(device, uuid, sizeof uuid) != NVML_SUCCESS) {
        /* Without a UUID it is not certain which GPU this is, so the next successful pass starts
           afresh. */
        g->known = 0;
        return;
    }
    /* A GPU seen for the first time, or another one at the same index. Its counters have nothing
       to do with the stored ones, so the starting points are dropped and GPM support is asked for
       again. */
    if (!g->known || strcmp(g->uuid, uuid) != 0) {
        g->known = 1;
        g->support = -1;
        g->seen_ok[0] = g->seen_ok[1] = g->energy_ok = g->gpm.taken = 0;
        memset(g->counter_ok, 0, sizeof g->counter_ok);
        strcpy(g->uuid, uuid);
    } else if (now - g->at < 1000000LL) {
        /* Less than a millisecond has passed. Leaving g->at alone lets the time add up, and it
           keeps ms at 1 or more for the divisions below. */
        return;
    }
    /* Cut to whole milliseconds: 1500400000 ns gives 1500. This must be worked out before g->at
       moves on. */
    long long ms = (now - g->at) / 1000000LL;
    g->at = now;
    int util_ok[2] = {0, 0}, power_ok = 0, share_ok[4] = {0, 0, 0, 0}, gpm_ok[5];
    unsigned int util[2] = {0, 0}, share[4] = {0, 0, 0, 0}, gpm[5];
    unsigned long long power = 0;
    /* Two passes, asking for sampling types 1 and 2; the results are printed as utilgpuavg and
       utilmemavg. */
    for (int t = 0; t < 2; t++) {
        nvmlValueType_t type;
        unsigned int count = 256;
        /* An entry that the call does not fill keeps time 0 and so fails the "later than last"
           test below. */
        for (int i = 0; i < 256; i++)
            plain_samples[i].timeStamp = 0;
        unsigned long long last = g->seen_ok[t] ? g->seen[t] : 0, sum = 0, newest = last;
        if (get_samples(device, (nvmlSamplingType_t)(t + 1), last, &type, &count, plain_samples) !=
                NVML_SUCCESS ||
            type != NVML_VALUE_TYPE_UNSIGNED_INT) {
            /* The starting point is lost, so the next good batch sets a new one and is not itself
               reported. */
            g->seen_ok[t] = 0;
            continue;
        }
        unsigned int n = 0;
        for (unsigned int i = 0; i < count && i < 256; i++)
            if (plain_samples[i].timeStamp > last) {
                /* With constnvml: four samples of 37 make 148, and 148 / 4 = 37. */
                sum += plain_samples[i].sampleValue.uiVal;
                n++;
                if (plain_samples[i].timeStamp > newest)
                    newest = plain_samples[i].timeStamp;
            }
        /* Nothing new: the starting point stays as it is, and the division by n is avoided. */
        if (n == 0)
            continue;
        /* Read before the flag is set below: a first batch covers an unknown stretch of time, so
           it serves only as a starting point. */
        util_ok[t] = g->seen_ok[t];
        util[t] = (unsigned int)(sum / n);
        g->seen_ok[t] = 1;
        g->seen[t] = newest;
    }
    unsigned long long energy;
    if (get_energy(device, &energy) == NVML_SUCCESS) {
        /* A reading below the stored one means that the counter started again, so it becomes the
           new starting point and no power is given. */
        if (g->energy_ok && energy >= g->energy) {
            power_ok = 1;
            /* Millijoules over milliseconds are watts, and the factor 1000 makes them milliwatts:
               251000 mJ in 1000 ms gives 251000. */
            power = (energy - g->energy) * 1000 / (unsigned long long)ms;
        }
        g->energy_ok = 1;
        g->energy = energy;
    } else {
        g->energy_ok = 0;
    }
    nvmlFieldValue_t fields[5];
    static const unsigned int ids[5] = {74, 269, 75, 270, 271};
    memset(fields, 0, sizeof fields);
    for (int i = 0; i < 5; i++) {
        /* Marked as failed beforehand, so a field that the library passes over is not used. */
        fields[i].fieldId = ids[i];
        fields[i].nvmlReturn = NVML_ERROR_UNKNOWN;
    }
    int asked = get_fields(device, 5, fields) == NVML_SUCCESS;
    /* Five fields give four counters: the second is field 269 where that could be read, and field
       75 otherwise. */
    const nvmlFieldValue_t *read[4] = {
        &fields[0], fields[1].nvmlReturn == NVML_SUCCESS ? &fields[1] : &fields[2], &fields[3],
        &fields[4]};
    for (int k = 0; k < 4; k++) {
        unsigned long long c;
        /* The type must be one of the unsigned integers; a value of another type would be misread
           through the union. Any failure drops this counter's starting point and leaves the other
           three alone. */
        if (!asked || read[k]->nvmlReturn != NVML_SUCCESS ||
            read[k]->valueType < NVML_VALUE_TYPE_UNSIGNED_INT ||
            read[k]->valueType > NVML_VALUE_TYPE_UNSIGNED_LONG_LONG) {
            g->counter_ok[k] = 0;
            continue;
        }
        /* An unsigned int fills only part of the union, so it is read through its own member; the
           wider types are read as 64 bits. */
        c = read[k]->valueType == NVML_VALUE_TYPE_UNSIGNED_INT ? read[k]->value.uiVal
                                                               : read[k]->value.ullVal;
        /* The field must be the same as last time, or two unrelated counters would be subtracted
           when the choice between 269 and 75 changes. */
        if (g->counter_ok[k] && g->counter_field[k] == read[k]->fieldId && c >= g->counter[k]) {
            /* The percentage of the interval for a counter in nanoseconds: ms * 1000000 ns is the
               whole, so one per cent is ms * 10000. 250000000 over 1000 ms gives 25. */
            unsigned long long p = (c - g->counter[k]) / ((unsigned long long)ms * 10000);
            share_ok[k] = 1;
            /* The counter and the clock are not read at the same instant, so a share can come out
               slightly above 100 and is capped. */
            share[k] = p > 100 ? 100 : (unsigned int)p;
        }
        g->counter_ok[k] = 1;
        g->counter[k] = c;
        g->counter_field[k] = read[k]->fieldId;
    }
    /* Asked once per GPU; a failed call counts as no support and is not repeated until the UUID
       changes. */
    if (g->support < 0) {
        nvmlGpmSupport_t support = {1, 0};
        g->support = gpm_support(device, &support) == NVML_SUCCESS && support.isSupportedDevice;
    }
    int any = power_ok || util_ok[0] || util_ok[1];
    for (int k = 0; k < 4; k++)
        any = any || share_ok[k];
    memset(gpm_ok, 0, sizeof gpm_ok);
    if (g->support) {
        /* The call stands to the left of || on purpose: with any first, a true value would skip it
           and no sample would be taken. */
        any = plain_pair_interval(&g->gpm, now, device, 0, 0, gpm_ok, gpm) || any;
        /* Each MIG device its own GPU instance here, as constnvml gives them. */
        for (unsigned int i = 0; i < migs->n && i < 8; i++) {
            unsigned int gi;
            /* The UUID is fetched into the same buffer as the GPU's own, which has already been
               copied to g->uuid. If either call fails, this instance's pair is left as it was. */
            if (get_uuid(migs->found[i], uuid, sizeof uuid) != NVML_SUCCESS ||
                get_gi(migs->found[i], &gi) != NVML_SUCCESS)
                continue;
            /* Samples through the GPU's handle and the instance id; the call is again placed
               before any so that it is always made. */
            any = plain_pair_interval(&g->instances[i], now, device, 1, gi, mig_gpm_ok[i],
                                      mig_gpm[i]) ||
                  any;
        }
    }
    /* On a first pass there may be starting points but no averages, and then the interval line is
       left out as well. */
    if (!any)
        return;
    printf("%s:gpu.%d.activityms:%lld\n", host, gpu, ms);
    if (util_ok[0])
        printf("%s:gpu.%d.utilgpuavg:%u\n", host, gpu, util[0]);
    if (util_ok[1])
        printf("%s:gpu.%d.utilmemavg:%u\n", host, gpu, util[1]);
    if (power_ok)
        printf("%s:gpu.%d.poweravg:%llu\n", host, gpu, power);
    static const char *const share_keys[4] = {"powercapped", "swthermal", "hwthermal",
                                              "powerbrake"};
    for (int k = 0; k < 4; k++)
        if (share_ok[k])
            printf("%s:gpu.%d.%s:%u\n", host, gpu, share_keys[k], share[k]);
    for (int i = 0; i < 5; i++)
        if (gpm_ok[i])
            printf("%s:gpu.%d.%s:%u\n", host, gpu, gpm_keys[i], gpm[i]);
}

/* The MIG lines of one GPU: the same calls and lines as --mig makes. */
static void plain_mig(const struct plain_migs *migs, const char *host, int gpu, int activity)
{
    if (!migs->counted)
        return;
    unsigned int n = migs->n;
    const unsigned int *at = migs->at;
    const nvmlDevice_t *found = migs->found;
    printf("%s:gpu.%d.migdevices:%u\n", host, gpu, n);
    for (unsigned int i = 0; i < n; i++) {
        char text[96];
        unsigned int value;
        nvmlDeviceAttributes_t attributes;
        nvmlMemory_t memory;
        /* Each group of lines depends on its own call, so one failed reading leaves out its lines
           and not the rest of the device's. */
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
        /* With no room and no buffer this asks just for the number, so "insufficient size" is the
           usual answer when processes exist; value then holds how many. constnvml gives 2. */
        nvmlReturn_t result = get_processes(found[i], &value, NULL);
        if (result == NVML_SUCCESS || result == NVML_ERROR_INSUFFICIENT_SIZE)
            printf("%s:gpu.%d.mig.%u.processes:%u\n", host, gpu, at[i], value);
        /* activity is tested first: without it mig_gpm_ok is not refreshed for this report. */
        for (int k = 0; activity && k < 5; k++)
            if (mig_gpm_ok[i][k])
                printf("%s:gpu.%d.mig.%u.%s:%u\n", host, gpu, at[i], gpm_keys[k], mig_gpm[i][k]);
    }
}

/* --links: the fabric, then the NVLinks (the UUID, the count and C2C fields in
 * one call, the MIG mode, each link's state, the generation once per GPU,
 * each link's four counters), then the PCIe lines, the NVLink lines and the
 * fabric lines, as the agent makes its calls. */
static unsigned int generations[1024];
/* Set once the generation is stored; a failed call leaves it at 0, so the next report asks again. */
static int generation_asked[1024];

static void plain_links(nvmlDevice_t device, const char *host, int gpu)
{
    nvmlGpuFabricInfoV_t fabric;
    memset(&fabric, 0, sizeof fabric);
    /* The version has to be set after the memset and before the call, because the library uses it
       to check the layout; constnvml refuses any other. */
    fabric.version = nvmlGpuFabricInfo_v3;
    /* A successful call with state 0 counts as no reading, and the fabric lines are left out. */
    int fabric_read = get_fabric(device, &fabric) == NVML_SUCCESS && fabric.state != 0;
    char uuid[96];
    get_uuid(device, uuid, sizeof uuid);
    static const unsigned int ids[5] = {91, 170, 171, 231, 232};
    nvmlFieldValue_t fields[5];
    memset(fields, 0, sizeof fields);
    for (int i = 0; i < 5; i++)
        fields[i].fieldId = ids[i];
    unsigned int links = 0, active = 0;
    int links_read = get_fields(device, 5, fields) == NVML_SUCCESS && fields[0].nvmlReturn == 0;
    /* Capped at 64, which bounds the loops over the links below. */
    if (links_read)
        links = fields[0].value.uiVal > 64 ? 64 : fields[0].value.uiVal;
    unsigned int current = 0, pending = 0;
    /* The link states are skipped in MIG mode. Each condition guards the next, so the mode is not
       even asked for when the link count could not be read. */
    int active_read =
        links_read && get_mig_mode(device, &current, &pending) == NVML_SUCCESS && current != 1;
    /* Stops at the first link that cannot be read, and active_read is then 0: a partial count is
       not printed. */
    for (unsigned int link = 0; active_read && link < links; link++) {
        nvmlEnableState_t state;
        active_read = get_link_state(device, link, &state) == NVML_SUCCESS;
        active += active_read && state == NVML_FEATURE_ENABLED;
    }
    unsigned long long sums[3] = {0, 0, 0};
    int sums_read = 0;
    /* The bound on gpu protects the two arrays that are indexed by it. */
    if (active_read && links > 0 && gpu < 1024) {
        if (!generation_asked[gpu] && get_architecture(device, &generations[gpu]) == NVML_SUCCESS)
            generation_asked[gpu] = 1;
        /* The counters are read for generations up to 9; above that the calls and their three
           lines are left out. */
        sums_read = generations[gpu] <= 9;
        for (unsigned int link = 0; sums_read && link < links; link++)
            for (int c = 0; c < 4; c++) {
                unsigned long long value;
                sums_read = sums_read && get_link_counter(device, link, (nvmlNvLinkErrorCounter_t)c,
                                                          &value) == NVML_SUCCESS;
                /* Counters 0 and 1 have a sum each, while 2 and 3 are added together and printed
                   as nvlinkcrcerrors. */
                sums[c < 3 ? c : 2] += value;
            }
    }
    unsigned int pcie[5];
    for (int i = 0; i < 5; i++)
        if (get_pcie[i](device, &pcie[i]) == NVML_SUCCESS)
            printf("%s:gpu.%d.%s:%u\n", host, gpu,
                   i == 0   ? "pciegen"
                   : i == 1 ? "pciewidth"
                   : i == 2 ? "pciemaxgen"
                   : i == 3 ? "pciemaxwidth"
                            : "pciereplays",
                   pcie[i]);
    unsigned long long reasons;
    /* Printed only while bit 0 of the reasons, NVML's GPU-idle reason, is clear. Only the widths
       are compared: 8 of 16 lanes gives 1, and 16 of 16 gives 0. */
    if (get_reasons(device, &reasons) == NVML_SUCCESS && (reasons & 1) == 0)
        printf("%s:gpu.%d.pciedegraded:%d\n", host, gpu, pcie[1] < pcie[3]);
    if (links_read)
        printf("%s:gpu.%d.nvlinks:%u\n", host, gpu, links);
    if (active_read)
        printf("%s:gpu.%d.nvlinksactive:%u\n", host, gpu, active);
    /* One failed counter on any link leaves out all three sums, since they would be too low. */
    if (sums_read) {
        printf("%s:gpu.%d.nvlinkreplays:%llu\n", host, gpu, sums[0]);
        printf("%s:gpu.%d.nvlinkrecoveries:%llu\n", host, gpu, sums[1]);
        printf("%s:gpu.%d.nvlinkcrcerrors:%llu\n", host, gpu, sums[2]);
    }
    if (fabric_read) {
        printf("%s:gpu.%d.fabricstate:%u\n", host, gpu, fabric.state);
        printf("%s:gpu.%d.fabricstatus:%d\n", host, gpu, fabric.status);
        const unsigned char *u = fabric.clusterUuid;
        /* Sixteen bytes in the usual 8-4-4-4-12 grouping of hex digits. */
        printf("%s:gpu.%d.fabriccluster:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
               "%02x%02x%02x%02x%02x%02x\n",
               host, gpu, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
               u[12], u[13], u[14], u[15]);
        printf("%s:gpu.%d.fabricclique:%u\n", host, gpu, fabric.cliqueId);
        printf("%s:gpu.%d.fabrichealthmask:%u\n", host, gpu, fabric.healthMask);
        printf("%s:gpu.%d.fabrichealth:%u\n", host, gpu, fabric.healthSummary);
    }
}

static void plain_report_groups(const char *host, int mig, int activity, int links);

void plain_report(const char *host)
{
    plain_report_with(host, 0);
}

void plain_report_with(const char *host, int mig)
{
    plain_report_groups(host, mig, 0, 0);
}

void plain_report_activity(const char *host, int mig)
{
    plain_report_groups(host, mig, 1, 0);
}

void plain_report_links(const char *host)
{
    plain_report_groups(host, 0, 0, 1);
}

/* The four entry points above differ only in the flags they pass here. A failed count ends the
   report with a message on stderr; a failed handle skips that GPU alone. The report lines go to
   stdout, which the caller flushes. */
static void plain_report_groups(const char *host, int mig, int activity, int links)
{
    unsigned int count = 0;
    /* get_count is null if the library could not be opened, so a report asked for after a failed
       plain_load ends here and not in a call through null. */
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
        /* A GPU without a fan still gets a line, with speed 0; any other error gives no line. */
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
        /* The totals are asked for only while ECC is on now; the pending mode has no part in it. */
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
        if (links)
            plain_links(device, host, gpu);
        struct plain_migs migs;
        /* Set even when MIG is not asked for, because plain_activity reads n either way. */
        migs.counted = 0;
        migs.n = 0;
        /* The order is needed: the scan finds the devices, plain_activity fills their GPM values,
           and plain_mig prints both. */
        if (mig)
            plain_scan(device, &migs);
        if (activity)
            plain_activity(device, host, gpu, &migs);
        if (mig)
            plain_mig(&migs, host, gpu, activity);
    }
}

// gpm_samples: the samples are the library's records, allocated once per GPU
// and GPU instance by the caller's tables and kept for the life of the process.
#include "gpm_samples.h"

#include <cstring>

#include "gpuapi.h"
#include "metric_line.h"

namespace {

const nvmlGpmMetricId_t gpm_metric_ids[gpm_metric_count] = {
    NVML_GPM_METRIC_GRAPHICS_UTIL, NVML_GPM_METRIC_SM_UTIL, NVML_GPM_METRIC_SM_OCCUPANCY,
    NVML_GPM_METRIC_ANY_TENSOR_UTIL, NVML_GPM_METRIC_DRAM_BW_UTIL};

// One per thread, not on the stack: 13 KB.
thread_local nvmlGpmMetricsGet_t metrics_get;

// To the nearest integer, halves up, as C's round does for 0 to 100, without
// the maths library: the fraction is exact, where adding 0.5 may round.
unsigned int rounded(double percent)
{
    const auto whole = static_cast<unsigned int>(percent);
    return percent - whole >= 0.5 ? whole + 1 : whole;
}

// The five metrics between two samples, each written where its own answer is
// a success and its value a percentage.
void gpm_metrics(nvmlGpmSample_t older, nvmlGpmSample_t newer, gpm_values &values)
{
    metrics_get.version = NVML_GPM_METRICS_GET_VERSION;
    metrics_get.numMetrics = gpm_metric_count;
    metrics_get.sample1 = older;
    metrics_get.sample2 = newer;
    for (unsigned int i = 0; i < gpm_metric_count; i++) {
        metrics_get.metrics[i] = nvmlGpmMetric_t{};
        metrics_get.metrics[i].metricId = gpm_metric_ids[i];
        metrics_get.metrics[i].nvmlReturn = NVML_ERROR_UNKNOWN; // unless the library answers
    }
    if (gpuapi::nvmlGpmMetricsGet(&metrics_get) != NVML_SUCCESS)
        return;
    for (unsigned int i = 0; i < gpm_metric_count; i++) {
        const nvmlGpmMetric_t &metric = metrics_get.metrics[i];
        // Not a number, or out of range, fails both comparisons.
        if (metric.nvmlReturn != NVML_SUCCESS || !(metric.value >= 0.0 && metric.value <= 100.0))
            continue;
        values.written[i] = true;
        values.percent[i] = rounded(metric.value);
    }
}

// An instance not met in this report has no starting point at the next.
void drop_unmet_instances(gpm_instance (&instances)[max_gpm_instances])
{
    for (gpm_instance &instance : instances)
        if (!instance.met)
            instance.in_use = false;
}

// A GPU instance as this report finds it: its id, the UUID of its lowest-slot
// MIG device whose UUID and GPU instance id are read, and its entry.
struct found_instance {
    unsigned int gi;
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
    gpm_instance *entry;
};

// The entries of the first max_gpm_instances GPU instances, in slot order:
// each its own where the table has it (by id and UUID: ids are reused), else
// one that no instance of this report holds, starting anew.
void match_instances(gpm_instance (&instances)[max_gpm_instances], found_instance *found,
                     unsigned int count)
{
    for (gpm_instance &instance : instances)
        instance.met = false;
    for (unsigned int k = 0; k < count; k++)
        for (gpm_instance &instance : instances)
            if (instance.in_use && instance.gi == found[k].gi &&
                strcmp(instance.uuid, found[k].uuid) == 0) {
                instance.met = true;
                found[k].entry = &instance;
            }
    for (unsigned int k = 0; k < count; k++) {
        for (unsigned int i = 0; found[k].entry == nullptr && i < max_gpm_instances; i++) {
            gpm_instance &instance = instances[i];
            if (instance.met)
                continue;
            instance.in_use = true;
            instance.met = true;
            instance.gi = found[k].gi;
            memcpy(instance.uuid, found[k].uuid, sizeof instance.uuid);
            instance.pair.taken = false;
            found[k].entry = &instance;
        }
    }
}

} // namespace

bool allocate_gpm_pair(gpm_pair &pair)
{
    if (pair.allocated)
        return true;
    pair.samples[0] = pair.samples[1] = nullptr;
    if (gpuapi::nvmlGpmSampleAlloc(&pair.samples[0]) != NVML_SUCCESS)
        return false;
    if (gpuapi::nvmlGpmSampleAlloc(&pair.samples[1]) != NVML_SUCCESS) {
        gpuapi::nvmlGpmSampleFree(pair.samples[0]);
        return false;
    }
    pair.allocated = true;
    pair.taken = false;
    return true;
}

void free_gpm_pair(gpm_pair &pair)
{
    if (!pair.allocated)
        return;
    gpuapi::nvmlGpmSampleFree(pair.samples[0]);
    gpuapi::nvmlGpmSampleFree(pair.samples[1]);
    pair.allocated = false;
    pair.taken = false;
}

void gpm_interval(gpm_pair &pair, nvmlDevice_t device, unsigned int gi, gpm_values &values)
{
    const unsigned int next = 1 - pair.newest;
    nvmlGpmSample_t sample = pair.samples[next];
    if ((gi == gpm_whole_gpu ? gpuapi::nvmlGpmSampleGet(device, sample)
                             : gpuapi::nvmlGpmMigSampleGet(device, gi, sample)) != NVML_SUCCESS) {
        pair.taken = false;
        return;
    }
    if (pair.taken)
        gpm_metrics(pair.samples[pair.newest], sample, values);
    pair.newest = next;
    pair.taken = true;
}

bool any_gpm_written(const gpm_values &values)
{
    bool any = false;
    for (bool written : values.written)
        any = any || written;
    return any;
}

void take_gpm_instances(nvmlDevice_t device, gpm_instance (&instances)[max_gpm_instances],
                        mig_scan *migs, gpm_instances_report &report, bool *any)
{
    found_instance found[max_gpm_instances];
    unsigned int count = 0;
    const unsigned int devices = migs != nullptr ? migs->found_count : 0;
    for (unsigned int i = 0; i < devices; i++) {
        mig_device &mig = migs->found[i];
        char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
        unsigned int gi = 0;
        if (mig_device_uuid(mig, uuid) != NVML_SUCCESS || !usable_text(uuid, sizeof uuid) ||
            mig_device_gi(mig, &gi) != NVML_SUCCESS)
            continue;
        unsigned int k = 0;
        while (k < count && found[k].gi != gi)
            k++;
        if (k == count) { // the instance's first device in slot order
            if (count == max_gpm_instances)
                continue;
            found[count].gi = gi;
            memcpy(found[count].uuid, uuid, sizeof uuid);
            found[count].entry = nullptr;
            count++;
        }
        report.instance_of_slot[mig.slot] = static_cast<signed char>(k);
    }
    match_instances(instances, found, count);
    for (unsigned int k = 0; k < count; k++) {
        gpm_instance &instance = *found[k].entry;
        report.values[k] = gpm_values{};
        if (!allocate_gpm_pair(instance.pair)) {
            instance.met = false; // dropped: no sample to start from
            continue;
        }
        gpm_interval(instance.pair, device, found[k].gi, report.values[k]);
        *any = *any || any_gpm_written(report.values[k]);
    }
    drop_unmet_instances(instances);
}

// activity_readings: per GPU, the starting points of the previous report that
// read it, kept for the life of the process in a table that grows only with
// the GPU count; GPM samples (gpm_samples) are the library's, allocated once
// per GPU and GPU instance and kept until release_activity.
#include "activity_readings.h"

#include <cstring>
#include <ctime>

#include "device_table.h"
#include "field_values.h"
#include "gpm_samples.h"
#include "gpuapi.h"
#include "metric_line.h"
#include "nvml_fields.h"

namespace {

constexpr long long ns_per_ms = 1000000;
// The shortest interval the group writes: the energy counter steps about
// every 10 ms, a throttle counter coarser still, and GPM needs more than
// 100 ms between two samples, so a shorter one would print steps, not means.
constexpr long long min_interval_ns = 1000 * ns_per_ms;

// A counter, or the largest sample timestamp seen, at the previous report;
// valid only where that report read it.
struct counter_start {
    bool valid;
    unsigned long long value;
};

struct throttle_start {
    bool valid;
    unsigned long long value;
    unsigned int field; // 269, 251 and 75 give the same counter; a change is a new one
};

enum gpm_support_state { support_unasked, support_no, support_yes };

struct gpu_activity {
    bool known; // its UUID read at the report of its starting points
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
    long long report_ns;
    counter_start last_seen[2]; // GPU and memory utilisation samples
    counter_start energy;
    throttle_start throttle[4];
    counter_start link_sums[link_sum_count];
    gpm_support_state support; // asked once per identity
    gpm_pair gpm;
    gpm_instance instances[max_gpm_instances];
};

device_table<gpu_activity> gpus;
const gpu_activity unknown_gpu = {};

// This report's GPM values of the GPU instances of the GPU being reported,
// for its MIG lines: each slot's instance, or -1.
struct instances_report {
    unsigned int index;
    gpm_instances_report instances;
};
thread_local instances_report this_report = {~0U, {}};

// One per thread, not on the stack: 4 KB.
thread_local nvmlSample_t samples[utilization_sample_capacity];

// The lines of a GPU of this report, once taken, before any is written.
struct activity_values {
    bool utilization_written[2];
    unsigned int utilization[2];
    bool power_written;
    unsigned long long power;
    bool throttle_written[4];
    unsigned int throttle[4];
    bool link_written[link_sum_count];
    unsigned long long link_growth[link_sum_count];
    gpm_values gpm;
};

long long monotonic_ns(void)
{
    timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Forgets every starting point of a GPU: another GPU holds its index now, or
// none that can be told. Its samples stay allocated, for the next.
void forget(gpu_activity &gpu)
{
    gpu.known = false;
    gpu.last_seen[0].valid = gpu.last_seen[1].valid = false;
    gpu.energy.valid = false;
    for (throttle_start &start : gpu.throttle)
        start.valid = false;
    for (counter_start &start : gpu.link_sums)
        start.valid = false;
    gpu.support = support_unasked;
    gpu.gpm.taken = false;
    for (gpm_instance &instance : gpu.instances)
        instance.in_use = false; // its pair starts anew with the next instance it holds
}

// ---- utilisation samples, energy, throttle counters -------------------------

// The samples of one type after a start, over one query or more: their sum,
// their count, the oldest and newest timestamps, and the smallest non-zero
// gap between two of them (0 while there is none).
struct sample_batch {
    unsigned long long sum;
    unsigned int taken;
    unsigned long long oldest, newest; // newest: the start where none is taken
    unsigned long long smallest_gap;
    bool full; // the last query's buffer came back full: the driver may hold newer ones
};

enum batch_result { batch_none, batch_failed, batch_taken };

// Timestamps of one query's new samples, sorted for their gaps. One per
// thread: 2 KB.
thread_local unsigned long long new_stamps[utilization_sample_capacity];

void note_gap(sample_batch &batch, unsigned long long earlier, unsigned long long later)
{
    const unsigned long long gap = later - earlier;
    if (gap != 0 && (batch.smallest_gap == 0 || gap < batch.smallest_gap))
        batch.smallest_gap = gap;
}

// Adds the samples one query returns after batch.newest to the batch.
batch_result read_batch(nvmlDevice_t device, nvmlSamplingType_t type, sample_batch &batch)
{
    // The thread's arrays, found once, not at every element.
    nvmlSample_t *got = samples;
    unsigned long long *stamps = new_stamps;
    const unsigned long long last_seen = batch.newest;
    nvmlValueType_t value_type = NVML_VALUE_TYPE_DOUBLE;
    unsigned int count = utilization_sample_capacity;
    for (unsigned int i = 0; i < utilization_sample_capacity; i++)
        got[i].timeStamp = 0; // a success that fills nothing finds no sample
    nvmlReturn_t result =
        gpuapi::nvmlDeviceGetSamples(device, type, last_seen, &value_type, &count, got);
    batch.full = false;
    if (result == NVML_ERROR_NOT_FOUND)
        return batch_none;
    if (result != NVML_SUCCESS || value_type != NVML_VALUE_TYPE_UNSIGNED_INT)
        return batch_failed;
    if (count > utilization_sample_capacity)
        count = utilization_sample_capacity;
    batch.full = count == utilization_sample_capacity;
    unsigned int taken = 0;
    for (unsigned int i = 0; i < count; i++) {
        const unsigned long long stamp = got[i].timeStamp;
        if (stamp <= last_seen) // not of this interval, whatever the library says
            continue;
        batch.sum += got[i].sampleValue.uiVal;
        unsigned int at = taken++; // in order: a driver gives them oldest first
        for (; at > 0 && stamps[at - 1] > stamp; at--)
            stamps[at] = stamps[at - 1];
        stamps[at] = stamp;
    }
    if (taken == 0)
        return batch_none;
    // This query's samples all follow the last one's, which ended at last_seen.
    if (batch.taken != 0)
        note_gap(batch, last_seen, stamps[0]);
    for (unsigned int i = 1; i < taken; i++)
        note_gap(batch, stamps[i - 1], stamps[i]);
    if (batch.taken == 0)
        batch.oldest = stamps[0];
    batch.newest = stamps[taken - 1];
    batch.taken += taken;
    return batch_taken;
}

// At most this many more queries where the buffer comes back full: a driver
// that returns its oldest samples first would otherwise leave the interval's
// end, or a start, behind its newest.
constexpr unsigned int more_queries = 16;

// Where the driver keeps one sample a period, with 1 s taken for a period that
// two samples do not show.
constexpr unsigned long long assumed_period_us = 1000000;

// The mean of the samples of one type since the previous report's newest
// timestamp, where they cover the interval from that start: the oldest of
// them no later than two sample periods after it (the driver keeps only so
// many, and a mean of the interval's tail is no mean of the interval). The
// start then moves to the newest, covered or not. NOT_FOUND, or no sample,
// keeps the starting point as it is; a failure drops it, and the next success
// only takes it again (asked from 0).
bool utilization_mean(nvmlDevice_t device, nvmlSamplingType_t type, counter_start &start,
                      unsigned int *mean)
{
    sample_batch batch = {0, 0, 0, start.valid ? start.value : 0, 0, false};
    batch_result result = read_batch(device, type, batch);
    for (unsigned int more = 0; result == batch_taken && batch.full && more < more_queries;
         more++) {
        const batch_result next = read_batch(device, type, batch);
        if (next == batch_failed)
            result = batch_failed;
        if (next != batch_taken)
            break;
    }
    if (result == batch_failed)
        start.valid = false;
    if (result != batch_taken)
        return false;
    const unsigned long long period =
        batch.smallest_gap != 0 ? batch.smallest_gap : assumed_period_us;
    const bool covered = start.valid && batch.oldest - start.value <= 2 * period;
    if (covered)
        *mean = static_cast<unsigned int>(batch.sum / batch.taken);
    start = counter_start{true, batch.newest};
    return covered;
}

// The mean power in mW: energy (mJ) since the previous report, over the interval.
bool power_average(gpu_answers &answers, counter_start &start, long long interval_ms,
                   unsigned long long *milliwatts)
{
    unsigned long long energy = 0;
    if (answer_energy(answers, &energy) != NVML_SUCCESS) {
        start.valid = false;
        return false;
    }
    // Gone down: the driver was loaded again. Too large to scale: no energy a GPU can draw.
    const bool written =
        start.valid && energy >= start.value && energy - start.value <= ~0ULL / 1000;
    if (written)
        *milliwatts = (energy - start.value) * 1000 / static_cast<unsigned long long>(interval_ms);
    start = counter_start{true, energy};
    return written;
}

// Each share's counter, as the driver branches number it, newest first. The
// software thermal slowdown's falls back to 75 where its own is not asked or
// answers an error.
const unsigned int sw_thermal_fields[] = {field_id::sw_therm_slowdown,
                                          field_id::sw_therm_slowdown_r575};
const unsigned int hw_thermal_fields[] = {field_id::hw_therm_slowdown,
                                          field_id::hw_therm_slowdown_r575};
const unsigned int power_brake_fields[] = {field_id::hw_power_brake_slowdown,
                                           field_id::hw_power_brake_slowdown_r575};

// The fields the shares read, in this order: the power cap's, the software
// thermal slowdown's, 75, the hardware thermal slowdown's and the power
// brake's, each of the three that this driver's branch gives (0, none, where
// it is unknown, or where NVIDIA's headers disagree on its numbering). 75 is
// the software thermal share's where its own is not asked or fails.
struct throttle_ids {
    unsigned int share[4];
    unsigned int fallback;
};

throttle_ids throttle_fields(void)
{
    const unsigned int branch = driver_branch();
    return throttle_ids{{field_id::perf_policy_power, field_on_branch(sw_thermal_fields, 2, branch),
                         field_on_branch(hw_thermal_fields, 2, branch),
                         field_on_branch(power_brake_fields, 2, branch)},
                        field_id::perf_policy_thermal};
}

// Each share of the interval, in percent, that the clocks were held back.
void throttle_shares(gpu_answers &answers, throttle_start (&starts)[4], long long interval_ms,
                     activity_values &values)
{
    const throttle_ids ids = throttle_fields();
    const nvmlFieldValue_t *sw = ids.share[1] != 0 ? answer_field(answers, ids.share[1]) : nullptr;
    if (sw == nullptr || sw->nvmlReturn != NVML_SUCCESS)
        sw = answer_field(answers, ids.fallback);
    for (unsigned int k = 0; k < 4; k++) {
        throttle_start &start = starts[k];
        const nvmlFieldValue_t *read = k == 1              ? sw
                                       : ids.share[k] != 0 ? answer_field(answers, ids.share[k])
                                                           : nullptr;
        unsigned long long counter = 0;
        if (read == nullptr || read->nvmlReturn != NVML_SUCCESS ||
            field_unsigned(*read, &counter) != 0) {
            start.valid = false;
            continue;
        }
        if (start.valid && start.field == read->fieldId && counter >= start.value) {
            // ns over the interval's ms, in percent: ns / (ms * 10^4)
            const unsigned long long share =
                (counter - start.value) / (static_cast<unsigned long long>(interval_ms) * 10000);
            values.throttle_written[k] = true;
            values.throttle[k] = share > 100 ? 100 : static_cast<unsigned int>(share);
        }
        start = throttle_start{true, counter, read->fieldId};
    }
}

// Each NVLink error sum's growth since the previous report; a sum not read
// drops its start, and one that went down starts again from its new value.
void link_growth(const link_status *links, counter_start (&starts)[link_sum_count],
                 activity_values &values)
{
    for (unsigned int s = 0; s < link_sum_count; s++) {
        counter_start &start = starts[s];
        if (links == nullptr || !links->sum_read[s]) {
            start.valid = false;
            continue;
        }
        const unsigned long long sum = links->sum[s];
        if (start.valid && sum >= start.value) {
            values.link_written[s] = true;
            values.link_growth[s] = sum - start.value;
        }
        start = counter_start{true, sum};
    }
}

bool gpm_supported(nvmlDevice_t device, gpu_activity &gpu)
{
    if (gpu.support == support_unasked) {
        nvmlGpmSupport_t support = {NVML_GPM_SUPPORT_VERSION, 0};
        gpu.support = gpuapi::nvmlGpmQueryDeviceSupport(device, &support) == NVML_SUCCESS &&
                              support.isSupportedDevice != 0
                          ? support_yes
                          : support_no;
    }
    return gpu.support == support_yes;
}

// The GPM lines, each as a GPU's line and as a MIG device's.
const char *const gpm_formats[gpm_metric_count] = {
    METRIC_LINE("gractive", "%u"), METRIC_LINE("smactive", "%u"), METRIC_LINE("smoccupancy", "%u"),
    METRIC_LINE("tensoractive", "%u"), METRIC_LINE("dramactive", "%u")};
const char *const mig_gpm_formats[gpm_metric_count] = {
    MIG_LINE("gractive", "%u"), MIG_LINE("smactive", "%u"), MIG_LINE("smoccupancy", "%u"),
    MIG_LINE("tensoractive", "%u"), MIG_LINE("dramactive", "%u")};

void write_values(const activity_values &values, long long interval_ms, FILE *out, const char *host,
                  int gpu)
{
    fprintf(out, METRIC_LINE("activityms", "%lld"), host, gpu, interval_ms);
    if (values.utilization_written[0])
        fprintf(out, METRIC_LINE("utilgpuavg", "%u"), host, gpu, values.utilization[0]);
    if (values.utilization_written[1])
        fprintf(out, METRIC_LINE("utilmemavg", "%u"), host, gpu, values.utilization[1]);
    if (values.power_written)
        fprintf(out, METRIC_LINE("poweravg", "%llu"), host, gpu, values.power);
    static const char *const throttle_formats[4] = {
        METRIC_LINE("powercapped", "%u"), METRIC_LINE("swthermal", "%u"),
        METRIC_LINE("hwthermal", "%u"), METRIC_LINE("powerbrake", "%u")};
    for (unsigned int k = 0; k < 4; k++)
        if (values.throttle_written[k])
            fprintf(out, throttle_formats[k], host, gpu, values.throttle[k]);
#define GROWTH_LINE(key) METRIC_LINE(key "new", "%llu"),
    static const char *const link_formats[link_sum_count] = {NVLINK_SUM_KEYS(GROWTH_LINE)};
#undef GROWTH_LINE
    for (unsigned int s = 0; s < link_sum_count; s++)
        if (values.link_written[s])
            fprintf(out, link_formats[s], host, gpu, values.link_growth[s]);
    for (unsigned int i = 0; i < gpm_metric_count; i++)
        if (values.gpm.written[i])
            fprintf(out, gpm_formats[i], host, gpu, values.gpm.percent[i]);
}

bool any_value(const activity_values &values)
{
    for (unsigned int k = 0; k < 4; k++)
        if (values.throttle_written[k])
            return true;
    bool links = false;
    for (bool written : values.link_written)
        links = links || written;
    return links || values.utilization_written[0] || values.utilization_written[1] ||
           values.power_written || any_gpm_written(values.gpm);
}

} // namespace

void want_activity_fields(gpu_answers &answers)
{
    const throttle_ids ids = throttle_fields();
    want_field(answers, ids.share[0]);
    want_field(answers, ids.share[1]);
    want_field(answers, ids.fallback);
    want_field(answers, ids.share[2]);
    want_field(answers, ids.share[3]);
}

void report_activity(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                     unsigned int index, mig_scan *migs, const link_status *links)
{
    this_report.index = index;
    memset(this_report.instances.instance_of_slot, -1,
           sizeof this_report.instances.instance_of_slot);
    gpu_activity *gpu = device_entry(gpus, index, unknown_gpu);
    const long long now_ns = monotonic_ns();
    if (gpu == nullptr || now_ns < 0)
        return;

    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    if (answer_uuid(answers, uuid) != NVML_SUCCESS || !usable_text(uuid, sizeof uuid)) {
        forget(*gpu);
        return;
    }
    if (!gpu->known || strcmp(gpu->uuid, uuid) != 0) {
        forget(*gpu);
        gpu->known = true;
        memcpy(gpu->uuid, uuid, sizeof gpu->uuid);
    } else if (now_ns - gpu->report_ns < min_interval_ns) {
        return; // too short to tell: the next report measures from the same points
    }
    // Starting points forgotten above are all invalid: the interval is not written.
    const long long interval_ms = (now_ns - gpu->report_ns) / ns_per_ms;
    gpu->report_ns = now_ns;

    activity_values values = {};
    static const nvmlSamplingType_t types[2] = {NVML_GPU_UTILIZATION_SAMPLES,
                                                NVML_MEMORY_UTILIZATION_SAMPLES};
    for (unsigned int t = 0; t < 2; t++)
        values.utilization_written[t] =
            utilization_mean(device, types[t], gpu->last_seen[t], &values.utilization[t]);
    values.power_written = power_average(answers, gpu->energy, interval_ms, &values.power);
    throttle_shares(answers, gpu->throttle, interval_ms, values);
    link_growth(links, gpu->link_sums, values);

    bool instances_written = false;
    const bool gpm = gpm_supported(device, *gpu) && allocate_gpm_pair(gpu->gpm);
    if (gpm)
        gpm_interval(gpu->gpm, device, gpm_whole_gpu, values.gpm);
    take_gpm_instances(device, gpu->instances, gpm ? migs : nullptr, this_report.instances,
                       &instances_written);
    if (any_value(values) || instances_written)
        write_values(values, interval_ms, out, host, static_cast<int>(index));
}

void report_mig_activity(FILE *out, const char *host, unsigned int index, unsigned int slot)
{
    if (this_report.index != index || slot >= max_mig_slots ||
        this_report.instances.instance_of_slot[slot] < 0)
        return;
    const gpm_values &values =
        this_report.instances.values[this_report.instances.instance_of_slot[slot]];
    for (unsigned int i = 0; i < gpm_metric_count; i++)
        if (values.written[i])
            fprintf(out, mig_gpm_formats[i], host, static_cast<int>(index), slot,
                    values.percent[i]);
}

void release_activity(void)
{
    device_table_each(gpus, [](unsigned int, gpu_activity &gpu) {
        free_gpm_pair(gpu.gpm);
        for (gpm_instance &instance : gpu.instances)
            free_gpm_pair(instance.pair);
    });
}

bool reserve_activity(unsigned int count)
{
    return device_table_reserve(gpus, count, unknown_gpu);
}

#ifdef GPU_SENSOR_FUZZ_RESET
// cppcheck-suppress unusedFunction ; called from the fuzz target, outside src/
void activity_readings_reset(void)
{
    device_table_free(gpus);
    this_report.index = ~0U;
}
#endif

// device_report: reads each GPU in a fixed order and writes one metric line per reading.
#include "device_report.h"

#include <cstdio>

#include "activity_readings.h"
#include "device_table.h"
#include "ecc_hourly.h"
#include "gpu_answers.h"
#include "gpuapi.h"
#include "health_readings.h"
#include "link_readings.h"
#include "metric_line.h"
#include "mig_readings.h"
#include "use_readings.h"
#include "xid_events.h"

int gpu_maintenance(nvmlDevice_t device, const char *host, unsigned int index)
{
    (void)device;
    (void)host;
    (void)index;
    return 0;
}

// The bus id: _v2's busIdLegacy; where _v2 is gone, _v3's, or, should _v3
// leave that empty, the same text made from its numbers.
static void report_bus_id(nvmlDevice_t device, FILE *out, const char *host, int gpu)
{
    nvmlPciInfo_t pci = {};
    nvmlReturn_t result = gpuapi::nvmlDeviceGetPciInfo_v2(device, &pci);
    bool from_v3 = operation_removed(result);
    if (from_v3) {
        pci = nvmlPciInfo_t{};
        result = gpuapi::nvmlDeviceGetPciInfo_v3(device, &pci);
    }
    if (result != NVML_SUCCESS)
        return;
    pci.busIdLegacy[sizeof pci.busIdLegacy - 1] = '\0';
    if (from_v3 && pci.busIdLegacy[0] == '\0')
        fprintf(out, METRIC_LINE("busId", "%04X:%02X:%02X.0"), host, gpu, pci.domain, pci.bus,
                pci.device);
    else if (printable(pci.busIdLegacy))
        fprintf(out, METRIC_LINE("busId", "%s"), host, gpu, pci.busIdLegacy);
}

// The volatile ECC totals, written only while ECC is on.
static void report_ecc_totals(nvmlDevice_t device, FILE *out, const char *host, int gpu)
{
    if (!ecc_enabled(device))
        return;
    unsigned long long total = 0;
    if (gpuapi::nvmlDeviceGetTotalEccErrors(device, NVML_MEMORY_ERROR_TYPE_CORRECTED,
                                            NVML_VOLATILE_ECC, &total) == NVML_SUCCESS)
        fprintf(out, METRIC_LINE("sbiteccerror", "%llu"), host, gpu, total);
    if (gpuapi::nvmlDeviceGetTotalEccErrors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED,
                                            NVML_VOLATILE_ECC, &total) == NVML_SUCCESS)
        fprintf(out, METRIC_LINE("dbiteccerror", "%llu"), host, gpu, total);
}

// One device's lines, in their fixed order. Each query stands alone: a failure
// leaves out only its own lines, silently.
static void report_device(nvmlDevice_t device, FILE *out, const char *host, unsigned int index,
                          unsigned int groups, unsigned long long lost_before, bool lost_at_node)
{
    gpu_maintenance(device, host, index);
    const int gpu = static_cast<int>(index); // the line format writes it with %d

    // Every record starts zeroed: a library may answer success having written
    // only part of it, or nothing.
    char name[NVML_DEVICE_NAME_V2_BUFFER_SIZE] = {};
    if (gpuapi::nvmlDeviceGetName(device, name, sizeof name) == NVML_SUCCESS) {
        name[sizeof name - 1] = '\0'; // never read past the buffer, whatever the library wrote
        if (printable(name))
            fprintf(out, METRIC_LINE("name", "%s"), host, gpu, name);
    }

    report_bus_id(device, out, host, gpu);

    unsigned int fan_speed = 0;
    nvmlReturn_t fan = gpuapi::nvmlDeviceGetFanSpeed(device, &fan_speed);
    if (fan == NVML_SUCCESS)
        fprintf(out, METRIC_LINE("fanspeed", "%u"), host, gpu, fan_speed);
    else if (fan == NVML_ERROR_NOT_SUPPORTED) // no fan on this board: report it as still
        fprintf(out, METRIC_LINE("fanspeed", "0"), host, gpu);

    unsigned int clock = 0;
    if (gpuapi::nvmlDeviceGetClockInfo(device, NVML_CLOCK_GRAPHICS, &clock) == NVML_SUCCESS)
        fprintf(out, METRIC_LINE("clockspeed", "%u"), host, gpu, clock);

    // Written free, used, total: not the record's field order.
    nvmlMemory_t memory = {};
    if (gpuapi::nvmlDeviceGetMemoryInfo(device, &memory) == NVML_SUCCESS) {
        fprintf(out, METRIC_LINE("memfree", "%llu"), host, gpu, memory.free);
        fprintf(out, METRIC_LINE("memused", "%llu"), host, gpu, memory.used);
        fprintf(out, METRIC_LINE("memtotal", "%llu"), host, gpu, memory.total);
    }

    nvmlUtilization_t utilization = {};
    if (gpuapi::nvmlDeviceGetUtilizationRates(device, &utilization) == NVML_SUCCESS) {
        fprintf(out, METRIC_LINE("utilgpu", "%u"), host, gpu, utilization.gpu);
        fprintf(out, METRIC_LINE("utilmem", "%u"), host, gpu, utilization.memory);
    }

    lasthourECC(device, out, host, index);

    report_ecc_totals(device, out, host, gpu);

    unsigned int temperature = 0;
    nvmlReturn_t result =
        gpuapi::nvmlDeviceGetTemperature(device, NVML_TEMPERATURE_GPU, &temperature);
    if (result == NVML_SUCCESS) {
        fprintf(out, METRIC_LINE("temperature", "%u"), host, gpu, temperature);
    } else if (operation_removed(result)) {
        nvmlTemperature_v1_t reading = {nvmlTemperature_v1, NVML_TEMPERATURE_GPU, 0};
        if (gpuapi::nvmlDeviceGetTemperatureV(device, &reading) == NVML_SUCCESS)
            fprintf(out, METRIC_LINE("temperature", "%d"), host, gpu, reading.temperature);
    }

    // What more than one group reads, asked once for them all.
    gpu_answers answers; // begin_answers sets what is read before it is written
    begin_answers(answers, device);
    if ((groups & group_health) != 0)
        want_health_fields(answers);
    if ((groups & group_links) != 0)
        want_link_fields(answers);
    if ((groups & group_activity) != 0)
        want_activity_fields(answers);

    // One fabric query serves the health rule and the link lines alike.
    fabric_info fabric = {};
    const fabric_info *found = nullptr;
    if ((groups & (group_health | group_links)) != 0 && read_fabric(device, &fabric) == 0)
        found = &fabric;

    // The NVLinks too, before the health line, which their counts feed.
    link_status links = {};
    const bool with_links = (groups & group_links) != 0;
    if (with_links)
        read_link_status(device, answers, index, &links);

    // The groups asked for on the command line, health, use, links, activity,
    // then MIG, whatever their order there.
    if ((groups & group_health) != 0)
        report_health(device, answers, out, host, index, lost_before, lost_at_node, found,
                      with_links ? &links : nullptr);
    if ((groups & group_use) != 0)
        report_use(device, answers, out, host, index);
    if (with_links)
        report_links(device, answers, out, host, index, found, links);
    // With both, one look at the MIG devices serves the activity of their GPU
    // instances and the MIG lines, so that the two cannot disagree.
    const bool activity_migs =
        (groups & (group_activity | group_mig)) == (group_activity | group_mig);
    mig_scan migs;
    if (activity_migs)
        scan_mig(device, answers, &migs);
    if ((groups & group_activity) != 0)
        report_activity(device, answers, out, host, index, activity_migs ? &migs : nullptr,
                        with_links ? &links : nullptr);
    if ((groups & group_mig) != 0)
        report_mig(device, answers, out, host, index, (groups & group_health) != 0,
                   activity_migs ? &migs : nullptr);
}

void finish_reports(void)
{
    release_activity();
}

namespace {

// A GPU's handle as the node's part asked it, to register the GPU for Xid
// events: the GPU's own part then asks it no more in that report.
struct node_handle {
    bool asked;
    nvmlReturn_t result;
    nvmlDevice_t handle;
    bool lost; // the registration answered NVML_ERROR_GPU_IS_LOST
};

device_table<node_handle> node_handles; // the node's, which only its part touches
device_table<node_handle> handed;       // each GPU's, as its job was handed over
const node_handle not_asked = {};

} // namespace

int report_node(unsigned int groups, unsigned int *count)
{
    nvmlReturn_t result = gpuapi::nvmlDeviceGetCount_v2(count);
    if (result != NVML_SUCCESS) {
        fprintf(stderr, "nvmlDeviceGetCount err: %d\n", result);
        return 1;
    }
    if ((groups & group_health) == 0)
        return 0;
    xid_begin_report();
    for (unsigned int index = 0; index < *count; index++) {
        node_handle *asked = device_entry_owned(node_handles, index, not_asked);
        if (asked == nullptr)
            continue;
        *asked = not_asked;
        nvmlDevice_t device = nullptr;
        if (xid_unregistered(index)) {
            asked->asked = true;
            asked->result = gpuapi::nvmlDeviceGetHandleByIndex_v2(index, &device);
            asked->handle = device;
            if (asked->result != NVML_SUCCESS)
                device = nullptr;
        }
        xid_take_turn(index, device, &asked->lost);
    }
    return 0;
}

bool reserve_reports(unsigned int count)
{
    bool made = device_table_reserve(handed, count, not_asked);
    made = reserve_ecc_hourly(count) && made;
    made = reserve_xid_events(count) && made;
    made = reserve_activity(count) && made;
    return reserve_nvlink_errors(count) && made;
}

void hand_over_gpu(unsigned int index, unsigned int groups)
{
    if ((groups & group_health) == 0)
        return;
    xid_hand_over(index);
    node_handle *from = device_found(node_handles, index);
    node_handle *to = device_entry(handed, index, not_asked);
    if (to != nullptr)
        *to = from != nullptr ? *from : not_asked;
    if (from != nullptr)
        *from = not_asked;
}

void report_gpu(FILE *out, const char *host, unsigned int index, unsigned int groups)
{
    const unsigned long long lost_before = lost_answers();
    const node_handle *given = (groups & group_health) != 0 ? device_found(handed, index) : nullptr;
    nvmlDevice_t device = nullptr;
    nvmlReturn_t result = NVML_SUCCESS;
    if (given != nullptr && given->asked) {
        result = given->result;
        device = given->handle;
    } else {
        result = gpuapi::nvmlDeviceGetHandleByIndex_v2(index, &device);
    }
    if (result != NVML_SUCCESS) {
        fprintf(stderr, "nvmlDeviceGetHandleByIndex err: %d\n", result);
        // Under --health a GPU fallen off the bus says so, instead of
        // only losing its lines.
        if ((groups & group_health) != 0 && result == NVML_ERROR_GPU_IS_LOST)
            report_lost_health(out, host, index);
        // Its MIG instances are missing from this report too.
        if ((groups & (group_health | group_mig)) == (group_health | group_mig))
            xid_instances_forget(index);
        return;
    }
    report_device(device, out, host, index, groups, lost_before, given != nullptr && given->lost);
}

// cppcheck-suppress unusedFunction ; the plain report, called from bench/, outside src/
int listdevices(FILE *out, const char *host)
{
    return listdevices_with(out, host, 0);
}

int listdevices_with(FILE *out, const char *host, unsigned int groups)
{
    unsigned int count = 0;
    if (report_node(groups, &count) != 0)
        return 1;
    for (unsigned int index = 0; index < count; index++) {
        hand_over_gpu(index, groups);
        report_gpu(out, host, index, groups);
    }
    return 0;
}

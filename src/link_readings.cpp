// link_readings: the --links group, read afresh at every report; what is kept
// of the NVLinks between reports, nvlink_errors keeps.
#include "link_readings.h"

#include <cstring>

#include "gpu_answers.h"
#include "gpuapi.h"
#include "metric_line.h"

namespace {

// The PCIe readings, one unsigned int each, in their order. The maxima are
// what "this device and system" allow: a x16 GPU in a x8 slot answers 8.
struct unsigned_reading {
    const char *format;
    nvmlReturn_t (*query)(nvmlDevice_t, unsigned int *);
};

const unsigned_reading pcie_readings[] = {
    {METRIC_LINE("pciegen", "%u"), gpuapi::nvmlDeviceGetCurrPcieLinkGeneration},
    {METRIC_LINE("pciewidth", "%u"), gpuapi::nvmlDeviceGetCurrPcieLinkWidth},
    {METRIC_LINE("pciemaxgen", "%u"), gpuapi::nvmlDeviceGetMaxPcieLinkGeneration},
    {METRIC_LINE("pciemaxwidth", "%u"), gpuapi::nvmlDeviceGetMaxPcieLinkWidth},
    {METRIC_LINE("pciereplays", "%u"), gpuapi::nvmlDeviceGetPcieReplayCounter}, // cumulative
};
constexpr int pcie_width = 1;
constexpr int pcie_max_width = 3;

// Whether the GPU is busy now: its clocks event reasons read, with the idle
// bit clear. An idle GPU may lower its link to save power.
bool busy(gpu_answers &answers)
{
    unsigned long long reasons = 0;
    return answer_clocks_event_reasons(answers, &reasons) == NVML_SUCCESS &&
           (reasons & nvmlClocksEventReasonGpuIdle) == 0;
}

void report_pcie(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host, int gpu)
{
    unsigned int values[sizeof pcie_readings / sizeof *pcie_readings] = {};
    bool read[sizeof pcie_readings / sizeof *pcie_readings] = {};
    for (size_t i = 0; i < sizeof pcie_readings / sizeof *pcie_readings; i++) {
        read[i] = pcie_readings[i].query(device, &values[i]) == NVML_SUCCESS;
        if (read[i])
            fprintf(out, pcie_readings[i].format, host, gpu, values[i]);
    }
    // A width below the slot's is the fault sites report, but "may be reduced
    // when the GPU is not in use", as the generation is: it counts only while
    // the GPU is busy. The generation counts for nothing.
    if (read[pcie_width] && read[pcie_max_width] && busy(answers))
        fprintf(out, METRIC_LINE("pciedegraded", "%d"), host, gpu,
                values[pcie_width] < values[pcie_max_width] ? 1 : 0);
}

// The NVLink lines where nvlinksactive is told and there is a link; the C2C
// lines wherever the GPU has a C2C link.
void report_nvlinks(const link_status &links, FILE *out, const char *host, int gpu)
{
    if (!links.count_read)
        return;
    fprintf(out, METRIC_LINE("nvlinks", "%u"), host, gpu, links.count);
    if (links.active_read) {
        fprintf(out, METRIC_LINE("nvlinksactive", "%u"), host, gpu, links.active);
#define SUM_LINE(key) METRIC_LINE(key, "%llu"),
        static const char *const sum_formats[link_sum_count] = {NVLINK_SUM_KEYS(SUM_LINE)};
#undef SUM_LINE
        for (unsigned int s = 0; s < link_sum_count; s++)
            if (links.sum_read[s])
                fprintf(out, sum_formats[s], host, gpu, links.sum[s]);
    }
}

void report_c2c(const link_status &links, FILE *out, const char *host, int gpu)
{
    if (!links.c2c_read)
        return;
    fprintf(out, METRIC_LINE("c2clinks", "%llu"), host, gpu, links.c2c_links);
    if (links.c2c_active_read)
        fprintf(out, METRIC_LINE("c2cactive", "%llu"), host, gpu, links.c2c_active);
    if (links.c2c_crc_read)
        fprintf(out, METRIC_LINE("c2ccrcerrors", "%llu"), host, gpu, links.c2c_crc);
    if (links.c2c_replays_read)
        fprintf(out, METRIC_LINE("c2creplays", "%llu"), host, gpu, links.c2c_replays);
}

void report_fabric(const fabric_info &fabric, FILE *out, const char *host, int gpu)
{
    fprintf(out, METRIC_LINE("fabricstate", "%u"), host, gpu, fabric.state);
    // The status "must be checked only if state returns complete".
    if (fabric.state == NVML_GPU_FABRIC_STATE_COMPLETED)
        fprintf(out, METRIC_LINE("fabricstatus", "%d"), host, gpu, fabric.status);
    const unsigned char *u = fabric.cluster;
    fprintf(out,
            METRIC_LINE("fabriccluster", "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                                         "%02x%02x%02x%02x%02x%02x"),
            host, gpu, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
            u[12], u[13], u[14], u[15]);
    fprintf(out, METRIC_LINE("fabricclique", "%u"), host, gpu, fabric.clique);
    if (fabric.version >= 2)
        fprintf(out, METRIC_LINE("fabrichealthmask", "%u"), host, gpu, fabric.mask);
    if (fabric.summary != 0)
        fprintf(out, METRIC_LINE("fabrichealth", "%u"), host, gpu, fabric.summary);
}

// The chassis serial: its text up to the first NUL where that is printable
// ASCII with no blank; else, unless every byte is 0, its 16 bytes in hex.
void report_chassis_serial(const unsigned char (&serial)[16], FILE *out, const char *host, int gpu)
{
    size_t length = 0;
    bool text = true;
    for (; length < sizeof serial && serial[length] != 0; length++)
        if (serial[length] < 0x21 || serial[length] > 0x7e)
            text = false;
    if (text && length > 0) {
        fprintf(out, METRIC_LINE("chassisserial", "%.*s"), host, gpu, static_cast<int>(length),
                reinterpret_cast<const char *>(serial));
        return;
    }
    static const char digits[] = "0123456789abcdef";
    bool zero = true;
    char hex[2 * sizeof serial + 1] = {};
    for (size_t i = 0; i < sizeof serial; i++) {
        zero = zero && serial[i] == 0;
        hex[2 * i] = digits[serial[i] >> 4];
        hex[2 * i + 1] = digits[serial[i] & 15];
    }
    if (!zero)
        fprintf(out, METRIC_LINE("chassisserial", "%s"), host, gpu, hex);
}

// Where the GPU sits in a rack-scale system: v2's record, or v1's where the
// library knows no other (the same bytes under older names).
void report_platform(nvmlDevice_t device, FILE *out, const char *host, int gpu)
{
    nvmlPlatformInfo_t info = {};
    info.version = nvmlPlatformInfo_v2;
    nvmlReturn_t result = gpuapi::nvmlDeviceGetPlatformInfo(device, &info);
    if (result == NVML_ERROR_ARGUMENT_VERSION_MISMATCH) {
        info = nvmlPlatformInfo_t{};
        info.version = nvmlPlatformInfo_v1;
        result = gpuapi::nvmlDeviceGetPlatformInfo(device, &info);
    }
    if (result != NVML_SUCCESS) // before Blackwell: not supported
        return;
    report_chassis_serial(info.chassisSerialNumber, out, host, gpu);
    fprintf(out, METRIC_LINE("slot", "%u"), host, gpu, info.slotNumber);
    fprintf(out, METRIC_LINE("tray", "%u"), host, gpu, info.trayIndex);
    fprintf(out, METRIC_LINE("hostid", "%u"), host, gpu, info.hostId);
    fprintf(out, METRIC_LINE("moduleid", "%u"), host, gpu, info.moduleId);
    fprintf(out, METRIC_LINE("peertype", "%u"), host, gpu, info.peerType);
}

} // namespace

int read_fabric(nvmlDevice_t device, fabric_info *info)
{
    nvmlGpuFabricInfoV_t record = {};
    record.version = nvmlGpuFabricInfo_v3;
    unsigned int version = 3;
    nvmlReturn_t result = gpuapi::nvmlDeviceGetGpuFabricInfoV(device, &record);
    if (result == NVML_ERROR_ARGUMENT_VERSION_MISMATCH) { // R550 to R575 know only v2
        record = nvmlGpuFabricInfoV_t{};
        record.version = nvmlGpuFabricInfo_v2;
        version = 2;
        result = gpuapi::nvmlDeviceGetGpuFabricInfoV(device, &record);
    }
    if (operation_removed(result)) {
        version = 1;
        nvmlGpuFabricInfo_t first = {};
        result = gpuapi::nvmlDeviceGetGpuFabricInfo(device, &first);
        record = nvmlGpuFabricInfoV_t{};
        memcpy(record.clusterUuid, first.clusterUuid, sizeof record.clusterUuid);
        record.status = first.status;
        record.cliqueId = first.cliqueId;
        record.state = first.state;
    }
    if (result != NVML_SUCCESS || record.state == NVML_GPU_FABRIC_STATE_NOT_SUPPORTED)
        return 1;
    info->state = record.state;
    info->status = static_cast<int>(record.status);
    memcpy(info->cluster, record.clusterUuid, sizeof info->cluster);
    info->clique = record.cliqueId;
    info->version = version;
    info->mask = version >= 2 ? record.healthMask : 0;
    info->summary = version == 3 ? record.healthSummary : 0;
    return 0;
}

int fabric_unusable(const fabric_info &info)
{
    if (info.state == NVML_GPU_FABRIC_STATE_NOT_STARTED ||
        info.state == NVML_GPU_FABRIC_STATE_IN_PROGRESS) // CUDA cannot run on it yet
        return 1;
    if (info.state == NVML_GPU_FABRIC_STATE_COMPLETED && info.status != 0)
        return 1;
    // v2 has no summary: its mask's route-unhealthy field stands for it. A
    // degraded bandwidth is a GPU that works.
    if (info.version == 2)
        return fabric_mask_field(info.mask, NVML_GPU_FABRIC_HEALTH_MASK_SHIFT_ROUTE_UNHEALTHY) ==
                       NVML_GPU_FABRIC_HEALTH_MASK_ROUTE_UNHEALTHY_TRUE
                   ? 1
                   : 0;
    return info.summary == NVML_GPU_FABRIC_HEALTH_SUMMARY_UNHEALTHY ? 1 : 0;
}

void report_links(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                  unsigned int index, const fabric_info *fabric, const link_status &links)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    report_pcie(device, answers, out, host, gpu);
    report_nvlinks(links, out, host, gpu);
    report_c2c(links, out, host, gpu);
    if (fabric != nullptr)
        report_fabric(*fabric, out, host, gpu);
    report_platform(device, out, host, gpu);
}

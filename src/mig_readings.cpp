// mig_readings: the --mig group, asked afresh at every report: instances are
// made and destroyed while the agent runs, and their handles may be reused.
// Only their Xid counts, under --health, are kept, by xid_events.
#include "mig_readings.h"

#include <cstring>

#include "activity_readings.h"
#include "gpuapi.h"
#include "metric_line.h"
#include "use_readings.h"
#include "xid_events.h"

namespace {

void report_mig_device(mig_device &mig, FILE *out, const char *host, unsigned int index,
                       bool with_xids, bool with_activity)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    // Immutable for the life of the MIG device, unlike its slot and handle:
    // what a scheduler keys an instance by.
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    const bool uuid_read =
        mig_device_uuid(mig, uuid) == NVML_SUCCESS && usable_text(uuid, sizeof uuid);
    if (uuid_read)
        fprintf(out, MIG_LINE("uuid", "%s"), host, gpu, mig.slot, uuid);
    char name[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {}; // as large as a name's too
    if (gpuapi::nvmlDeviceGetName(mig.handle, name, sizeof name) == NVML_SUCCESS &&
        usable_text(name, sizeof name)) // the instance's profile
        fprintf(out, MIG_LINE("name", "%s"), host, gpu, mig.slot, name);

    unsigned int ids[2] = {};
    bool ids_read = true;
    if (mig_device_gi(mig, &ids[0]) == NVML_SUCCESS)
        fprintf(out, MIG_LINE("gi", "%u"), host, gpu, mig.slot, ids[0]);
    else
        ids_read = false;
    if (gpuapi::nvmlDeviceGetComputeInstanceId(mig.handle, &ids[1]) == NVML_SUCCESS)
        fprintf(out, MIG_LINE("ci", "%u"), host, gpu, mig.slot, ids[1]);
    else
        ids_read = false;

    nvmlDeviceAttributes_t attributes = {};
    if (gpuapi::nvmlDeviceGetAttributes_v2(mig.handle, &attributes) == NVML_SUCCESS) {
        fprintf(out, MIG_LINE("sms", "%u"), host, gpu, mig.slot, attributes.multiprocessorCount);
        fprintf(out, MIG_LINE("slices", "%u"), host, gpu, mig.slot,
                attributes.gpuInstanceSliceCount);
    }

    // Written free, used, total, as the standard report writes them.
    nvmlMemory_t memory = {};
    if (gpuapi::nvmlDeviceGetMemoryInfo(mig.handle, &memory) == NVML_SUCCESS) {
        fprintf(out, MIG_LINE("memfree", "%llu"), host, gpu, mig.slot, memory.free);
        fprintf(out, MIG_LINE("memused", "%llu"), host, gpu, mig.slot, memory.used);
        fprintf(out, MIG_LINE("memtotal", "%llu"), host, gpu, mig.slot, memory.total);
    }

    unsigned int processes = 0;
    if (process_count(mig.handle, &processes) == 0)
        fprintf(out, MIG_LINE("processes", "%u"), host, gpu, mig.slot, processes);

    if (with_xids) {
        const xid_instance_identity identity = {uuid_read ? uuid : nullptr, ids_read, ids[0],
                                                ids[1]};
        unsigned long long last = 0;
        unsigned long long count = 0;
        if (xid_instance_counts(index, identity, &last, &count) == 0) {
            fprintf(out, MIG_LINE("xid", "%llu"), host, gpu, mig.slot, last);
            fprintf(out, MIG_LINE("xidcount", "%llu"), host, gpu, mig.slot, count);
        }
    }
    if (with_activity)
        report_mig_activity(out, host, index, mig.slot);
}

// The MIG lines of a GPU: its count, then each device found.
void report_mig_devices(mig_scan &scan, FILE *out, const char *host, unsigned int index,
                        bool with_xids, bool with_activity)
{
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    if (!scan.counted)
        return;
    // A slot that failed may hold an instance: no count, rather than one too
    // low. A library without the call fails every slot, so writes no MIG line.
    if (scan.every_slot_told)
        fprintf(out, METRIC_LINE("migdevices", "%u"), host, gpu, scan.found_count);
    for (unsigned int i = 0; i < scan.found_count; i++)
        report_mig_device(scan.found[i], out, host, index, with_xids, with_activity);
}

} // namespace

nvmlReturn_t mig_device_uuid(mig_device &mig, char (&uuid)[NVML_DEVICE_UUID_V2_BUFFER_SIZE])
{
    if (!mig.uuid_asked) {
        memset(mig.uuid, 0, sizeof mig.uuid);
        mig.uuid_result = gpuapi::nvmlDeviceGetUUID(mig.handle, mig.uuid, sizeof mig.uuid);
        mig.uuid_asked = true;
    }
    memcpy(uuid, mig.uuid, sizeof uuid);
    return mig.uuid_result;
}

nvmlReturn_t mig_device_gi(mig_device &mig, unsigned int *gi)
{
    if (!mig.gi_asked) {
        mig.gi = 0;
        mig.gi_result = gpuapi::nvmlDeviceGetGpuInstanceId(mig.handle, &mig.gi);
        mig.gi_asked = true;
    }
    *gi = mig.gi;
    return mig.gi_result;
}

void scan_mig(nvmlDevice_t device, gpu_answers &answers, mig_scan *scan)
{
    scan->counted = false;
    scan->every_slot_told = true;
    scan->found_count = 0;
    unsigned int slots = 0;
    if (!mig_enabled(answers) ||
        gpuapi::nvmlDeviceGetMaxMigDeviceCount(device, &slots) != NVML_SUCCESS)
        return;
    scan->counted = true;
    if (slots > max_mig_slots)
        slots = max_mig_slots;
    // Each slot asked once, the devices found taken first, so that the count
    // written always matches the lines that follow it.
    for (unsigned int slot = 0; slot < slots; slot++) {
        nvmlDevice_t handle = nullptr;
        nvmlReturn_t result = gpuapi::nvmlDeviceGetMigDeviceHandleByIndex(device, slot, &handle);
        if (result == NVML_SUCCESS)
            scan->found[scan->found_count++] =
                mig_device{slot, handle, false, NVML_SUCCESS, {}, false, NVML_SUCCESS, 0};
        else if (result != NVML_ERROR_NOT_FOUND) // an empty slot; slots can have gaps
            scan->every_slot_told = false;
    }
}

bool mig_enabled(gpu_answers &answers)
{
    unsigned int current = NVML_DEVICE_MIG_DISABLE;
    unsigned int pending = NVML_DEVICE_MIG_DISABLE;
    return answer_mig_mode(answers, &current, &pending) == NVML_SUCCESS &&
           current == NVML_DEVICE_MIG_ENABLE;
}

void report_mig(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                unsigned int index, bool with_xids, mig_scan *activity_scan)
{
    // An instance not met in this GPU's lines, whatever the reason, loses its counts.
    if (with_xids)
        xid_instances_begin(index);
    if (activity_scan != nullptr) {
        report_mig_devices(*activity_scan, out, host, index, with_xids, true);
    } else {
        mig_scan scan;
        scan_mig(device, answers, &scan);
        report_mig_devices(scan, out, host, index, with_xids, false);
    }
    if (with_xids)
        xid_instances_end(index);
}

// mig_readings: the --mig group, each MIG device of a MIG-enabled GPU as a unit
// a scheduler can place work on.
#pragma once

#include <cstdio>

#include "gpu_answers.h"
#include "nvml_abi.h"

// At most this many slots are looked at per GPU; today's GPUs have at most 7.
constexpr unsigned int max_mig_slots = 64;

// A MIG device found in its slot, with the answers that both the MIG lines
// and the activity group read of it, each asked once per report.
struct mig_device {
    unsigned int slot;
    nvmlDevice_t handle;
    bool uuid_asked;
    nvmlReturn_t uuid_result;
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
    bool gi_asked;
    nvmlReturn_t gi_result;
    unsigned int gi;
};

// Its UUID and its GPU instance id, asked where not yet: the library's
// result, with what it wrote.
nvmlReturn_t mig_device_uuid(mig_device &mig, char (&uuid)[NVML_DEVICE_UUID_V2_BUFFER_SIZE]);
nvmlReturn_t mig_device_gi(mig_device &mig, unsigned int *gi);

// The MIG devices of a GPU, as one report finds them: its MIG mode and slot
// count read (counted), every slot's handle query answered success or
// NVML_ERROR_NOT_FOUND, an empty slot (every_slot_told), and the devices
// found, in slot order.
struct mig_scan {
    bool counted;
    bool every_slot_told;
    unsigned int found_count;
    mig_device found[max_mig_slots];
};

// Reads the MIG mode (the report's shared answer), the slot count and each
// slot's handle of a GPU into *scan.
void scan_mig(nvmlDevice_t device, gpu_answers &answers, mig_scan *scan);

// Whether the GPU's current MIG mode is enabled, as the report's shared
// answer gives it; false where it cannot be read (GPUs without MIG answer
// NOT_SUPPORTED).
bool mig_enabled(gpu_answers &answers);

// The MIG lines of one GPU, after its other groups: when the GPU's current MIG
// mode is enabled and its slot count can be read, migdevices (the MIG devices
// found, written only when every slot answered success or
// NVML_ERROR_NOT_FOUND, an empty slot), then each device found: its uuid,
// name, gi, ci, sms, slices, memfree, memused, memtotal and processes, keyed
// by its slot. A slot whose handle query fails is left out; each failed
// reading leaves out only its own lines. A library without the handle query
// writes no MIG line. With with_xids (--health), each device's xid and
// xidcount follow its other lines, where xid_instance_counts gives them.
// With activity_scan (--activity), the devices are those that scan found,
// each device's activity lines last; without, they are found here.
// Nothing else is kept between reports.
void report_mig(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                unsigned int index, bool with_xids, mig_scan *activity_scan);

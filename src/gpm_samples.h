// gpm_samples: GPU performance monitoring (Hopper on, R525 on) for the
// activity group: pairs of the library's samples, the five metrics between
// two, and the GPU instances of a MIG-enabled GPU, each with a pair of its own.
#pragma once

#include "mig_readings.h"
#include "nvml_abi.h"

// At most this many GPU instances per GPU keep a GPM starting point, the first
// in slot order; today's GPUs have at most 7.
constexpr unsigned int max_gpm_instances = 8;

// gractive, smactive, smoccupancy, tensoractive and dramactive: which are
// written, and their values, in percent.
constexpr unsigned int gpm_metric_count = 5;
struct gpm_values {
    bool written[gpm_metric_count];
    unsigned int percent[gpm_metric_count];
};

// Two samples of the library's, alternating: the newest holds the last one
// taken, the other is filled next.
struct gpm_pair {
    bool allocated;
    bool taken; // the newest is a starting point
    unsigned int newest;
    nvmlGpmSample_t samples[2];
};

// A GPU instance, by its id and the UUID of its lowest-slot MIG device: ids
// are reused once an instance is destroyed and another made.
struct gpm_instance {
    bool in_use;
    bool met; // in this report
    unsigned int gi;
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
    gpm_pair pair;
};

// One report's values of a GPU's instances: each MIG slot's instance, or -1.
struct gpm_instances_report {
    signed char instance_of_slot[max_mig_slots];
    gpm_values values[max_gpm_instances];
};

// Allocates the pair's two samples where it has none. Returns false, holding
// none, when the library gives fewer.
bool allocate_gpm_pair(gpm_pair &pair);
void free_gpm_pair(gpm_pair &pair);

// The gi that names the whole GPU.
constexpr unsigned int gpm_whole_gpu = ~0U;

// Takes a sample of the GPU (or of its GPU instance gi) into the pair's other
// buffer, and the metrics since the newest where that was a starting point.
// The caller keeps two samples more than 100 ms apart, as NVIDIA requires: the
// activity group writes no interval under 1 s. A failed sample leaves no start.
void gpm_interval(gpm_pair &pair, nvmlDevice_t device, unsigned int gi, gpm_values &values);

bool any_gpm_written(const gpm_values &values);

// Each GPU instance's values of this report, into report, once per instance,
// for the MIG devices of migs (none where null) whose UUID and GPU instance id
// are read; *any where one is written. An instance of instances not met here
// has no starting point at the next report.
void take_gpm_instances(nvmlDevice_t device, gpm_instance (&instances)[max_gpm_instances],
                        mig_scan *migs, gpm_instances_report &report, bool *any);

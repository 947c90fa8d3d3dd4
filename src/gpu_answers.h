// gpu_answers: the queries that more than one group reads of a GPU, each
// asked at most once per GPU per report, by whichever group reads it first,
// and shared by every other: the UUID, the clocks event reasons, the MIG mode
// and the energy; and the field values of every group, asked together in one
// call. Each answer is the library's result with what it wrote, so that each
// group checks it as it would its own call.
#pragma once

#include "nvml_abi.h"

// The most fields a report asks of a GPU at once, every group's together.
constexpr unsigned int max_shared_fields = 16;

// A query that answers one 64-bit reading: asked once, then shared.
struct shared_reading {
    bool asked;
    nvmlReturn_t result;
    unsigned long long value;
};

struct gpu_answers {
    nvmlDevice_t device;
    bool uuid_asked;
    nvmlReturn_t uuid_result;
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
    shared_reading reasons; // the clocks event reasons
    bool mig_asked;
    nvmlReturn_t mig_result;
    unsigned int mig_current, mig_pending;
    shared_reading energy;
    // The fields to ask, in the order given, and, once asked, their answers.
    bool fields_asked;
    nvmlReturn_t fields_result;
    unsigned int field_count;
    nvmlFieldValue_t fields[max_shared_fields];
};

// A GPU's answers for one report: none asked yet.
void begin_answers(gpu_answers &answers, nvmlDevice_t device);

// Adds a field to those the report asks, unless it is there already (0, no
// field, is left out).
void want_field(gpu_answers &answers, unsigned int id);

// Each asks where it is not asked yet, and returns the library's result,
// with its answer written where that is a success, as the call writes it.
nvmlReturn_t answer_uuid(gpu_answers &answers, char (&uuid)[NVML_DEVICE_UUID_V2_BUFFER_SIZE]);
nvmlReturn_t answer_clocks_event_reasons(gpu_answers &answers, unsigned long long *reasons);
nvmlReturn_t answer_mig_mode(gpu_answers &answers, unsigned int *current, unsigned int *pending);
nvmlReturn_t answer_energy(gpu_answers &answers, unsigned long long *energy);

// A wanted field as the report's one call answered it (asked at the first of
// these): null where the call failed, or the field was not wanted. Its own
// result is in its nvmlReturn.
const nvmlFieldValue_t *answer_field(gpu_answers &answers, unsigned int id);

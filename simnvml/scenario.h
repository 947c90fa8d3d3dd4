// simnvml scenario: the simulated GPUs as a scenario file describes them, and
// the parser that reads one (the format is in README.md).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../src/nvml_abi.h"

namespace simnvml {

enum operation {
    op_init,
    op_shutdown,
    op_count,
    op_handle,
    op_name,
    op_pci_info,
    op_fan_speed,
    op_clock_info,
    op_memory_info,
    op_utilization,
    op_ecc_mode,
    op_total_ecc_errors,
    op_clear_ecc_error_counts,
    op_temperature,
    op_pci_info_v3,
    op_temperature_v,
    // --health
    op_uuid,
    op_remapped_rows,
    op_retired_pages_pending,
    op_field_values,
    op_event_set_create,
    op_event_set_free,
    op_register_events,
    op_event_set_wait,
    // --use
    op_compute_processes,
    op_power_usage,
    op_enforced_power_limit,
    op_performance_state,
    op_clocks_event_reasons,
    op_clocks_throttle_reasons,
    op_mig_mode,
    op_serial,
    op_compute_processes_v2,
    op_compute_processes_v1, // the unversioned name
    // --mig
    op_max_mig_device_count,
    op_mig_device_handle,
    op_gpu_instance_id,
    op_compute_instance_id,
    op_attributes,
    // --links
    op_pcie_gen,
    op_pcie_width,
    op_pcie_max_gen,
    op_pcie_max_width,
    op_pcie_replays,
    op_nvlink_state,
    op_fabric_info_v,
    op_fabric_info,
    // --use
    op_energy,
    // --links
    op_platform_info,
    // --activity
    op_samples,
    op_gpm_support,
    op_gpm_alloc,
    op_gpm_free,
    op_gpm_sample,
    op_gpm_mig_sample,
    op_gpm_metrics,
    op_driver_version,
    op_architecture,
    op_nvlink_error_counter,
    operation_count
};

extern const char *const operation_names[operation_count];

constexpr unsigned int max_devices = 256;

// True for the operations that name no device: a fail line for them goes before
// the first gpu line.
bool is_global_operation(int op);

// An event as the scenario queues it.
struct sim_event {
    unsigned long long type, data;
    unsigned int gi = 0xFFFFFFFF, ci = 0xFFFFFFFF; // the MIG instance, where attributable
};

struct remapped_rows {
    unsigned int corrected, uncorrected, pending, failure;
};

struct sim_fabric {
    unsigned char state;
    int status;
    unsigned int clique;
    unsigned char summary; // v3's
};

struct field_answer {
    nvmlValueType_t type;
    nvmlValue_t value;
    nvmlReturn_t result; // the field's own
};

// A device's utilisation samples of one type: one every period_ms of the
// library's clock, the last ring of them kept, their values in turn.
struct sample_stream {
    unsigned int period_ms, ring;
    std::vector<unsigned int> values;
};

// A GPM metric's answer: its value and its own result.
struct metric_answer {
    double value;
    nvmlReturn_t result;
};

// One device as the scenario describes it. A reading left unset answers
// NVML_ERROR_NOT_SUPPORTED, as a board without that sensor does.
struct sim_device {
    std::optional<std::string> name;
    std::optional<nvmlPciInfo_t> pci;
    std::optional<unsigned int> fan_speed;
    std::optional<unsigned int> clock;
    std::optional<nvmlMemory_t> memory;
    std::optional<nvmlUtilization_t> utilization;
    std::optional<unsigned int> temperature;
    std::optional<int> temperature_v; // nvmlDeviceGetTemperatureV's; unset: temperature's
    bool blank_busid_legacy = false;  // _v3 leaves busIdLegacy empty, the numbers filled
    std::optional<std::string> uuid;
    std::optional<std::string> serial;
    std::optional<remapped_rows> remapped;
    std::optional<nvmlEnableState_t> retired_pages_pending;
    std::optional<field_answer> recovery_action;
    std::vector<sim_event> events; // queued once the device is registered, in order
    std::optional<unsigned int> processes;
    std::optional<unsigned int> power_draw, power_limit;
    std::optional<nvmlPstates_t> pstate;
    std::optional<unsigned long long> clock_events;
    std::optional<unsigned int> mig_current;
    unsigned int mig_pending = 0;
    std::optional<nvmlEnableState_t> ecc_current;
    nvmlEnableState_t ecc_pending = NVML_FEATURE_DISABLED;
    unsigned long long ecc_errors[2] = {0, 0}; // cumulative hardware counts, by error type
    int forced[operation_count] = {};          // non-zero: the operation returns this
    int forced_total_by_type[2] = {};          // the same, for one error type's total
    unsigned long long lost_from_call = 0;     // non-zero: from this device call on, 15
    bool unterminated_name = false;            // the name fills the buffer, with no NUL
    bool unterminated_busid = false;           // the bus id fills its 16 bytes, with no NUL
    // MIG: a GPU's slots (one not present is empty) and how many it has (unset:
    // as many as listed); a MIG device's ids and attributes. A MIG device is a
    // record like its GPU's, for the readings it shares (uuid, name, memory,
    // processes, fail lines).
    std::vector<sim_device> migs;
    std::optional<unsigned int> mig_slots;
    bool present = false;
    std::optional<unsigned int> gi, ci;
    std::optional<nvmlDeviceAttributes_t> attributes;
    // Links: the PCIe generation, width, their maxima and the replay count
    // (unset: 3); the NVLink count field (91) and each link's answer (0 up, -1
    // down, else a result); the fabric, the newest record version the library
    // knows, and the energy counter.
    std::optional<unsigned int> pcie[5];
    std::optional<field_answer> nvlink_count;
    int nvlink_answers[256] = {};
    std::optional<sim_fabric> fabric;
    unsigned char fabric_cluster[16] = {};
    unsigned int fabric_mask = 0; // v2's and v3's health mask
    unsigned int fabric_version = 3;
    std::optional<unsigned long long> energy;
    // NVLink errors: the generation (unset: 3); each of the four per-link
    // counters of every link, with its growth a second and each link's own
    // answer where it fails (to Hopper: a later generation answers 3); and the
    // NVLink5 fields of every link, by id, each link's own where given.
    std::optional<unsigned int> architecture;
    std::optional<unsigned long long> link_counters[4];
    unsigned long long link_counter_rates[4] = {};
    std::map<std::pair<unsigned int, unsigned int>, int> link_counter_results; // (link, counter)
    std::map<unsigned int, field_answer> link_fields;
    std::map<std::pair<unsigned int, unsigned int>, field_answer> link_field_of; // (id, link)
    // The platform record: slot, tray, host, peer type and module (unset: 3),
    // the chassis serial's 16 bytes, and the newest version the library knows.
    std::optional<std::vector<unsigned char>> platform;
    unsigned char platform_serial[16] = {};
    unsigned int platform_version = 2;
    // Activity: utilisation samples by type (1 and 2), the energy's growth
    // (mW), other fields' answers and their growth (ns a second), GPM support
    // and each metric's answer (a MIG device's: its GPU instance's).
    std::optional<sample_stream> samples[3];
    bool samples_inclusive = false; // the sample at lastSeen itself returned again
    bool blank_samples[3] = {};     // by type: success, the count as given, nothing written
    unsigned int sample_value_type = NVML_VALUE_TYPE_UNSIGNED_INT; // the type the query writes
    unsigned long long energy_rate = 0;
    std::map<unsigned int, field_answer> fields;
    std::map<unsigned int, unsigned long long> field_rates;
    unsigned int gpm_supported = 0;
    std::map<unsigned int, metric_answer> gpm_metrics;
};

// "hang OP GPU [MS]": that operation blocks for that GPU (-1: an operation
// that names no device), for MS ms of the real clock, or for good (0).
struct sim_hang {
    int op;
    int gpu;
    unsigned long long ms;
};

struct scenario {
    unsigned int count = 0;
    unsigned long long latency_us = 0; // every call takes this long first
    std::vector<sim_hang> hangs;
    int forced[operation_count] = {};    // for the global operations
    std::vector<sim_event> stray_events; // Xid events for a handle no GPU has
    bool endless_events = false;         // the event wait never stops answering success
    bool endless_blank_events = false;   // the same, filling nothing: no device, no type
    bool blank_event_set = false;        // the create answers success and writes no handle
    bool blank_gpm_metrics = false;      // nvmlGpmMetricsGet answers success, writing nothing
    unsigned int gpm_samples = 4096;     // the GPM samples the library holds at once, at most
    // nvmlSystemGetDriverVersion's text; its branch also numbers the fields.
    std::string driver_version = "590.48.01";
    sim_device devices[max_devices];
};

// Parses the file named by SIMNVML_SCENARIO, or the built-in scenario, into
// `into`. Returns false (after a message on standard error) when it cannot be
// read or a line is wrong. The built-in scenario is parsed only once: pass the
// same record every time.
bool load_scenario(scenario &into);

} // namespace simnvml

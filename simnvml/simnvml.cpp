// simnvml: a simulated NVIDIA management library for the agent's tests and demo.
//
// Built as libnvidia-ml.so.1 and found through LD_LIBRARY_PATH, it exports the
// fourteen operations the agent uses with the real library's ABI, writes whole
// records as the real one does, and answers from a scenario file (see README.md).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "../src/nvml_abi.h"

namespace {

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
    operation_count
};

const char *const operation_names[operation_count] = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetPciInfo_v2",
    "nvmlDeviceGetFanSpeed",
    "nvmlDeviceGetClockInfo",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetEccMode",
    "nvmlDeviceGetTotalEccErrors",
    "nvmlDeviceClearEccErrorCounts",
    "nvmlDeviceGetTemperature",
};

constexpr unsigned int max_devices = 256;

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
    std::optional<nvmlEnableState_t> ecc_current;
    nvmlEnableState_t ecc_pending = NVML_FEATURE_DISABLED;
    unsigned long long ecc_errors[2] = {0, 0}; // cumulative hardware counts, by error type
    int forced[operation_count] = {};          // non-zero: the operation returns this
    int forced_total_by_type[2] = {};          // the same, for one error type's total
    unsigned long long lost_from_call = 0;     // non-zero: from this device call on, 15
    bool unterminated_name = false;            // the name fills the buffer, with no NUL
    bool unterminated_busid = false;           // the bus id fills its 16 bytes, with no NUL
};

struct scenario {
    unsigned int count = 0;
    int forced[operation_count] = {}; // for init, shutdown and count
    sim_device devices[max_devices];
};

const char default_scenario[] = R"(# Two plausible GPUs: a workstation board with ECC on and a fan,
# and a datacenter board that has no fan reading.
gpu 0
name NVIDIA RTX A6000
busid 0000:17:00.0
fanspeed 30
clock 1410
memory 51527024640 50465128448 1061896192
utilization 7 2
ecc 1 1
eccerrors 0 0
temperature 44
gpu 1
name NVIDIA A100-SXM4-40GB
busid 0000:3B:00.0
clock 1095
memory 42949672960 42314694656 634978304
utilization 0 0
ecc 1 1
eccerrors 0 0
temperature 33
)";

bool initialized;
scenario current;
// The cumulative counts at each device's last volatile clear: the library's own
// state, kept across scenario re-reads as a driver keeps it across queries.
unsigned long long cleared_at[max_devices][2];
// The calls made naming each device so far, for lost_from_call; kept like cleared_at.
unsigned long long device_calls[max_devices];
FILE *call_log;

void log_call(operation op, int index, const char *arguments, nvmlReturn_t result)
{
    if (call_log == nullptr) {
        const char *path = getenv("SIMNVML_LOG");
        if (path == nullptr || *path == '\0')
            return;
        call_log = fopen(path, "a");
        if (call_log == nullptr)
            return;
    }
    fputs(operation_names[op], call_log);
    if (index >= 0)
        fprintf(call_log, " gpu=%d", index);
    fprintf(call_log, "%s rc=%d\n", arguments, static_cast<int>(result));
    fflush(call_log); // a test reads the log while the agent still runs
}

// ---- scenario text -------------------------------------------------------

bool parse_number(const char *text, unsigned long long *value, const char **rest)
{
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end;
    *value = strtoull(text, &end, 10);
    if (errno != 0 || (*end != '\0' && *end != ' ' && *end != '\t'))
        return false;
    *rest = end;
    return true;
}

// Reads exactly n numbers, each at most max.
bool parse_numbers(const char *text, unsigned long long *values, int n, unsigned long long max)
{
    for (int i = 0; i < n; i++)
        if (!parse_number(text, &values[i], &text) || values[i] > max)
            return false;
    while (*text == ' ' || *text == '\t')
        text++;
    return *text == '\0';
}

int operation_named(const char *name, size_t length)
{
    for (int op = 0; op < operation_count; op++)
        if (strlen(operation_names[op]) == length &&
            strncmp(operation_names[op], name, length) == 0)
            return op;
    return -1;
}

bool parse_busid(const char *text, nvmlPciInfo_t *pci)
{
    if (strlen(text) >= sizeof pci->busIdLegacy)
        return false;
    memset(pci, 0, sizeof *pci);
    strcpy(pci->busIdLegacy, text);
    unsigned int function = 0;
    sscanf(text, "%x:%x:%x.%x", &pci->domain, &pci->bus, &pci->device, &function);
    pci->pciDeviceId = 0x000010DE; // NVIDIA's vendor id in the low half
    return true;
}

// Applies one "key value" line to the device (or, with no device, the global
// section). Returns a reason on error, nullptr on success.
const char *apply_line(scenario &s, sim_device *device, const char *key, size_t key_length,
                       const char *value)
{
    auto is = [&](const char *k) {
        return strlen(k) == key_length && strncmp(k, key, key_length) == 0;
    };
    unsigned long long n[3];
    const unsigned long long u32 = 0xFFFFFFFFull, u64 = ~0ull;
    if (is("fail")) {
        const char *space = strpbrk(value, " \t");
        int op = space ? operation_named(value, static_cast<size_t>(space - value)) : -1;
        if (op < 0)
            return "fail takes an operation name and a result code";
        // An ECC total may fail for one error type only: "... 999 corrected".
        int only_type = -1;
        std::string rest(space);
        for (int type = 0; type < 2; type++) {
            const char *word = type == 0 ? " corrected" : " uncorrected";
            if (op == op_total_ecc_errors && rest.size() > strlen(word) &&
                rest.compare(rest.size() - strlen(word), std::string::npos, word) == 0) {
                only_type = type;
                rest.erase(rest.size() - strlen(word));
            }
        }
        if (!parse_numbers(rest.c_str(), n, 1, 0x7FFFFFFF) || n[0] == 0)
            return "fail takes a non-zero result code";
        if (only_type >= 0 && device != nullptr) {
            device->forced_total_by_type[only_type] = static_cast<int>(n[0]);
            return nullptr;
        }
        bool global_op = op == op_init || op == op_shutdown || op == op_count;
        if (global_op != (device == nullptr))
            return "fail of nvmlInit_v2, nvmlShutdown and nvmlDeviceGetCount_v2 goes before "
                   "the first gpu line, fail of a device operation after it";
        (device ? device->forced : s.forced)[op] = static_cast<int>(n[0]);
        return nullptr;
    }
    if (device == nullptr) {
        if (is("devices") && parse_numbers(value, n, 1, max_devices)) {
            s.count = static_cast<unsigned int>(n[0]);
            return nullptr;
        }
        return "expected devices, fail or gpu";
    }
    if (is("name")) {
        device->name = value;
    } else if (is("busid")) {
        nvmlPciInfo_t pci;
        if (!parse_busid(value, &pci))
            return "busid has at most 15 characters";
        device->pci = pci;
    } else if (is("fanspeed") && parse_numbers(value, n, 1, u32)) {
        device->fan_speed = static_cast<unsigned int>(n[0]);
    } else if (is("clock") && parse_numbers(value, n, 1, u32)) {
        device->clock = static_cast<unsigned int>(n[0]);
    } else if (is("temperature") && parse_numbers(value, n, 1, u32)) {
        device->temperature = static_cast<unsigned int>(n[0]);
    } else if (is("memory") && parse_numbers(value, n, 3, u64)) {
        device->memory = nvmlMemory_t{n[0], n[1], n[2]};
    } else if (is("utilization") && parse_numbers(value, n, 2, u32)) {
        device->utilization =
            nvmlUtilization_t{static_cast<unsigned int>(n[0]), static_cast<unsigned int>(n[1])};
    } else if (is("ecc") && (parse_numbers(value, n, 1, 1) || parse_numbers(value, n, 2, 1))) {
        device->ecc_current = static_cast<nvmlEnableState_t>(n[0]);
        device->ecc_pending = parse_numbers(value, n, 2, 1) ? static_cast<nvmlEnableState_t>(n[1])
                                                            : *device->ecc_current;
    } else if (is("lost_from_call") && parse_numbers(value, n, 1, u64) && n[0] > 0) {
        device->lost_from_call = n[0];
    } else if (is("unterminated") && strcmp(value, "name") == 0) {
        device->unterminated_name = true;
    } else if (is("unterminated") && strcmp(value, "busid") == 0) {
        device->unterminated_busid = true;
    } else if (is("eccerrors") && parse_numbers(value, n, 2, u64)) {
        device->ecc_errors[0] = n[0];
        device->ecc_errors[1] = n[1];
    } else {
        return "unknown key or bad value";
    }
    return nullptr;
}

// Parses a whole scenario into s. Returns false (after a message on standard
// error) when a line is wrong.
bool parse_scenario(const char *text, const char *origin, scenario &s)
{
    s = scenario{};
    sim_device *device = nullptr;
    unsigned int highest_gpu_plus_one = 0;
    bool count_given = false;
    int line_number = 0;
    while (*text != '\0') {
        line_number++;
        const char *end = strchr(text, '\n');
        std::string line(text, end ? static_cast<size_t>(end - text) : strlen(text));
        text = end ? end + 1 : text + line.size();
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && strchr(" \t\r", line.back()) != nullptr)
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        const char *key = line.c_str() + start;
        size_t key_length = strcspn(key, " \t");
        const char *value = key + key_length;
        value += strspn(value, " \t");
        const char *error = nullptr;
        unsigned long long n;
        if (key_length == 3 && strncmp(key, "gpu", 3) == 0) {
            if (parse_numbers(value, &n, 1, max_devices - 1)) {
                device = &s.devices[n];
                if (n + 1 > highest_gpu_plus_one)
                    highest_gpu_plus_one = static_cast<unsigned int>(n + 1);
            } else {
                error = "gpu takes an index below 256";
            }
        } else {
            if (key_length == 7 && strncmp(key, "devices", 7) == 0)
                count_given = true;
            error = apply_line(s, device, key, key_length, value);
        }
        if (error != nullptr) {
            fprintf(stderr, "simnvml: %s:%d: %s\n", origin, line_number, error);
            return false;
        }
    }
    if (!count_given)
        s.count = highest_gpu_plus_one;
    return true;
}

// Reads the scenario named by SIMNVML_SCENARIO, or the built-in one.
bool load_scenario(void)
{
    static bool default_loaded;
    const char *path = getenv("SIMNVML_SCENARIO");
    if (path == nullptr || *path == '\0') {
        if (!default_loaded) // it never changes: parse it once
            default_loaded = parse_scenario(default_scenario, "built-in scenario", current);
        return default_loaded;
    }
    default_loaded = false;
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        fprintf(stderr, "simnvml: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return parse_scenario(text.c_str(), path, current);
}

// ---- the checks every device operation makes first ----------------------

int index_of(nvmlDevice_t device)
{
    const sim_device *d = reinterpret_cast<const sim_device *>(device);
    if (d < current.devices || d >= current.devices + current.count)
        return -1;
    return static_cast<int>(d - current.devices);
}

// A device that has fallen off the bus answers 15 to everything from its
// lost_from_call-th call on, whatever else the scenario says.
bool lost(unsigned int index)
{
    unsigned long long calls = ++device_calls[index];
    unsigned long long from = current.devices[index].lost_from_call;
    return from != 0 && calls >= from;
}

// Returns NVML_SUCCESS when the operation may go on for the device at *index.
nvmlReturn_t enter(operation op, nvmlDevice_t device, bool outputs_given, int *index)
{
    *index = index_of(device);
    if (!initialized)
        return NVML_ERROR_UNINITIALIZED;
    if (*index < 0 || !outputs_given)
        return NVML_ERROR_INVALID_ARGUMENT;
    if (lost(static_cast<unsigned int>(*index)))
        return NVML_ERROR_GPU_IS_LOST;
    int forced = current.devices[*index].forced[op];
    return forced != 0 ? static_cast<nvmlReturn_t>(forced) : NVML_SUCCESS;
}

nvmlReturn_t done(operation op, int index, nvmlReturn_t result, const char *arguments = "")
{
    log_call(op, index, arguments, result);
    return result;
}

template <typename T> nvmlReturn_t reading(const std::optional<T> &value, T *out)
{
    if (!value)
        return NVML_ERROR_NOT_SUPPORTED;
    *out = *value;
    return NVML_SUCCESS;
}

// An operation that only hands out one of the device's readings.
template <typename T> nvmlReturn_t plain_reading(operation op, nvmlDevice_t device, T *out,
                                                 std::optional<T> sim_device::*field)
{
    int index;
    nvmlReturn_t result = enter(op, device, out != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = reading(current.devices[index].*field, out);
    return done(op, index, result);
}

// The agent must not keep a library it could not start: say when it goes.
__attribute__((destructor)) void log_unload(void)
{
    if (call_log == nullptr)
        return;
    fputs("simnvml unloaded\n", call_log);
    fclose(call_log);
    call_log = nullptr;
}

} // namespace

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

SIM_EXPORT nvmlReturn_t nvmlInit_v2(void)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!load_scenario())
        result = NVML_ERROR_UNKNOWN;
    else if (current.forced[op_init] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_init]);
    else
        initialized = true;
    return done(op_init, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlShutdown(void)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (current.forced[op_shutdown] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_shutdown]);
    else
        initialized = false;
    return done(op_shutdown, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (count == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (!load_scenario()) // re-read, so a test can change the GPUs between reports
        result = NVML_ERROR_UNKNOWN;
    else if (current.forced[op_count] != 0)
        result = static_cast<nvmlReturn_t>(current.forced[op_count]);
    else
        *count = current.count;
    return done(op_count, -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    nvmlReturn_t result = NVML_SUCCESS;
    if (!initialized)
        result = NVML_ERROR_UNINITIALIZED;
    else if (index >= current.count || device == nullptr)
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (lost(index))
        result = NVML_ERROR_GPU_IS_LOST;
    else if (current.devices[index].forced[op_handle] != 0)
        result = static_cast<nvmlReturn_t>(current.devices[index].forced[op_handle]);
    else
        *device = reinterpret_cast<nvmlDevice_t>(&current.devices[index]);
    return done(op_handle, index < max_devices ? static_cast<int>(index) : -1, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    int index;
    nvmlReturn_t result = enter(op_name, device, name != nullptr, &index);
    if (result == NVML_SUCCESS) {
        const std::optional<std::string> &text = current.devices[index].name;
        if (!text) {
            result = NVML_ERROR_NOT_SUPPORTED;
        } else if (current.devices[index].unterminated_name) { // a faulty library
            memset(name, '~', length);
            memcpy(name, text->c_str(), text->size() < length ? text->size() : length);
        } else if (text->size() + 1 > length) {
            result = NVML_ERROR_INSUFFICIENT_SIZE;
        } else {
            memcpy(name, text->c_str(), text->size() + 1);
        }
    }
    return done(op_name, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    int index;
    nvmlReturn_t result = enter(op_pci_info, device, pci != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = reading(current.devices[index].pci, pci);
    // _v2 may fill the older record, whose reserved words lie where busId is:
    // poison without a NUL, so that a caller that reads busId fails its tests.
    if (result == NVML_SUCCESS)
        memset(pci->busId, '#', sizeof pci->busId);
    if (result == NVML_SUCCESS && current.devices[index].unterminated_busid) { // a faulty library
        size_t length = strlen(pci->busIdLegacy);
        memset(pci->busIdLegacy + length, '~', sizeof pci->busIdLegacy - length);
    }
    return done(op_pci_info, index, result);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    return plain_reading(op_fan_speed, device, speed, &sim_device::fan_speed);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                               unsigned int *clock)
{
    int index;
    nvmlReturn_t result = enter(op_clock_info, device, clock != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = type == NVML_CLOCK_GRAPHICS
                     ? reading(current.devices[index].clock, clock)
                     : NVML_ERROR_NOT_SUPPORTED; // only graphics is simulated
    char arguments[32];
    snprintf(arguments, sizeof arguments, " type=%d", static_cast<int>(type));
    return done(op_clock_info, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    return plain_reading(op_memory_info, device, memory, &sim_device::memory);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                      nvmlUtilization_t *utilization)
{
    return plain_reading(op_utilization, device, utilization, &sim_device::utilization);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current_mode,
                                             nvmlEnableState_t *pending_mode)
{
    int index;
    nvmlReturn_t result =
        enter(op_ecc_mode, device, current_mode != nullptr && pending_mode != nullptr, &index);
    if (result == NVML_SUCCESS) {
        result = reading(current.devices[index].ecc_current, current_mode);
        if (result == NVML_SUCCESS)
            *pending_mode = current.devices[index].ecc_pending;
    }
    return done(op_ecc_mode, index, result);
}

// ECC counts exist only while ECC is on.
static bool ecc_on(int index)
{
    return current.devices[index].ecc_current == NVML_FEATURE_ENABLED;
}

static bool valid_ecc_arguments(int error_type, int counter_type)
{
    return (error_type == 0 || error_type == 1) && (counter_type == 0 || counter_type == 1);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device,
                                                    nvmlMemoryErrorType_t error_type,
                                                    nvmlEccCounterType_t counter_type,
                                                    unsigned long long *count)
{
    int index;
    nvmlReturn_t result = enter(op_total_ecc_errors, device, count != nullptr, &index);
    if (result == NVML_SUCCESS && !valid_ecc_arguments(error_type, counter_type))
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && current.devices[index].forced_total_by_type[error_type] != 0)
        result = static_cast<nvmlReturn_t>(current.devices[index].forced_total_by_type[error_type]);
    else if (result == NVML_SUCCESS && !ecc_on(index))
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS) {
        unsigned long long total = current.devices[index].ecc_errors[error_type];
        unsigned long long base =
            counter_type == NVML_VOLATILE_ECC ? cleared_at[index][error_type] : 0;
        *count =
            total > base ? total - base : 0; // a scenario may lower the count below the last clear
    }
    char arguments[48];
    snprintf(arguments, sizeof arguments, " type=%d counter=%d", static_cast<int>(error_type),
             static_cast<int>(counter_type));
    return done(op_total_ecc_errors, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device,
                                                      nvmlEccCounterType_t counter_type)
{
    int index;
    nvmlReturn_t result = enter(op_clear_ecc_error_counts, device, true, &index);
    if (result == NVML_SUCCESS && !valid_ecc_arguments(0, counter_type))
        result = NVML_ERROR_INVALID_ARGUMENT;
    else if (result == NVML_SUCCESS && !ecc_on(index))
        result = NVML_ERROR_NOT_SUPPORTED;
    else if (result == NVML_SUCCESS && counter_type == NVML_VOLATILE_ECC) {
        cleared_at[index][0] = current.devices[index].ecc_errors[0];
        cleared_at[index][1] = current.devices[index].ecc_errors[1];
    } // clearing the aggregate counts is accepted and has no effect here
    char arguments[32];
    snprintf(arguments, sizeof arguments, " counter=%d", static_cast<int>(counter_type));
    return done(op_clear_ecc_error_counts, index, result, arguments);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device,
                                                 nvmlTemperatureSensors_t sensor,
                                                 unsigned int *temperature)
{
    int index;
    nvmlReturn_t result = enter(op_temperature, device, temperature != nullptr, &index);
    if (result == NVML_SUCCESS)
        result = sensor == NVML_TEMPERATURE_GPU
                     ? reading(current.devices[index].temperature, temperature)
                     : NVML_ERROR_INVALID_ARGUMENT;
    char arguments[32];
    snprintf(arguments, sizeof arguments, " sensor=%d", static_cast<int>(sensor));
    return done(op_temperature, index, result, arguments);
}

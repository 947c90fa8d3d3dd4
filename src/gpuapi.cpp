// gpuapi: loads libnvidia-ml.so.1 with dlopen and forwards to its operations,
// each listed once in nvml_operations.def.
#include "gpuapi.h"

#include <dlfcn.h>

#include <cstring>

namespace {

// The options whose groups resolve an operation; standard ones always are.
namespace resolved_by {
constexpr unsigned int standard = 0;
constexpr unsigned int health = group_health;
constexpr unsigned int use = group_use;
constexpr unsigned int mig = group_mig;
constexpr unsigned int links = group_links;
constexpr unsigned int activity = group_activity;
} // namespace resolved_by

// The list's macros declare names and types, where parentheses around an
// argument would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)

// The same, by operation, for its fallbacks.
namespace group_of {
using namespace resolved_by;
#define NVML_OPERATION(group, ret, name, params, args) constexpr unsigned int name = group;
#include "nvml_operations.def"
} // namespace group_of

// One pointer per library operation, filled by dlsym; null where the loaded
// library lacks the symbol, or its group was not asked for.
struct nvml_operations {
#define NVML_LIFECYCLE(ret, name, params) ret(*name) params;
#define NVML_OPERATION(group, ret, name, params, args) ret(*name) params;
#include "nvml_operations.def"
};

// NOLINTEND(bugprone-macro-parentheses)

void *library; // dlopen handle, null while not loaded
bool ready;    // nvmlInit_v2 succeeded and nvmlShutdown has not run
nvml_operations ops;
nvmlEventSet_t event_set; // for Xid events, under group_health
bool event_set_made;      // the create answered success: its handle may be null
// Answers of NVML_ERROR_GPU_IS_LOST so far, in this thread: each GPU's
// worker counts its own GPU's, and no other's.
thread_local unsigned long long lost_count;
unsigned int branch; // the driver's, 0 while unknown

template <typename F> void resolve(F &operation, const char *symbol)
{
    operation = reinterpret_cast<F>(dlsym(library, symbol));
}

bool asked_for(unsigned int operation_groups, unsigned int groups)
{
    return operation_groups == resolved_by::standard || (groups & operation_groups) != 0;
}

// Every operation of the list whose group is asked for, in the list's order,
// each fallback where the symbol before it is missing.
void resolve_operations(unsigned int groups)
{
    using namespace resolved_by;
#define NVML_LIFECYCLE(ret, name, params) resolve(ops.name, #name);
#define NVML_OPERATION(group, ret, name, params, args)                                             \
    if (asked_for(group, groups))                                                                  \
        resolve(ops.name, #name);
#define NVML_FALLBACK(name, symbol)                                                                \
    if (asked_for(group_of::name, groups) && ops.name == nullptr)                                  \
        resolve(ops.name, #symbol);
#include "nvml_operations.def"
}

// The branch a driver version names: the 1 to 4 decimal digits that start the
// text, before a '.' ("580.95.05" is 580). 0, unknown, for any other text, or a
// buffer of size bytes that holds no NUL.
unsigned int branch_of(const char *version, size_t size)
{
    if (memchr(version, '\0', size) == nullptr)
        return 0;
    unsigned int number = 0;
    size_t digits = 0;
    for (; digits < 5 && version[digits] >= '0' && version[digits] <= '9'; digits++)
        number = number * 10 + static_cast<unsigned int>(version[digits] - '0');
    return digits >= 1 && digits <= 4 && version[digits] == '.' ? number : 0;
}

void unload(void)
{
    ready = false;
    branch = 0;
    event_set = nullptr;
    event_set_made = false;
    ops = nvml_operations{};
    if (library != nullptr)
        dlclose(library);
    library = nullptr;
}

// The one gate every operation passes: never call a library that is not
// started, nor through a symbol it does not have.
template <typename F, typename... Args> nvmlReturn_t call(F operation, Args... args)
{
    if (!ready)
        return NVML_ERROR_UNINITIALIZED;
    if (operation == nullptr)
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    nvmlReturn_t result = operation(args...);
    if (result == NVML_ERROR_GPU_IS_LOST)
        lost_count++;
    return result;
}

} // namespace

// cppcheck-suppress unusedFunction ; called from bench/ and the fuzz target, outside src/
int init_gpuapi(void)
{
    return init_gpuapi_with(0);
}

int init_gpuapi_with(unsigned int groups)
{
    if (ready)
        return 0;
    // The soname alone: the system's ordinary loader search finds the driver's copy.
    library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return 1;
    resolve_operations(groups);
    if (ops.nvmlInit_v2 == nullptr || ops.nvmlInit_v2() != NVML_SUCCESS) {
        unload();
        return 1;
    }
    ready = true;
    // Asked once: the driver cannot change under a loaded library. Only
    // --activity resolves it.
    if (ops.nvmlSystemGetDriverVersion != nullptr) {
        char version[NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE] = {};
        if (gpuapi::nvmlSystemGetDriverVersion(version, sizeof version) == NVML_SUCCESS)
            branch = branch_of(version, sizeof version);
    }
    return 0;
}

int make_xid_event_set(void)
{
    if (event_set_made)
        return 0;
    if (ops.nvmlEventSetCreate == nullptr || ops.nvmlDeviceRegisterEvents == nullptr ||
        ops.nvmlEventSetWait_v2 == nullptr)
        return 1;
    nvmlEventSet_t set = nullptr;
    if (gpuapi::nvmlEventSetCreate(&set) != NVML_SUCCESS)
        return 1;
    // Made is the call's answer: a library may answer success and write no
    // handle, and take the null one as its set.
    event_set = set;
    event_set_made = true;
    return 0;
}

bool xid_event_set_made(void)
{
    return event_set_made;
}

nvmlEventSet_t xid_event_set(void)
{
    return event_set;
}

void free_xid_event_set(void)
{
    if (!event_set_made)
        return;
    gpuapi::nvmlEventSetFree(event_set);
    event_set = nullptr;
    event_set_made = false;
}

unsigned int driver_branch(void)
{
    return branch;
}

unsigned long long lost_answers(void)
{
    return lost_count;
}

nvmlReturn_t nvlink_states(nvmlDevice_t device, unsigned int links, nvmlEnableState_t *states)
{
    const auto state = ops.nvmlDeviceGetNvLinkState;
    if (!ready)
        return NVML_ERROR_UNINITIALIZED;
    if (state == nullptr)
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    for (unsigned int link = 0; link < links; link++) {
        const nvmlReturn_t result = state(device, link, &states[link]);
        if (result == NVML_ERROR_GPU_IS_LOST)
            lost_count++;
        if (result != NVML_SUCCESS)
            return result;
    }
    return NVML_SUCCESS;
}

void nvlink_error_counters(nvmlDevice_t device, unsigned int links, unsigned long long *values,
                           nvmlReturn_t *results)
{
    const auto counter = ops.nvmlDeviceGetNvLinkErrorCounter;
    const nvmlReturn_t refused = !ready               ? NVML_ERROR_UNINITIALIZED
                                 : counter == nullptr ? NVML_ERROR_FUNCTION_NOT_FOUND
                                                      : NVML_SUCCESS;
    for (unsigned int i = 0; i < links * 4; i++) {
        results[i] =
            refused != NVML_SUCCESS
                ? refused
                : counter(device, i / 4, static_cast<nvmlNvLinkErrorCounter_t>(i % 4), &values[i]);
        if (results[i] == NVML_ERROR_GPU_IS_LOST)
            lost_count++;
    }
}

int shutdown_gpuapi(void)
{
    if (!ready)
        return 1;
    free_xid_event_set();
    nvmlReturn_t result = call(ops.nvmlShutdown);
    unload();
    return result == NVML_SUCCESS ? 0 : 1;
}

// Each forwards through the gate.
#define NVML_OPERATION(group, ret, name, params, args)                                             \
    ret gpuapi::name params                                                                        \
    {                                                                                              \
        return call(ops.name, NVML_ARGUMENTS args);                                                \
    }
#define NVML_ARGUMENTS(...) __VA_ARGS__
#include "nvml_operations.def"
#undef NVML_ARGUMENTS

// xid_events: each GPU's Xid registration and counts, and its MIG instances',
// kept in memory for the life of the process.
#include "xid_events.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "device_table.h"
#include "gpuapi.h"

namespace {

// A MIG instance's counts, kept by its UUID: slots, handles and ids are reused.
struct instance_xids {
    char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE]; // empty: a free entry
    bool seen;                                  // met in this report's MIG lines
    unsigned long long last, count;
};

struct xid_state {
    bool registered;
    nvmlDevice_t handle;     // the one it was registered with, which its events name
    unsigned long long last; // the most recent critical Xid received; 0 until one is
    unsigned long long count;
    instance_xids *instances; // max_xid_instances entries, made at the first MIG line
};

// Indexed by device index; grows to whatever index the library enumerates.
xid_state *states;
size_t state_count;

// This report's drain failed: its counts may lack events, so none is written.
bool drain_failed;

// The events this report's drain took, with their GPU and instance ids, for
// the MIG lines that come later in the report.
struct taken_event {
    size_t gpu; // index into states
    unsigned int gi, ci;
    unsigned long long xid;
};
taken_event taken[xid_drain_bound];
unsigned int taken_count;

constexpr unsigned int no_instance = 0xFFFFFFFFU; // an id NVML could not attribute

// nvml.h gives per-instance events "only if the caller has appropriate
// privileges": root, as the effective user at start-up tells.
bool instances_attributed = true;

// The state of a device index, created unregistered when the index is first
// met; null when there is no memory for it.
xid_state *state_of(unsigned int index)
{
    return device_entry(states, state_count, index, xid_state{false, nullptr, 0, 0, nullptr});
}

// The GPU registered with this handle; null for a handle no GPU registered.
// Handles stay the same for the life of the process, so an event finds its
// GPU even in a report whose handle query for it fails.
xid_state *registered_as(const nvml_device_record *handle)
{
    for (size_t i = 0; i < state_count; i++)
        if (states[i].registered && states[i].handle == handle)
            return &states[i];
    return nullptr;
}

bool any_registered(void)
{
    for (size_t i = 0; i < state_count; i++)
        if (states[i].registered)
            return true;
    return false;
}

// A set that failed for good: freed at once, and every GPU registered again
// in the next one. The counts stay.
void drop_event_set(void)
{
    free_xid_event_set();
    for (size_t i = 0; i < state_count; i++)
        states[i].registered = false;
}

// Registers the GPU for Xid events where it is not yet. Returns 1 when it is
// not registered.
int register_for_xids(nvmlDevice_t device, xid_state &state)
{
    if (state.registered)
        return 0;
    if (!xid_event_set_made())
        return 1;
    nvmlReturn_t result =
        gpuapi::nvmlDeviceRegisterEvents(device, nvmlEventTypeXidCriticalError, xid_event_set());
    if (result == NVML_ERROR_UNKNOWN)
        drop_event_set();
    if (result != NVML_SUCCESS)
        return 1;
    state.registered = true;
    state.handle = device;
    return 0;
}

// Whether an event of this report goes to the instance with these ids: both
// its ids, or its GPU instance's with no compute instance, which is every
// compute instance of that GPU instance; or no GPU instance at all, an event
// of the whole GPU (a double-bit ECC error, a GPU fallen off the bus), which
// hits every instance.
bool attributed_to(const taken_event &event, unsigned int gi, unsigned int ci)
{
    if (event.gi == no_instance)
        return true;
    if (event.gi != gi)
        return false;
    return event.ci == no_instance || event.ci == ci;
}

// The entry of the instance with this UUID, or a free one for it; null when
// all are taken by instances met in this report.
instance_xids *instance_entry(instance_xids *instances, const char *uuid)
{
    instance_xids *free_entry = nullptr;
    for (unsigned int i = 0; i < max_xid_instances; i++) {
        if (strcmp(instances[i].uuid, uuid) == 0 && uuid[0] != '\0')
            return &instances[i];
        if (instances[i].uuid[0] == '\0' && free_entry == nullptr)
            free_entry = &instances[i];
    }
    if (free_entry != nullptr) {
        *free_entry = instance_xids{};
        strncpy(free_entry->uuid, uuid, sizeof free_entry->uuid - 1);
    }
    return free_entry;
}

} // namespace

void init_xid_privileges(void)
{
    instances_attributed = geteuid() == 0;
}

void xid_begin_report(void)
{
    drain_failed = false;
    taken_count = 0;
    if (make_xid_event_set() != 0 || !any_registered())
        return; // nothing to take: a drain complete as it is
    for (unsigned int call = 0; call < xid_drain_bound; call++) {
        nvmlEventData_t event = {};
        nvmlReturn_t result = gpuapi::nvmlEventSetWait_v2(xid_event_set(), &event, xid_wait_ms);
        if (result == NVML_ERROR_TIMEOUT) // none waiting
            return;
        if (result != NVML_SUCCESS) {
            drain_failed = true;
            // The set is undefined after 999, and after 15 it holds a GPU
            // fallen off the bus, any of them: waited on again, it would fail
            // every report.
            if (result == NVML_ERROR_UNKNOWN || result == NVML_ERROR_GPU_IS_LOST)
                drop_event_set();
            return;
        }
        xid_state *state = registered_as(event.device);
        if (state != nullptr && (event.eventType & nvmlEventTypeXidCriticalError) != 0) {
            state->last = event.eventData;
            state->count++;
            taken[taken_count++] =
                taken_event{static_cast<size_t>(state - states), event.gpuInstanceId,
                            event.computeInstanceId, event.eventData};
        }
    }
}

int xid_counts(nvmlDevice_t device, unsigned int index, unsigned long long *last,
               unsigned long long *count)
{
    xid_state *state = state_of(index);
    if (state == nullptr || register_for_xids(device, *state) != 0 || drain_failed)
        return 1;
    *last = state->last;
    *count = state->count;
    return 0;
}

void xid_instances_begin(unsigned int index)
{
    if (index >= state_count || states[index].instances == nullptr)
        return;
    for (unsigned int i = 0; i < max_xid_instances; i++)
        states[index].instances[i].seen = false;
}

int xid_instance_counts(unsigned int index, const xid_instance_identity &identity,
                        unsigned long long *last, unsigned long long *count)
{
    if (!instances_attributed)
        return 1; // the library attributes no event to an instance: 0 would be no news
    if (identity.uuid == nullptr || !identity.ids_known || index >= state_count)
        return 1; // counts as missing from this report: not seen, so dropped at its end
    xid_state &state = states[index];
    if (state.instances == nullptr) {
        state.instances =
            static_cast<instance_xids *>(calloc(max_xid_instances, sizeof *state.instances));
        if (state.instances == nullptr)
            return 1;
    }
    instance_xids *instance = instance_entry(state.instances, identity.uuid);
    if (instance == nullptr)
        return 1;
    instance->seen = true;
    for (unsigned int i = 0; i < taken_count; i++) {
        if (taken[i].gpu != index || !attributed_to(taken[i], identity.gi, identity.ci))
            continue;
        instance->last = taken[i].xid;
        instance->count++;
    }
    // Only where the GPU writes its own: registered, and the drain complete.
    if (!state.registered || drain_failed)
        return 1;
    *last = instance->last;
    *count = instance->count;
    return 0;
}

void xid_instances_end(unsigned int index)
{
    if (index >= state_count || states[index].instances == nullptr)
        return;
    for (unsigned int i = 0; i < max_xid_instances; i++)
        if (!states[index].instances[i].seen)
            states[index].instances[i].uuid[0] = '\0';
}

void xid_instances_forget(unsigned int index)
{
    xid_instances_begin(index);
    xid_instances_end(index);
}

#ifdef GPU_SENSOR_FUZZ_RESET
void xid_events_reset(void)
{
    for (size_t i = 0; i < state_count; i++)
        free(states[i].instances);
    free(states);
    states = nullptr;
    state_count = 0;
    drain_failed = false;
    taken_count = 0;
}
#endif

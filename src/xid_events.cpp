// xid_events: each GPU's Xid registration and counts, and its MIG instances',
// kept in memory for the life of the process. The event set, the
// registrations and the events not yet handed over are the node's; the counts
// and the instances are each GPU's own.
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

// An event taken by a drain, with its instance ids.
struct taken_event {
    unsigned int gi, ci;
    unsigned long long xid;
};

// A drain takes at most this many events, each kept for its GPU's instances.
constexpr unsigned int kept_events = xid_drain_bound;

// The node's record of a GPU, in a table only the node's part touches.
struct xid_registration {
    bool registered;
    bool registered_at_turn;  // as its registration stood after its own turn, this report
    nvmlDevice_t handle;      // the one it was registered with, which its events name
    unsigned long long taken; // events taken since its last hand-over
    unsigned long long last;  // the newest of them
    unsigned int kept;        // of them, this drain's, for its instances
    taken_event events[kept_events];
};

// The GPU's own.
struct xid_state {
    unsigned long long last; // the most recent critical Xid received; 0 until one is
    unsigned long long count;
    instance_xids *instances; // max_xid_instances entries, made at the first MIG line
    // As handed over for its current job:
    bool registered;
    bool drain_failed;
    unsigned int handed; // events for its instances
    taken_event events[kept_events];
};

device_table<xid_registration> registrations;
device_table<xid_state> states;
const xid_registration unregistered = {};
const xid_state no_xids = {};

// This report's drain failed: its counts may lack events, so none is written.
bool drain_failed;

constexpr unsigned int no_instance = 0xFFFFFFFFU; // an id NVML could not attribute

// nvml.h gives per-instance events "only if the caller has appropriate
// privileges": root, as the effective user at start-up tells.
bool instances_attributed = true;

// The GPU registered with this handle; null for a handle no GPU registered.
// Handles stay the same for the life of the process, so an event finds its
// GPU even in a report whose handle query for it fails.
xid_registration *registered_as(const nvml_device_record *handle)
{
    xid_registration *found = nullptr;
    device_table_each(registrations, [&](unsigned int, xid_registration &gpu) {
        if (found == nullptr && gpu.registered && gpu.handle == handle)
            found = &gpu;
    });
    return found;
}

bool any_registered(void)
{
    bool any = false;
    device_table_each(registrations, [&](unsigned int, const xid_registration &gpu) {
        any = any || gpu.registered;
    });
    return any;
}

// A set that failed for good: freed at once, and every GPU registered again
// in the next one. The counts stay, and so do the turns already taken.
void drop_event_set(void)
{
    free_xid_event_set();
    device_table_each(registrations,
                      [](unsigned int, xid_registration &gpu) { gpu.registered = false; });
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
    // No GPU has taken its turn yet. A GPU's counts take every event since its
    // last hand-over; its instances only this drain's, as their lines are this
    // report's: a GPU missing from a report (or stalled in it) keeps its
    // instances' counts as they were.
    device_table_each(registrations, [](unsigned int, xid_registration &gpu) {
        gpu.registered_at_turn = false;
        gpu.kept = 0;
    });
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
            // every report. The GPUs keep their lines of this report as the
            // drain left them: none.
            if (result == NVML_ERROR_UNKNOWN || result == NVML_ERROR_GPU_IS_LOST)
                drop_event_set();
            return;
        }
        xid_registration *gpu = registered_as(event.device);
        if (gpu != nullptr && (event.eventType & nvmlEventTypeXidCriticalError) != 0) {
            gpu->taken++;
            gpu->last = event.eventData;
            if (gpu->kept < kept_events)
                gpu->events[gpu->kept++] =
                    taken_event{event.gpuInstanceId, event.computeInstanceId, event.eventData};
        }
    }
}

bool xid_unregistered(unsigned int index)
{
    const xid_registration *gpu = device_entry_owned(registrations, index, unregistered);
    return gpu != nullptr && !gpu->registered;
}

int xid_take_turn(unsigned int index, nvmlDevice_t device, bool *lost)
{
    xid_registration *gpu = device_entry_owned(registrations, index, unregistered);
    if (gpu != nullptr && gpu->registered) {
        gpu->registered_at_turn = true;
        return 0;
    }
    if (gpu == nullptr || device == nullptr || !xid_event_set_made())
        return 1;
    nvmlReturn_t result =
        gpuapi::nvmlDeviceRegisterEvents(device, nvmlEventTypeXidCriticalError, xid_event_set());
    *lost = result == NVML_ERROR_GPU_IS_LOST;
    if (result == NVML_ERROR_UNKNOWN)
        drop_event_set();
    if (result != NVML_SUCCESS)
        return 1;
    gpu->registered = true;
    gpu->registered_at_turn = true;
    gpu->handle = device;
    return 0;
}

void xid_hand_over(unsigned int index)
{
    xid_registration *gpu = device_found(registrations, index);
    xid_state *state = device_entry(states, index, no_xids);
    if (state == nullptr)
        return;
    state->registered = gpu != nullptr && gpu->registered_at_turn;
    state->drain_failed = drain_failed;
    state->handed = 0;
    if (gpu == nullptr || gpu->taken == 0)
        return;
    state->count += gpu->taken;
    state->last = gpu->last;
    memcpy(state->events, gpu->events, gpu->kept * sizeof *gpu->events);
    state->handed = gpu->kept;
    gpu->taken = 0;
    gpu->kept = 0;
}

int xid_counts(unsigned int index, unsigned long long *last, unsigned long long *count)
{
    const xid_state *state = device_found(states, index);
    if (state == nullptr || !state->registered || state->drain_failed)
        return 1;
    *last = state->last;
    *count = state->count;
    return 0;
}

bool reserve_xid_events(unsigned int count)
{
    return device_table_reserve(states, count, no_xids);
}

void xid_instances_begin(unsigned int index)
{
    xid_state *state = device_found(states, index);
    if (state == nullptr || state->instances == nullptr)
        return;
    for (unsigned int i = 0; i < max_xid_instances; i++)
        state->instances[i].seen = false;
}

int xid_instance_counts(unsigned int index, const xid_instance_identity &identity,
                        unsigned long long *last, unsigned long long *count)
{
    if (!instances_attributed)
        return 1; // the library attributes no event to an instance: 0 would be no news
    xid_state *found = device_found(states, index);
    if (identity.uuid == nullptr || !identity.ids_known || found == nullptr)
        return 1; // counts as missing from this report: not seen, so dropped at its end
    xid_state &state = *found;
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
    for (unsigned int i = 0; i < state.handed; i++) {
        if (!attributed_to(state.events[i], identity.gi, identity.ci))
            continue;
        instance->last = state.events[i].xid;
        instance->count++;
    }
    // Only where the GPU writes its own: registered, and the drain complete.
    if (!state.registered || state.drain_failed)
        return 1;
    *last = instance->last;
    *count = instance->count;
    return 0;
}

void xid_instances_end(unsigned int index)
{
    xid_state *state = device_found(states, index);
    if (state == nullptr || state->instances == nullptr)
        return;
    for (unsigned int i = 0; i < max_xid_instances; i++)
        if (!state->instances[i].seen)
            state->instances[i].uuid[0] = '\0';
}

void xid_instances_forget(unsigned int index)
{
    xid_instances_begin(index);
    xid_instances_end(index);
}

#ifdef GPU_SENSOR_FUZZ_RESET
void xid_events_reset(void)
{
    device_table_each(states, [](unsigned int, xid_state &state) { free(state.instances); });
    device_table_free(states);
    device_table_free(registrations);
    drain_failed = false;
}
#endif

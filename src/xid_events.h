// xid_events: the one event set for every GPU's Xid events, each GPU's
// registration, the drain at the start of a report, and the counts it gives:
// each GPU's, which the health group writes, and each MIG instance's, which
// the MIG group writes. Below both groups, so that neither calls the other.
#pragma once

#include "nvml_abi.h"

// At most this many waits for Xid events per report, whatever they answer, so
// that a library that never stops answering cannot hold the report; each
// waits xid_wait_ms at the most. What is left waits for the next report.
constexpr unsigned int xid_drain_bound = 64;
constexpr unsigned int xid_wait_ms = 1; // never 0: some drivers take 0 for "for ever"

// At most this many MIG instances per GPU keep Xid counts.
constexpr unsigned int max_xid_instances = 64;

// Once, at start-up: whether the agent runs as root (its effective user, a
// proxy for the privileges nvml.h asks for per-instance events). Without, no
// MIG instance writes Xid lines; without the call, they are written.
void init_xid_privileges(void);

// The node's part, once per report, before any GPU's lines: makes the event
// set where there is none, then takes the Xid events waiting in it, each kept
// for the GPU registered with the handle it names until that GPU's next
// hand-over. Skipped while no GPU is registered. A wait that answers neither
// an event nor NVML_ERROR_TIMEOUT fails the drain: no GPU or instance writes
// its Xid lines in this report (the events taken before still count), and
// after NVML_ERROR_UNKNOWN or NVML_ERROR_GPU_IS_LOST the set is freed, to be
// made anew at the next report.
void xid_begin_report(void);

// Also the node's part, after the drain, for every GPU in index order: its
// turn, which registers it where it is not yet (xid_unregistered) with the
// handle its query gave (null where that failed): its first report tries,
// every later one again until it succeeds. Returns 1 when it is not
// registered; *lost where the registration answered NVML_ERROR_GPU_IS_LOST.
// A GPU's lines count it registered as it stood after its own turn.
bool xid_unregistered(unsigned int index);
int xid_take_turn(unsigned int index, nvmlDevice_t device, bool *lost);

// Between the node's part and the GPU's, in the thread that hands out jobs
// while the GPU has none: adds the events kept for the GPU at index to its
// counts, and gives it them for its instances, its registration as it stood
// after its own turn, and whether this report's drain completed.
void xid_hand_over(unsigned int index);

// The GPU's part, in its own job: where it is registered and the drain it
// was handed completed, sets *last (the most recent Xid, 0 until one) and
// *count and returns 0; returns 1 when no Xid line is to be written for it.
int xid_counts(unsigned int index, unsigned long long *last, unsigned long long *count);

// Makes the records of GPUs 0 to count - 1 that are not made yet, for the
// workers that then find them; false where memory ran out for some.
bool reserve_xid_events(unsigned int count);

// A MIG instance of the GPU at index, as this report's MIG lines read it: its
// UUID (null where it could not be read as the MIG group would write it) and
// its GPU and compute instance ids (known only where both were read).
struct xid_instance_identity {
    const char *uuid;
    bool ids_known;
    unsigned int gi, ci;
};

// Between xid_instances_begin and xid_instances_end for a GPU, its MIG
// instances in slot order. xid_instance_counts attributes to the instance the
// events handed over to its GPU with its gi and ci, with its gi
// and no compute instance (0xFFFFFFFF), or with no GPU instance (0xFFFFFFFF,
// the whole GPU's, which every instance gets), adds them to its counts, kept by UUID
// from the instance's first appearance, and returns 0 with *last and *count
// where its lines are to be written: its identity read, its GPU registered,
// the drain complete. An instance of the GPU not met between begin and end
// loses its counts.
void xid_instances_begin(unsigned int index);
int xid_instance_counts(unsigned int index, const xid_instance_identity &identity,
                        unsigned long long *last, unsigned long long *count);
void xid_instances_end(unsigned int index);

// For a GPU whose MIG lines a report cannot read (its handle query failed):
// its instances are missing from the report, and lose their counts.
void xid_instances_forget(unsigned int index);

#ifdef GPU_SENSOR_FUZZ_RESET
// The fuzz build only: forgets every GPU's registration and Xids.
void xid_events_reset(void);
#endif

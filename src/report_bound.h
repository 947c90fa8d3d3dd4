// report_bound: the most bytes one GPU's lines can take in a report, every
// group given, with the longest host name, index, texts and values, and as
// many MIG devices as a GPU's slots are read: the size of the buffer each GPU's
// lines are written into when GPUs are read side by side.
#pragma once

#include <climits>
#include <cstddef>

#include "mig_readings.h"
#include "nvml_abi.h"

namespace report_bound {

// The widest value of each kind of report_keys.def. A text is read into a
// buffer of at most a UUID's (a name's is as large) and written up to its NUL.
static_assert(NVML_DEVICE_NAME_V2_BUFFER_SIZE <= NVML_DEVICE_UUID_V2_BUFFER_SIZE,
              "a name is read into a buffer of a UUID's size");
constexpr size_t text = NVML_DEVICE_UUID_V2_BUFFER_SIZE - 1;
constexpr size_t u32 = 10;        // 4294967295
constexpr size_t i32 = 11;        // -2147483648
constexpr size_t u64 = 20;        // 18446744073709551615
constexpr size_t i64 = 20;        // -9223372036854775808
constexpr size_t u32_or_i32 = 11; // either
constexpr size_t percent = 3;     // 100

constexpr size_t host = HOST_NAME_MAX; // Linux's, and --host's bound
constexpr size_t index = 10;           // a GPU index, written with %d
constexpr size_t slot = 2;             // a MIG slot, below max_mig_slots
static_assert(max_mig_slots <= 100, "a slot is written in two digits");

// host ":gpu." index "." key ":" value "\n", and ".mig." slot after the index.
constexpr size_t gpu_line(size_t key, size_t value)
{
    return host + 5 + index + 1 + key + 1 + value + 1;
}
constexpr size_t mig_line(size_t key, size_t value)
{
    return gpu_line(key, value) + 5 + slot;
}

// The lists' macros build a sum, where parentheses around it would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
constexpr size_t gpu_lines = 0
#define REPORT_KEY(key, kind, groups, unit) +gpu_line(sizeof #key - 1, kind)
#include "report_keys.def"
    ;
constexpr size_t mig_device_lines = 0
#define MIG_KEY(key, kind, groups, unit) +mig_line(sizeof #key - 1, kind)
#include "report_keys.def"
    ;
// NOLINTEND(bugprone-macro-parentheses)

} // namespace report_bound

// One GPU's lines, at the most, and the NUL that fmemopen keeps after them.
constexpr size_t gpu_lines_bound =
    report_bound::gpu_lines + max_mig_slots * report_bound::mig_device_lines + 1;

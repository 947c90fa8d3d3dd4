// nvml_fields: the ids of the fields the agent asks, by our names, and the
// driver branches each holds on, all from nvml_fields.def.
#pragma once

// field_id::gpu_recovery_action and the rest: the ids as the library takes them.
// NOLINTBEGIN(bugprone-macro-parentheses): the list's names are declared here.
namespace field_id {
enum : unsigned int {
#define NVML_FIELD(name, id, nvml_name, unit, first, last) name = id,
#include "nvml_fields.def"
};
} // namespace field_id
// NOLINTEND(bugprone-macro-parentheses)

// Whether field id means on this driver branch what its entry names: branch 0
// (unknown) holds none that has a first branch or an end, nor does an id that
// has no entry.
bool field_holds_on(unsigned int id, unsigned int branch);

// Of the ids of one counter as the branches number it (count of them), the one
// that this branch gives; 0, asking none, where no entry holds on it.
unsigned int field_on_branch(const unsigned int *ids, unsigned int count, unsigned int branch);

// abi_nvidia.cpp: the same facts of NVIDIA's declarations, nvml.h, under our names.
#include "abi_fact.h"
#include <nvml.h>

#include "abi_expand.h"

const abi_fact nvidia_facts[] = {
#define ABI_SIDE(ours, theirs) theirs
#include "facts.inc"
};
const std::size_t nvidia_fact_count = sizeof nvidia_facts / sizeof nvidia_facts[0];

// abi_ours.cpp: the facts of our own declarations, src/nvml_abi.h.
#include "abi_fact.h"
#include "nvml_abi.h"

#include "abi_expand.h"

const abi_fact ours_facts[] = {
#define ABI_SIDE(ours, theirs) ours
#include "facts.inc"
};
const std::size_t ours_fact_count = sizeof ours_facts / sizeof ours_facts[0];

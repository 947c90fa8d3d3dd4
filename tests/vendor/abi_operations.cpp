// abi_operations.cpp: every entry of src/nvml_operations.def that nvml.h
// declares (operations.inc, from abi_facts.py), its type as the list writes
// it, against NVIDIA's declaration of its symbol. The list's
// parameter types are read here as nvml.h defines them, so the records they
// name are proved by the layout facts, and the operations by their types.
// NVIDIA's own switch keeps each old name declared as itself, not as a macro
// for its successor.
#define NVML_NO_UNVERSIONED_FUNC_DEFS
#include "abi_fact.h"
#include <nvml.h>

#include "symbols.inc"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <string>
#include <typeinfo>

namespace {

// NOLINTBEGIN(bugprone-macro-parentheses): the list's arguments are types.
namespace listed {
#define NVML_LIFECYCLE(ret, name, params) using name = ret(*) params;
#define NVML_OPERATION(group, ret, name, params, args) using name = ret(*) params;
#include "operations.inc"
} // namespace listed

struct operation {
    const char *symbol;
    const std::type_info &ours; // the list's type, or for a fallback its operation's
    const std::type_info &nvidia;
    const char *fallback_of;
};

const operation operations[] = {
#define NVML_LIFECYCLE(ret, name, params) {#name, typeid(listed::name), typeid(&::name), nullptr},
#define NVML_OPERATION(group, ret, name, params, args)                                             \
    {#name, typeid(listed::name), typeid(&::name), nullptr},
#define NVML_FALLBACK(name, symbol) {#symbol, typeid(listed::name), typeid(&::symbol), #name},
#include "operations.inc"
};
// NOLINTEND(bugprone-macro-parentheses)

// Fallbacks whose declaration differs from their operation's on purpose: the
// type nvml.h gives them, and why the agent may call them as it does. (_v2's
// record is nvmlProcessInfo_t itself in nvml.h, so it does not differ.)
struct known_difference {
    const char *symbol;
    const std::type_info &nvidia;
    const char *reason;
};

const known_difference differences[] = {
    {"nvmlDeviceGetComputeRunningProcesses",
     typeid(nvmlReturn_t (*)(nvmlDevice_t, unsigned int *, nvmlProcessInfo_v1_t *)),
     "asked for a count alone, with no array: no record of either layout is read"},
};

std::string demangled(const std::type_info &type)
{
    int status = 0;
    char *text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && text != nullptr ? text : type.name();
    std::free(text);
    return name;
}

const known_difference *difference_of(const char *symbol)
{
    for (const known_difference &difference : differences)
        if (std::strcmp(difference.symbol, symbol) == 0)
            return &difference;
    return nullptr;
}

} // namespace

int check_operations(void)
{
    int mismatches = 0;
    for (const operation &op : operations) {
        if (op.ours == op.nvidia)
            continue;
        const known_difference *difference = op.fallback_of ? difference_of(op.symbol) : nullptr;
        if (difference != nullptr && difference->nvidia == op.nvidia) {
            std::printf("differs on purpose: %s, fallback of %s: ours %s, NVIDIA's %s: %s\n",
                        op.symbol, op.fallback_of, demangled(op.ours).c_str(),
                        demangled(op.nvidia).c_str(), difference->reason);
            continue;
        }
        std::printf("MISMATCH operation %s%s%s: ours %s, NVIDIA's %s\n", op.symbol,
                    op.fallback_of ? ", fallback of " : "", op.fallback_of ? op.fallback_of : "",
                    demangled(op.ours).c_str(), demangled(op.nvidia).c_str());
        mismatches++;
    }
    std::printf("%zu operations and fallbacks compared\n",
                sizeof operations / sizeof operations[0]);
    return mismatches;
}

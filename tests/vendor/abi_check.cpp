// abi_check.cpp: compares our declarations' facts with NVIDIA's, fact by fact,
// then the operations; prints every mismatch with both values and exits 1 on any.
#include "abi_fact.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Walks our fact table and NVIDIA's in step, then adds the mismatches that check_operations
// returns. Rows pair up by index, so a differing count, name or kind ends the run at once, while a
// differing value is counted and the walk goes on. For the messages, describe turns a value into
// text and hands type codes to describe_type, which undoes the packing done by type_code.
std::string describe_type(long long code)
{
    // Indexed by abi_type_class, which starts at 1: a reordering there must be repeated here.
    static const char *const classes[] = {"?",       "char",        "signed char", "unsigned char",
                                          "integer", "floating",    "enum",        "pointer",
                                          "record",  "union record"};
    // With a 4-byte int, unsigned int[4] is 4000004000004: class 4, extent 4, signed 0, size 4,
    // read as "array of 4 unsigned integer of 4 bytes".
    long long type_class = code / 1000000000000LL;
    long long extent = code / 1000000LL % 1000000LL;
    bool is_signed = code / 10000LL % 100LL != 0;
    long long size = code % 10000LL;
    std::string text = type_class >= 1 && type_class <= 9 ? classes[type_class] : "?";
    if (type_class == 4)
        text = (is_signed ? "signed " : "unsigned ") + text;
    text += " of " + std::to_string(size) + " bytes";
    if (extent != 0)
        text = "array of " + std::to_string(extent) + " " + text;
    return text;
}

std::string describe(const abi_fact &fact)
{
    if (fact.kind == fact_type || fact.kind == fact_shown_type)
        return describe_type(fact.value);
    // Version words and bit masks read better in hex.
    char hex[32] = "";
    // 65536 prints as "65536 (0x10000)"; a negative value shows its 64-bit two's complement.
    if (fact.value >= 0x10000 || fact.value < 0)
        std::snprintf(hex, sizeof hex, " (0x%llx)", static_cast<unsigned long long>(fact.value));
    return std::to_string(fact.value) + hex;
}

} // namespace

int main()
{
    int mismatches = 0;
    if (ours_fact_count != nvidia_fact_count) {
        std::printf("MISMATCH: %zu facts of ours, %zu of NVIDIA's\n", ours_fact_count,
                    nvidia_fact_count);
        return 1;
    }
    for (std::size_t i = 0; i < ours_fact_count; i++) {
        const abi_fact &ours = ours_facts[i];
        const abi_fact &nvidia = nvidia_facts[i];
        if (std::strcmp(ours.what, nvidia.what) != 0 || ours.kind != nvidia.kind) {
            std::printf("MISMATCH: fact %zu is %s of ours, %s of NVIDIA's\n", i, ours.what,
                        nvidia.what);
            return 1;
        }
        // Shown facts may differ without failing the check, so they skip the count.
        if (ours.kind == fact_shown || ours.kind == fact_shown_type) {
            if (ours.value != nvidia.value)
                std::printf("shown, not compared: %s: ours %s, NVIDIA's %s\n", ours.what,
                            describe(ours).c_str(), describe(nvidia).c_str());
            continue;
        }
        if (ours.value != nvidia.value) {
            std::printf("MISMATCH %s: ours %s, NVIDIA's %s\n", ours.what, describe(ours).c_str(),
                        describe(nvidia).c_str());
            mismatches++;
        }
    }
    std::printf(
        "%zu facts compared (sizes, alignments, field offsets, sizes and types, constants)\n",
        ours_fact_count);
    mismatches += check_operations();
    std::printf("%d mismatches\n", mismatches);
    return mismatches == 0 ? 0 : 1;
}

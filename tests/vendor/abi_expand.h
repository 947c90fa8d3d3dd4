// abi_expand.h: the macros that turn facts.inc into abi_fact rows. Each fact
// is named by our declaration; ABI_SIDE picks which side's record it reads.
#pragma once

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are type names.
#define ABI_RECORD(ours, theirs)                                                                   \
    {#ours " size", (long long)sizeof(ABI_SIDE(ours, theirs)), fact_number},                       \
        {#ours " alignment", (long long)alignof(ABI_SIDE(ours, theirs)), fact_number},
#define ABI_FIELD(ours, theirs, field)                                                             \
    {#ours "." #field " offset", (long long)offsetof(ABI_SIDE(ours, theirs), field), fact_number}, \
        {#ours "." #field " size", (long long)sizeof(ABI_SIDE(ours, theirs)::field), fact_number}, \
        {#ours "." #field " type", type_code<decltype(ABI_SIDE(ours, theirs)::field)>(),           \
         fact_type},
#define ABI_HANDLE(name) {#name " type", type_code<name>(), fact_type},
#define ABI_ENUM(name) {#name " size", (long long)sizeof(name), fact_number},
#define ABI_CONSTANT(name) {#name, (long long)(name), fact_number},
// NOLINTEND(bugprone-macro-parentheses)

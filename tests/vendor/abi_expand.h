// abi_expand.h: the macros that turn facts.inc into abi_fact rows. Each fact
// is named by our declaration; ABI_SIDE picks which side's record (and
// field) it reads.
#pragma once

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are type names.
#define ABI_RECORD(ours, theirs)                                                                   \
    {#ours " size", (long long)sizeof(ABI_SIDE(ours, theirs)), fact_number},                       \
        {#ours " alignment", (long long)alignof(ABI_SIDE(ours, theirs)), fact_number},
#define ABI_FIELD(ours, theirs, field, their_field)                                                \
    {#ours "." #field " offset",                                                                   \
     (long long)offsetof(ABI_SIDE(ours, theirs), ABI_SIDE(field, their_field)), fact_number},      \
        {#ours "." #field " size",                                                                 \
         (long long)sizeof(ABI_SIDE(ours, theirs)::ABI_SIDE(field, their_field)), fact_number},    \
        {#ours "." #field " type",                                                                 \
         type_code<decltype(ABI_SIDE(ours, theirs)::ABI_SIDE(field, their_field))>(), fact_type},
// A field an older nvml.h gives another type of the same size (OLDER_FIELDS
// in abi_facts.py): its offset and size compared, its type shown.
#define ABI_FIELD_TYPE_SHOWN(ours, theirs, field, their_field)                                     \
    {#ours "." #field " offset",                                                                   \
     (long long)offsetof(ABI_SIDE(ours, theirs), ABI_SIDE(field, their_field)), fact_number},      \
        {#ours "." #field " size",                                                                 \
         (long long)sizeof(ABI_SIDE(ours, theirs)::ABI_SIDE(field, their_field)), fact_number},    \
        {#ours "." #field " type",                                                                 \
         type_code<decltype(ABI_SIDE(ours, theirs)::ABI_SIDE(field, their_field))>(),              \
         fact_shown_type},
// A record ending in a growing array: its alignment compared, its size shown;
// the array's offset, element size and element type compared.
#define ABI_GROWING_RECORD(ours, theirs)                                                           \
    {#ours " size", (long long)sizeof(ABI_SIDE(ours, theirs)), fact_shown},                        \
        {#ours " alignment", (long long)alignof(ABI_SIDE(ours, theirs)), fact_number},
#define ABI_GROWING_FIELD(ours, theirs, field, their_field)                                        \
    {#ours "." #field " offset",                                                                   \
     (long long)offsetof(ABI_SIDE(ours, theirs), ABI_SIDE(field, their_field)), fact_number},      \
        {#ours "." #field " element size",                                                         \
         (long long)sizeof(ABI_SIDE(ours, theirs)::ABI_SIDE(field, their_field)[0]), fact_number}, \
        {#ours "." #field " element type",                                                         \
         type_code<std::remove_reference_t<decltype(ABI_SIDE(ours, theirs)::ABI_SIDE(              \
             field, their_field)[0])>>(),                                                          \
         fact_type},
// An older version of our record (RECORD_VERSIONS in abi_facts.py): its
// alignment compared, its size shown; its fields compared as ABI_FIELD's.
#define ABI_OLDER_RECORD(ours, theirs)                                                             \
    {#ours " as " #theirs " size", (long long)sizeof(ABI_SIDE(ours, theirs)), fact_shown},         \
        {#ours " as " #theirs " alignment", (long long)alignof(ABI_SIDE(ours, theirs)),            \
         fact_number},
#define ABI_SHOWN(name) {#name, (long long)(name), fact_shown},
#define ABI_HANDLE(name) {#name " type", type_code<name>(), fact_type},
#define ABI_ENUM(name) {#name " size", (long long)sizeof(name), fact_number},
#define ABI_CONSTANT(name) {#name, (long long)(name), fact_number},
// NOLINTEND(bugprone-macro-parentheses)

// abi_fact.h: one fact of a declaration (a size, an offset, a type, a value),
// as each side of the vendor check writes it: abi_ours.cpp from nvml_abi.h,
// abi_nvidia.cpp from NVIDIA's nvml.h. Neither side sees the other's header.
#pragma once

#include <cstddef>
#include <type_traits>

// fact_shown, fact_shown_type: a number, or a type, each side may have its own
// of: shown, not compared.
enum abi_fact_kind { fact_number, fact_type, fact_shown, fact_shown_type };

struct abi_fact {
    const char *what;
    long long value; // a number, or a type_code
    abi_fact_kind kind;
};

// A type, as its layout and its arithmetic see it: class, array extent,
// signedness and size, one field of digits each (see describe_type).
namespace abi_type_class {
enum : long long {
    plain_char = 1,
    signed_char,
    unsigned_char,
    integer,
    floating,
    enumeration,
    pointer,
    record,
    union_record
};
}

template <typename T> constexpr long long type_class()
{
    using namespace abi_type_class;
    if constexpr (std::is_same_v<T, char>)
        return plain_char;
    else if constexpr (std::is_same_v<T, signed char>)
        return signed_char;
    else if constexpr (std::is_same_v<T, unsigned char>)
        return unsigned_char;
    else if constexpr (std::is_enum_v<T>)
        return enumeration;
    else if constexpr (std::is_integral_v<T>)
        return integer;
    else if constexpr (std::is_floating_point_v<T>)
        return floating;
    else if constexpr (std::is_pointer_v<T>)
        return pointer;
    else if constexpr (std::is_union_v<T>)
        return union_record;
    else
        return record;
}

template <typename T> constexpr long long type_code()
{
    using element = std::remove_cv_t<std::remove_all_extents_t<T>>;
    // An enum's underlying type is ours to choose (int, so that any value the
    // library hands back is defined): only its size is the ABI.
    constexpr long long is_signed =
        std::is_integral_v<element> && !std::is_enum_v<element> && std::is_signed_v<element>;
    return type_class<element>() * 1000000000000LL + (long long)std::extent_v<T> * 1000000LL +
           is_signed * 10000LL + (long long)sizeof(element);
}

extern const abi_fact ours_facts[];
extern const std::size_t ours_fact_count;
extern const abi_fact nvidia_facts[];
extern const std::size_t nvidia_fact_count;

// Compares the .def's operations with nvml.h's declarations; prints each that
// differs and returns how many did.
int check_operations(void);

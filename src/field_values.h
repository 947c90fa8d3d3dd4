// field_values: one field of nvmlDeviceGetFieldValues, read by its value type.
#pragma once

#include "nvml_abi.h"

// The integer value of a field already read, and whether its type is a
// signed one into *signed_value: 1 where its own result or its type gives
// none (a double, or a type we do not know).
int field_value_integer(const nvmlFieldValue_t &field, long long *value, bool *signed_value);

// The value of a field already read, where its type is an unsigned int, long
// or long long: a counter. Returns 1, leaving *value, for any other type (a
// short, a signed or a double one, or one we do not know).
int field_unsigned(const nvmlFieldValue_t &field, unsigned long long *value);

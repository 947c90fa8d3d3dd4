// field_values: one field of nvmlDeviceGetFieldValues, read by its value type.
#pragma once

#include "nvml_abi.h"

// The integer value of field field_id, asked alone at device scope, into
// *value, and whether its type is a signed one into *signed_value. Returns 1
// when the call, the field's own result or its type gives no integer (a
// double, or a type we do not know); *lost is set when the field's own result
// is GPU_IS_LOST, which the call's own answer does not show.
int field_integer(nvmlDevice_t device, unsigned int field_id, long long *value, bool *signed_value,
                  bool *lost);

// The integer value of a field already read, as field_integer gives it: 1
// where its own result or its type gives none.
int field_value_integer(const nvmlFieldValue_t &field, long long *value, bool *signed_value);

// The value of a field already read, where its type is an unsigned int, long
// or long long: a counter. Returns 1, leaving *value, for any other type (a
// short, a signed or a double one, or one we do not know).
int field_unsigned(const nvmlFieldValue_t &field, unsigned long long *value);

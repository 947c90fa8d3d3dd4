// field_values: one field of nvmlDeviceGetFieldValues, read by its value type.
#include "field_values.h"

// Goes by valueType alone and never looks at nvmlReturn, so the caller checks that the field was
// read first.
int field_unsigned(const nvmlFieldValue_t &field, unsigned long long *value)
{
    switch (field.valueType) {
    case NVML_VALUE_TYPE_UNSIGNED_INT:
        *value = field.value.uiVal;
        return 0;
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
        *value = field.value.ulVal;
        return 0;
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
        *value = field.value.ullVal;
        return 0;
    default:
        return 1;
    }
}

int field_value_integer(const nvmlFieldValue_t &field, long long *value, bool *signed_value)
{
    // Returns before either output is written; an unknown type further down leaves *value alone
    // but has already set *signed_value to false.
    if (field.nvmlReturn != NVML_SUCCESS)
        return 1;
    *signed_value = false;
    unsigned long long counter = 0;
    // The cast turns a counter of 2^63 or more negative while *signed_value stays false; cast back
    // to unsigned long long, it is the count again.
    if (field_unsigned(field, &counter) == 0) {
        *value = static_cast<long long>(counter);
        return 0;
    }
    switch (field.valueType) {
    case NVML_VALUE_TYPE_UNSIGNED_SHORT:
        *value = field.value.usVal;
        return 0;
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
        *value = field.value.sllVal;
        *signed_value = true;
        return 0;
    case NVML_VALUE_TYPE_SIGNED_INT:
        *value = field.value.siVal;
        *signed_value = true;
        return 0;
    default: // a double, or a type we do not know
        return 1;
    }
}

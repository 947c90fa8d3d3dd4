// nvml_fields: the table of nvml_fields.def, and which of its ids a driver
// branch numbers as nvml.h names them.
#include "nvml_fields.h"

namespace {

struct field_entry {
    unsigned int id;
    unsigned int first, last; // branches; 0: before every header checked, and no end
};

constexpr field_entry fields[] = {
#define NVML_FIELD(name, id, nvml_name, unit, first, last) {id, first, last},
#include "nvml_fields.def"
};

} // namespace

bool field_holds_on(unsigned int id, unsigned int branch)
{
    for (const field_entry &field : fields) {
        if (field.id != id)
            continue;
        if (branch == 0)
            return field.first == 0 && field.last == 0;
        return field.first <= branch && (field.last == 0 || branch <= field.last);
    }
    return false;
}

unsigned int field_on_branch(const unsigned int *ids, unsigned int count, unsigned int branch)
{
    for (unsigned int i = 0; i < count; i++)
        if (field_holds_on(ids[i], branch))
            return ids[i];
    return 0;
}

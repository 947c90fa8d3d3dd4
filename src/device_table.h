// device_table: a table of per-GPU records indexed by device index, for the
// units that keep a record of every GPU for the life of the process.
#pragma once

#include <cstddef>
#include <cstdlib>

// The record of a device index in table (count records), grown with realloc
// to whatever index the library enumerates, new records set to initial; null
// when there is no memory for it (the table is then left as it was).
template <typename T>
T *device_entry(T *&table, size_t &count, unsigned int index, const T &initial)
{
    if (index >= count) {
        size_t grown_count = count * 2 > index ? count * 2 : static_cast<size_t>(index) + 1;
        void *grown = realloc(table, grown_count * sizeof *table);
        if (grown == nullptr)
            return nullptr;
        table = static_cast<T *>(grown);
        for (size_t i = count; i < grown_count; i++)
            table[i] = initial;
        count = grown_count;
    }
    return &table[index];
}

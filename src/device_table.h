// device_table: a table of per-GPU records indexed by device index, for the
// units that keep a record of every GPU for the life of the process.
//
// A record never moves once made, so that a GPU's worker may hold it through
// a library call that hangs while the table grows for other GPUs. Records are
// made in blocks that double as the table grows: block 0 holds index 0, block
// b (from 1) the 2^(b-1) indices from 2^(b-1) on.
#pragma once

#include <cstddef>
#include <cstdlib>

constexpr unsigned int device_table_blocks = 31; // indices below 2^30

template <typename T> struct device_table {
    T *blocks[device_table_blocks];
};

// Set once, before the first worker starts: from then on only
// device_table_reserve makes records (in the request loop, between reports),
// and device_entry finds them.
inline bool device_tables_reserved = false;

inline unsigned int device_block_of(unsigned int index)
{
    return index == 0 ? 0 : 32 - static_cast<unsigned int>(__builtin_clz(index));
}

inline unsigned int device_block_first(unsigned int block)
{
    return block == 0 ? 0 : 1U << (block - 1);
}

inline unsigned int device_block_size(unsigned int block)
{
    return block == 0 ? 1 : 1U << (block - 1);
}

// Makes the block of index, its records set to initial. Returns false when
// there is no memory for it, or the index is past the table.
template <typename T>
bool device_block_made(device_table<T> &table, unsigned int index, const T &initial)
{
    const unsigned int block = device_block_of(index);
    if (block >= device_table_blocks)
        return false;
    if (table.blocks[block] != nullptr)
        return true;
    const unsigned int size = device_block_size(block);
    void *made = malloc(size * sizeof(T));
    if (made == nullptr)
        return false;
    T *records = static_cast<T *>(made);
    for (unsigned int i = 0; i < size; i++)
        records[i] = initial;
    table.blocks[block] = records;
    return true;
}

// The record of a device index, made (set to initial) when the index is first
// met; null when there is no memory for it, or, once the tables are reserved,
// where the request loop could not make it.
template <typename T> T *device_entry(device_table<T> &table, unsigned int index, const T &initial)
{
    const unsigned int block = device_block_of(index);
    if (block >= device_table_blocks)
        return nullptr;
    if (table.blocks[block] == nullptr &&
        (device_tables_reserved || !device_block_made(table, index, initial)))
        return nullptr;
    return &table.blocks[block][index - device_block_first(block)];
}

// The same, for a table only one thread at a time ever touches (the node's
// own, between its jobs): made when first met, whoever asks.
template <typename T>
T *device_entry_owned(device_table<T> &table, unsigned int index, const T &initial)
{
    if (!device_block_made(table, index, initial))
        return nullptr;
    const unsigned int block = device_block_of(index);
    return &table.blocks[block][index - device_block_first(block)];
}

// The record of a device index where it is made already, else null.
template <typename T> T *device_found(device_table<T> &table, unsigned int index)
{
    const unsigned int block = device_block_of(index);
    if (block >= device_table_blocks || table.blocks[block] == nullptr)
        return nullptr;
    return &table.blocks[block][index - device_block_first(block)];
}

// Makes the records of indices 0 to count - 1 that are not made yet; false
// where memory ran out for some.
template <typename T>
bool device_table_reserve(device_table<T> &table, unsigned int count, const T &initial)
{
    bool made = true;
    for (unsigned int block = 0; block < device_table_blocks; block++)
        if (device_block_first(block) < count)
            made = device_block_made(table, device_block_first(block), initial) && made;
    return made;
}

// Calls visit(index, record) for every record made, in index order.
template <typename T, typename F> void device_table_each(device_table<T> &table, F visit)
{
    for (unsigned int block = 0; block < device_table_blocks; block++)
        if (table.blocks[block] != nullptr)
            for (unsigned int i = 0; i < device_block_size(block); i++)
                visit(device_block_first(block) + i, table.blocks[block][i]);
}

template <typename T> void device_table_free(device_table<T> &table)
{
    for (T *&records : table.blocks) {
        free(records);
        records = nullptr;
    }
}

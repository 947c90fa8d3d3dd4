// metric_line: the format of every metric line, shared by the device report and
// the hourly ECC account.
#pragma once

// Host, ":gpu.", device index, ".", key, ":", value, line feed. A macro so that
// each line's format is still one string literal, which the compiler checks
// against printf's arguments.
#define METRIC_LINE(key, conversion) "%s:gpu.%d." key ":" conversion "\n"

// A MIG device's line: host, ":gpu.", the parent's index, ".mig.", the slot,
// ".", key, ":", value, line feed.
#define MIG_LINE(key, conversion) "%s:gpu.%d.mig.%u." key ":" conversion "\n"

// A text reading holding a control character (a line feed above all) would
// forge or break report lines: such a reading counts as failed.
inline bool printable(const char *text)
{
    for (; *text != '\0'; text++)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f)
            return false;
    return true;
}

// A text reading of the groups, as the library left it in buffer (size bytes):
// usable when, cut at the last byte whatever the library wrote, it is neither
// empty nor holding a control character.
inline bool usable_text(char *buffer, unsigned int size)
{
    buffer[size - 1] = '\0';
    return buffer[0] != '\0' && printable(buffer);
}

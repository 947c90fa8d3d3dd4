// metric_line: the format of every metric line, shared by the device report and
// the hourly ECC account.
#pragma once

// Host, ":gpu.", device index, ".", key, ":", value, line feed. A macro so that
// each line's format is still one string literal, which the compiler checks
// against printf's arguments.
#define METRIC_LINE(key, conversion) "%s:gpu.%d." key ":" conversion "\n"

// A text reading holding a control character (a line feed above all) would
// forge or break report lines: such a reading counts as failed.
inline bool printable(const char *text)
{
    for (; *text != '\0'; text++)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f)
            return false;
    return true;
}

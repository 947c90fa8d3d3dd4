// simnvml scenario: reads the scenario text into the simulated devices.
#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simnvml {

// Turns scenario text into the devices that the simulated NVML answers from. load_scenario picks
// the text, built-in or from the file SIMNVML_SCENARIO names; parse_scenario cuts it into lines
// and tracks which GPU or MIG device they describe; apply_line stores one key's value, using the
// small parsers to check it. Global keys must come before the first gpu line, because after it
// each key goes to a device. The first bad line ends the load. operation_named returns positions
// in this table as op_ values, so its order must match theirs.
const char *const operation_names[operation_count] = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetPciInfo_v2",
    "nvmlDeviceGetFanSpeed",
    "nvmlDeviceGetClockInfo",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetEccMode",
    "nvmlDeviceGetTotalEccErrors",
    "nvmlDeviceClearEccErrorCounts",
    "nvmlDeviceGetTemperature",
    "nvmlDeviceGetPciInfo_v3",
    "nvmlDeviceGetTemperatureV",
    "nvmlDeviceGetUUID",
    "nvmlDeviceGetRemappedRows",
    "nvmlDeviceGetRetiredPagesPendingStatus",
    "nvmlDeviceGetFieldValues",
    "nvmlEventSetCreate",
    "nvmlEventSetFree",
    "nvmlDeviceRegisterEvents",
    "nvmlEventSetWait_v2",
    "nvmlDeviceGetComputeRunningProcesses_v3",
    "nvmlDeviceGetPowerUsage",
    "nvmlDeviceGetEnforcedPowerLimit",
    "nvmlDeviceGetPerformanceState",
    "nvmlDeviceGetCurrentClocksEventReasons",
    "nvmlDeviceGetCurrentClocksThrottleReasons",
    "nvmlDeviceGetMigMode",
    "nvmlDeviceGetSerial",
    "nvmlDeviceGetComputeRunningProcesses_v2",
    "nvmlDeviceGetComputeRunningProcesses",
    "nvmlDeviceGetMaxMigDeviceCount",
    "nvmlDeviceGetMigDeviceHandleByIndex",
    "nvmlDeviceGetGpuInstanceId",
    "nvmlDeviceGetComputeInstanceId",
    "nvmlDeviceGetAttributes_v2",
    "nvmlDeviceGetCurrPcieLinkGeneration",
    "nvmlDeviceGetCurrPcieLinkWidth",
    "nvmlDeviceGetMaxPcieLinkGeneration",
    "nvmlDeviceGetMaxPcieLinkWidth",
    "nvmlDeviceGetPcieReplayCounter",
    "nvmlDeviceGetNvLinkState",
    "nvmlDeviceGetGpuFabricInfoV",
    "nvmlDeviceGetGpuFabricInfo",
    "nvmlDeviceGetTotalEnergyConsumption",
    "nvmlDeviceGetPlatformInfo",
    "nvmlDeviceGetSamples",
    "nvmlGpmQueryDeviceSupport",
    "nvmlGpmSampleAlloc",
    "nvmlGpmSampleFree",
    "nvmlGpmSampleGet",
    "nvmlGpmMigSampleGet",
    "nvmlGpmMetricsGet",
    "nvmlSystemGetDriverVersion",
    "nvmlDeviceGetArchitecture",
    "nvmlDeviceGetNvLinkErrorCounter",
};

// Tells apply_line where an operation belongs: fail of a global one goes before the first gpu
// line, and hang of one takes - instead of a GPU index. An operation left out of this list counts
// as a device operation, so a new one whose call names no device has to be added here.
bool is_global_operation(int op)
{
    return op == op_init || op == op_shutdown || op == op_count || op == op_event_set_create ||
           op == op_event_set_free || op == op_event_set_wait || op == op_gpm_alloc ||
           op == op_gpm_free || op == op_gpm_metrics || op == op_driver_version;
}

namespace {

// Goes through the same parser as a scenario file, so the same rules hold. The keys of gpu 2
// itself must stand before its "mig 0" line, since what follows that line describes the MIG
// device. There is no devices line, so the count comes from the highest index: gpu 3 gives 4
// devices.
const char default_scenario[] =
    R"(# Four plausible GPUs: a workstation board with ECC on and a fan, busy
# with one process; an idle datacenter board that has no fan reading, a row
# remap waiting for a reset (health 1) and NVLinks that count a few replays; a
# Hopper board in MIG mode, registered with its NVSwitch fabric, with three MIG
# devices, two of them compute instances of one GPU instance, which share its
# memory; and a Grace-Blackwell board whose NVLink5 links count their errors in
# fields, with a C2C link to its CPU and a place in its rack. Ampere and later
# boards report remapped rows, not retired pages.
gpu 0
name NVIDIA RTX A6000
busid 0000:17:00.0
fanspeed 30
clock 1410
memory 51527024640 50465128448 1061896192
utilization 7 2
ecc 1 1
eccerrors 0 0
temperature 44
uuid GPU-2b7e1f0c-5a4d-4e36-9c1b-8f3a6d2e4c71
serial 1322021034567
remappedrows 0 0 0 0
recoveryaction 0
processes 1
powerdraw 98000
powerlimit 300000
pstate 0
clockevents 0
migmode 0
energy 8123456789
energyrate 98000
samples 1 166 600 6 8 7 9 5 7
samples 2 166 600 2 3 2 1
field 74 0 3
field 269 0 3
field 270 0 3
field 271 0 3
pcie 4 16 4 16
pciereplays 0
gpu 1
name NVIDIA A100-SXM4-40GB
busid 0000:3B:00.0
clock 1095
memory 42949672960 42314694656 634978304
utilization 0 0
ecc 1 1
eccerrors 0 0
temperature 33
uuid GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f60
serial 1654922012345
remappedrows 1 0 1 0
recoveryaction 0
processes 0
powerdraw 52000
powerlimit 400000
pstate 8
clockevents 1
migmode 0
energy 5213456789
energyrate 52000
samples 1 1000 120 0
samples 2 1000 120 0
field 74 0 3
field 269 0 3
field 270 0 3
field 271 0 3
pcie 4 16 4 16
pciereplays 0
nvlinks 12
architecture 7
nvlinkcounter 0 3 1
nvlinkcounter 1 0
nvlinkcounter 2 1
nvlinkcounter 3 0
gpu 2
name NVIDIA H100 80GB HBM3
busid 0000:9A:00.0
clock 1980
memory 85520809984 85520809984 0
utilization 0 0
ecc 1 1
eccerrors 0 0
temperature 38
uuid GPU-9d41c3e2-7b6a-4f58-8e1d-2c3b4a5f6e70
serial 1653123045678
remappedrows 0 0 0 0
recoveryaction 0
processes 2
powerdraw 310000
powerlimit 700000
pstate 0
clockevents 4
migmode 1
energy 9876543210
energyrate 310000
field 74 0 3
fieldrate 74 150000000
field 269 0 3
field 270 0 3
field 271 0 3
gpm 1
gpmmetric 1 62.5
gpmmetric 2 55.25
gpmmetric 3 31.7
gpmmetric 5 22.4
gpmmetric 10 40
pcie 5 16 5 16
pciereplays 0
nvlinks 18
fabric 3 0 32766 1
fabriccluster 0f1e2d3c4b5a69788796a5b4c3d2e1f0
fabricmask 170
migslots 7
mig 0
uuid MIG-5e3f2a1b-0c9d-5e8f-a7b6-c5d4e3f2a1b0
name NVIDIA H100 80GB HBM3 MIG 3g.40gb
gi 1
ci 0
attributes 60 3 3
memory 42949672960 40802189312 2147483648
processes 1
gpmmetric 1 81.5
gpmmetric 2 74.1
gpmmetric 3 42.8
gpmmetric 5 33.3
gpmmetric 10 55
mig 1
uuid MIG-6f4a3b2c-1d0e-5f9a-b8c7-d6e5f4a3b2c1
name NVIDIA H100 80GB HBM3 MIG 1c.3g.40gb
gi 2
ci 0
attributes 16 3 1
memory 42949672960 41875931136 1073741824
processes 1
gpmmetric 1 35.2
gpmmetric 2 30.6
gpmmetric 3 18.4
gpmmetric 5 9.5
gpmmetric 10 21.7
mig 2
uuid MIG-7a5b4c3d-2e1f-5a0b-c9d8-e7f6a5b4c3d2
name NVIDIA H100 80GB HBM3 MIG 1c.3g.40gb
gi 2
ci 1
attributes 16 3 1
memory 42949672960 41875931136 1073741824
processes 0
gpu 3
name NVIDIA GB200
busid 0000:01:00.0
clock 1965
memory 199715979264 198642237440 1073741824
utilization 12 4
ecc 1 1
eccerrors 0 0
temperature 41
uuid GPU-3c8e5d7a-1f2b-4a6c-9d0e-5b4a3c2d1e0f
serial 1321124056789
remappedrows 0 0 0 0
recoveryaction 0
processes 1
powerdraw 640000
powerlimit 1200000
pstate 0
clockevents 0
migmode 0
energy 7123456789
energyrate 640000
samples 1 166 600 12 14 10 16
samples 2 166 600 4 5
field 74 0 3
field 269 0 3
field 270 0 3
field 271 0 3
gpm 1
gpmmetric 1 18.5
gpmmetric 2 16.25
gpmmetric 3 9.7
gpmmetric 5 7.4
gpmmetric 10 12
pcie 5 16 5 16
pciereplays 0
nvlinks 18
architecture 10
nvlinkfield 213 2 3
nvlinkfield 214 0 3
nvlinkfield 219 5 3
fieldrate 219 1
nvlinkfield 221 1 3
field 170 1
field 171 1
field 231 0 3
field 232 0 3
fabric 3 0 32767 1
fabriccluster 1a2b3c4d5e6f70819203a4b5c6d7e8f9
fabricmask 170
platform 3 1 0 2 5
platformserial 1821324000123
)";

// Reads one unsigned decimal and leaves *rest on the blank or terminator after it, so that calls
// can be chained along a line. On failure *rest keeps its old value, which parse_samples relies on
// to see what stopped it.
bool parse_number(const char *text, unsigned long long *value, const char **rest)
{
    while (*text == ' ' || *text == '\t')
        text++;
    // strtoull would take a sign and turn -1 into a huge value, and would read empty text as 0.
    // Asking for a digit first refuses both, and leaves *value unwritten when the number is
    // missing.
    if (*text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success. Its overflow result,
    // 18446744073709551615, is also a valid input, so only a fresh errno tells the two apart.
    errno = 0;
    char *end;
    *value = strtoull(text, &end, 10);
    // A number has to end at a blank or at the end of the text: "12ms" and "1.5" are refused
    // rather than read as 12 and 1.
    if (errno != 0 || (*end != '\0' && *end != ' ' && *end != '\t'))
        return false;
    *rest = end;
    return true;
}

// Reads exactly n numbers, each at most max.
bool parse_numbers(const char *text, unsigned long long *values, int n, unsigned long long max)
{
    // text is both the input and the place for the rest, so each round starts where the last one
    // ended. A failure part of the way leaves the earlier entries of values filled.
    for (int i = 0; i < n; i++)
        if (!parse_number(text, &values[i], &text) || values[i] > max)
            return false;
    while (*text == ' ' || *text == '\t')
        text++;
    // Leftover text is a failure, which makes the count exact: "1 2 3" fails for n = 2. Callers
    // tell the forms with optional numbers apart by trying one count after another.
    return *text == '\0';
}

// One int, with an optional minus sign.
bool parse_signed(const char *text, int *value)
{
    while (*text == ' ' || *text == '\t')
        text++;
    // The sign is taken off here because parse_number refuses it.
    bool negative = *text == '-';
    unsigned long long magnitude;
    // The negative range reaches one further than the positive: 2147483648 passes only with a
    // minus sign. The negation is done in long long, where that magnitude does not overflow, and
    // then narrowed to int.
    if (!parse_numbers(text + (negative ? 1 : 0), &magnitude, 1, 0x80000000ull) ||
        (!negative && magnitude > 0x7FFFFFFFull))
        return false;
    *value = negative ? static_cast<int>(-static_cast<long long>(magnitude))
                      : static_cast<int>(magnitude);
    return true;
}

// Returns the operation's position in operation_names, or -1 for an unknown name. name points into
// a scenario line and is not terminated at length.
int operation_named(const char *name, size_t length)
{
    // The lengths are compared too, because some names begin with another one: by the first
    // characters alone, nvmlDeviceGetGpuFabricInfo would match nvmlDeviceGetGpuFabricInfoV, which
    // stands earlier in the table.
    for (int op = 0; op < operation_count; op++)
        if (strlen(operation_names[op]) == length &&
            strncmp(operation_names[op], name, length) == 0)
            return op;
    return -1;
}

// Fills pci from a bus id's text. Only the length can make it fail: text that does not look like
// an address is kept as it is, with the numbers that could not be read left at 0.
bool parse_busid(const char *text, nvmlPciInfo_t *pci)
{
    // The terminator needs a byte as well, so a text as long as the array is already too long for
    // the strcpy below.
    if (strlen(text) >= sizeof pci->busIdLegacy)
        return false;
    // Clears the members that are not set below, and gives domain, bus and device the 0 they keep
    // if sscanf stops early.
    memset(pci, 0, sizeof *pci);
    strcpy(pci->busIdLegacy, text);
    unsigned int function = 0;
    // The parts are hexadecimal: 0000:3B:00.0 gives domain 0, bus 59 and device 0. The function
    // digit is read into a local and not stored.
    sscanf(text, "%x:%x:%x.%x", &pci->domain, &pci->bus, &pci->device, &function);
    pci->pciDeviceId = 0x000010DE; // NVIDIA's vendor id in the low half
    return true;
}

// The text of a name or bus id, with \n, \t, \r, \\ and \xHH for the bytes a
// scenario line cannot hold otherwise. False for a bad escape.
bool unescape(const char *text, std::string *out)
{
    // The escapes also carry bytes that parse_scenario would take away: \x23 for a #, which
    // otherwise starts a comment, and \x20 for a blank at the end of a line. \x00 puts a real zero
    // byte into the string, so a caller that passes on c_str() sees the text end there.
    out->clear();
    for (; *text != '\0'; text++) {
        if (*text != '\\') {
            *out += *text;
            continue;
        }
        // After a backslash at the very end, text now stands on the terminator. No escape matches
        // it, so the function returns false before the loop could step past the end.
        text++;
        if (*text == 'n')
            *out += '\n';
        else if (*text == 't')
            *out += '\t';
        else if (*text == 'r')
            *out += '\r';
        else if (*text == '\\')
            *out += '\\';
        else if (*text == 'x' && isxdigit(static_cast<unsigned char>(text[1])) &&
                 isxdigit(static_cast<unsigned char>(text[2]))) {
            *out += static_cast<char>(strtoul(std::string(text + 1, 2).c_str(), nullptr, 16));
            // Moves from the x to the second digit; the loop's own step then passes it. \x41 adds
            // one byte, A.
            text += 2;
        } else
            return false;
    }
    return true;
}

// A field's answer, VALUE [TYPE [RESULT]]: the type 1 (unsigned int) and the
// result 0 unless given.
field_answer parse_field_answer(const char *value)
{
    const unsigned long long u64 = ~0ull;
    field_answer answer = {NVML_VALUE_TYPE_UNSIGNED_INT, {}, NVML_SUCCESS};
    // Must come before the value is stored, so that the bytes a narrow member does not cover hold
    // a pattern and not zeros. On a little-endian machine a uiVal of 3 read as ullVal then gives
    // 0xA5A5A5A500000003, where zeros would have hidden the mistake.
    memset(&answer.value, 0xA5, sizeof answer.value);
    // These defaults survive the failed tries below, because a missing number fails before its
    // entry is written.
    unsigned long long parts[3] = {0, NVML_VALUE_TYPE_UNSIGNED_INT, 0};
    // Tries the longest form first. For "0 3" the count of 3 fails and 2 fits: value 0, type 3,
    // result 0. Callers have already checked that one of the three forms fits, so there is no
    // failure to report here.
    for (int count = 3; count >= 1; count--)
        if (parse_numbers(value, parts, count, u64))
            break;
    // The type is not checked against the known ones. An unknown number is kept as the answer's
    // type, and its value goes into ullVal by the last branch below.
    answer.type = static_cast<nvmlValueType_t>(parts[1]);
    answer.result = static_cast<nvmlReturn_t>(parts[2]);
    // A value too wide for its type keeps its low bits: 4294967297 with type 1 is stored as 1.
    if (answer.type == NVML_VALUE_TYPE_DOUBLE)
        answer.value.dVal = static_cast<double>(parts[0]);
    else if (answer.type == NVML_VALUE_TYPE_UNSIGNED_INT)
        answer.value.uiVal = static_cast<unsigned int>(parts[0]);
    else if (answer.type == NVML_VALUE_TYPE_UNSIGNED_LONG)
        answer.value.ulVal = parts[0];
    else if (answer.type == NVML_VALUE_TYPE_SIGNED_LONG_LONG)
        answer.value.sllVal = static_cast<long long>(parts[0]);
    // The narrow types fill only their own bytes: the rest of the union is
    // left as garbage, for a caller that reads the wrong member.
    else if (answer.type == NVML_VALUE_TYPE_SIGNED_INT) // 4294967295 gives -1
        answer.value.siVal = static_cast<int>(static_cast<unsigned int>(parts[0]));
    else if (answer.type == NVML_VALUE_TYPE_UNSIGNED_SHORT)
        answer.value.usVal = static_cast<unsigned short>(parts[0]);
    else
        answer.value.ullVal = parts[0];
    return answer;
}

// "fabric STATE STATUS CLIQUE [SUMMARY]", the status signed.
bool parse_fabric(const char *value, sim_device *device)
{
    // summary stays 0 in the form that leaves it out. "3 0 32766 1" gives state 3, status 0,
    // clique 32766 and summary 1.
    unsigned long long state, clique, summary = 0;
    const char *rest;
    if (!parse_number(value, &state, &rest) || state > 255)
        return false;
    while (*rest == ' ' || *rest == '\t')
        rest++;
    // The status may be negative, and parse_signed wants its text to end after the number, so the
    // word is cut out first. With no blank after it the clique is missing, and the line is
    // refused.
    const char *status_end = strpbrk(rest, " \t");
    if (status_end == nullptr)
        return false;
    int status;
    if (!parse_signed(std::string(rest, static_cast<size_t>(status_end - rest)).c_str(), &status))
        return false;
    unsigned long long tail[2];
    // One number left is the clique alone. With two, this first try fails on the leftover text,
    // and the second takes clique and summary, the latter limited to the byte it is stored in.
    if (parse_numbers(status_end, tail, 1, 0xFFFFFFFF)) {
        clique = tail[0];
    } else if (parse_numbers(status_end, tail, 2, 0xFFFFFFFF) && tail[1] <= 255) {
        clique = tail[0];
        summary = tail[1];
    } else {
        return false;
    }
    // Stored only once each part has passed, so a refused line leaves the device's fabric as it
    // was.
    device->fabric =
        sim_fabric{static_cast<unsigned char>(state), status, static_cast<unsigned int>(clique),
                   static_cast<unsigned char>(summary)};
    return true;
}

// "samples TYPE PERIOD RING VALUE...": TYPE 1 or 2, PERIOD and RING above 0.
bool parse_samples(const char *value, sim_device *device)
{
    unsigned long long type, period, ring;
    const char *rest = value;
    // Each parse_number continues from where the one before it stopped, so the order of these
    // tests is the order of the words on the line.
    if (!parse_number(rest, &type, &rest) || (type != 1 && type != 2) ||
        !parse_number(rest, &period, &rest) || period == 0 || period > 0xFFFFFFFF ||
        !parse_number(rest, &ring, &rest) || ring == 0 || ring > 0xFFFFFFFF)
        return false;
    sample_stream stream = {static_cast<unsigned int>(period), static_cast<unsigned int>(ring), {}};
    unsigned long long sample;
    // Stops at the first thing that is not a number, be it the end of the line or a stray word.
    // rest stays in front of it, so the test after the loop can tell the two apart.
    while (parse_number(rest, &sample, &rest)) {
        if (sample > 0xFFFFFFFF)
            return false;
        stream.values.push_back(static_cast<unsigned int>(sample));
    }
    while (*rest == ' ' || *rest == '\t')
        rest++;
    if (*rest != '\0' || stream.values.empty())
        return false;
    // A second line of the same type replaces the first one's stream and does not add to it.
    // "samples 1 166 600 6 8 7 9 5 7" stores under type 1 a period of 166 ms, a ring of 600 and
    // six values.
    device->samples[type] = stream;
    return true;
}

// "gpmmetric ID VALUE [RESULT]", the value a decimal fraction, maybe negative,
// or nan or inf.
bool parse_metric(const char *value, sim_device *device)
{
    unsigned long long id, result = 0;
    const char *rest;
    if (!parse_number(value, &id, &rest) || id > 0xFFFFFFFF)
        return false;
    char *end;
    // Cleared so that the test below sees only strtod's own range error: 1e999 is refused, while a
    // written inf sets no error and passes.
    errno = 0;
    double metric = strtod(rest, &end);
    if (end == rest || errno != 0 || (*end != '\0' && *end != ' ' && *end != '\t'))
        return false;
    // This fails both when no result follows and when something wrong does. Only blanks up to the
    // end mean that it was left out, and result then still holds its 0.
    if (!parse_numbers(end, &result, 1, 0x7FFFFFFF)) {
        while (*end == ' ' || *end == '\t')
            end++;
        if (*end != '\0')
            return false;
    }
    // The metric id is the key, so a later line for the same id replaces the answer.
    device->gpm_metrics[static_cast<unsigned int>(id)] =
        metric_answer{metric, static_cast<nvmlReturn_t>(result)};
    return true;
}

// "fabriccluster HEX": the cluster UUID's 16 bytes as 32 hex digits.
bool parse_cluster(const char *value, sim_device *device)
{
    // The digits stand without dashes, unlike the usual way to write a UUID. On false, apply_line
    // runs on to its last branch and reports a bad value.
    if (strlen(value) != 32)
        return false;
    for (int i = 0; i < 16; i++) {
        if (!isxdigit(static_cast<unsigned char>(value[2 * i])) ||
            !isxdigit(static_cast<unsigned char>(value[2 * i + 1])))
            return false;
        // Digit pairs go in text order, the first pair to byte 0: 0f1e... gives 15, then 30.
        device->fabric_cluster[i] =
            static_cast<unsigned char>(strtoul(std::string(value + 2 * i, 2).c_str(), nullptr, 16));
    }
    return true;
}

// Applies one "key value" line to the device (or, with no device, the global
// section). Returns a reason on error, nullptr on success.
const char *apply_line(scenario &s, sim_device *device, const char *key, size_t key_length,
                       const char *value)
{
    // key points into the whole line and is not terminated at key_length, so both length and
    // characters count. Without the length, clock would also match clockevents.
    auto is = [&](const char *k) {
        return strlen(k) == key_length && strncmp(k, key, key_length) == 0;
    };
    // Five is the most that one key needs (platform). A new key with more numbers needs a larger
    // array, since parse_numbers writes as many as it is asked for.
    unsigned long long n[5];
    const unsigned long long u32 = 0xFFFFFFFFull, u64 = ~0ull;
    // Handled ahead of the split between global and device keys because it is valid in both
    // places; the operation decides which one.
    if (is("fail")) {
        const char *space = strpbrk(value, " \t");
        int op = space ? operation_named(value, static_cast<size_t>(space - value)) : -1;
        if (op < 0)
            return "fail takes an operation name and a result code";
        // An ECC total may fail for one error type only: "... 999 corrected".
        int only_type = -1;
        // Starts at the blank after the operation's name, so the words below can be matched with
        // their leading blank. That blank also keeps " corrected" from matching the end of
        // "uncorrected".
        std::string rest(space);
        for (int type = 0; type < 2; type++) {
            const char *word = type == 0 ? " corrected" : " uncorrected";
            if (op == op_total_ecc_errors && rest.size() > strlen(word) &&
                rest.compare(rest.size() - strlen(word), std::string::npos, word) == 0) {
                only_type = type;
                // Leaves only the code for parse_numbers, which would refuse the word: " 999
                // corrected" becomes " 999".
                rest.erase(rest.size() - strlen(word));
            }
        }
        // 0 is NVML_SUCCESS, which would not be a failure.
        if (!parse_numbers(rest.c_str(), n, 1, 0x7FFFFFFF) || n[0] == 0)
            return "fail takes a non-zero result code";
        // Before the first gpu line there is no device to store this in. The line then goes on to
        // the placement test below, which refuses it because the operation belongs to a device.
        if (only_type >= 0 && device != nullptr) {
            device->forced_total_by_type[only_type] = static_cast<int>(n[0]);
            return nullptr;
        }
        // Both sides are truth values: a global operation with a device at hand and a device
        // operation without one are refused alike. After this test the choice of map below fits
        // the operation.
        if (is_global_operation(op) != (device == nullptr))
            return "fail of an operation that names no device goes before the first gpu "
                   "line, fail of a device operation after it";
        (device ? device->forced : s.forced)[op] = static_cast<int>(n[0]);
        return nullptr;
    }
    // Each path in this block returns, so the code after it can use device without a test.
    if (device == nullptr) {
        // 0 is allowed here, which gives a machine without GPUs. The number given also wins over
        // the one parse_scenario would work out from the gpu lines.
        if (is("devices") && parse_numbers(value, n, 1, max_devices)) {
            s.count = static_cast<unsigned int>(n[0]);
            return nullptr;
        }
        if (is("strayxid") && parse_numbers(value, n, 1, u64)) {
            // Each strayxid line adds an event, where most keys here set a value that a later line
            // replaces.
            s.stray_events.push_back({nvmlEventTypeXidCriticalError, n[0]});
            return nullptr;
        }
        if (is("endless") && strcmp(value, "events") == 0) {
            s.endless_events = true;
            return nullptr;
        }
        if (is("endless") && strcmp(value, "blank events") == 0) {
            s.endless_blank_events = true;
            return nullptr;
        }
        if (is("blank") && strcmp(value, "eventset") == 0) {
            s.blank_event_set = true;
            return nullptr;
        }
        if (is("gpmsamples") && parse_numbers(value, n, 1, 4096)) {
            s.gpm_samples = static_cast<unsigned int>(n[0]);
            return nullptr;
        }
        if (is("blank") && strcmp(value, "gpmmetrics") == 0) {
            s.blank_gpm_metrics = true;
            return nullptr;
        }
        // At most ten seconds, in microseconds.
        if (is("latency") && parse_numbers(value, n, 1, 10000000)) {
            s.latency_us = n[0];
            return nullptr;
        }
        if (is("hang")) {
            const char *space = strpbrk(value, " \t");
            int op = space ? operation_named(value, static_cast<size_t>(space - value)) : -1;
            if (op < 0)
                return "hang takes an operation name, a GPU (- for none) and maybe a time in ms";
            const char *rest = space;
            while (*rest == ' ' || *rest == '\t')
                rest++;
            // Stays -1 when the line has - in place of an index, which is how an operation without
            // a device is recorded.
            int gpu = -1;
            if (*rest == '-') {
                rest++;
            } else {
                char *end = nullptr;
                unsigned long index = strtoul(rest, &end, 10);
                if (end == rest || index >= max_devices)
                    return "hang takes a GPU index below 256, or -";
                gpu = static_cast<int>(index);
                rest = end;
            }
            // Keeps the pair consistent: nvmlInit_v2 must have -, and nvmlDeviceGetName must have
            // an index. An entry in hangs therefore has gpu -1 exactly when its operation is
            // global.
            if (is_global_operation(op) != (gpu < 0))
                return "hang of an operation that names no device takes -, of a device "
                       "operation its GPU";
            // Stays 0 when the line gives no time. A time written as 0 is stored the same way.
            unsigned long long ms = 0;
            while (*rest == ' ' || *rest == '\t')
                rest++;
            if (*rest != '\0' && !parse_numbers(rest, n, 1, 3600000))
                return "hang's time is a number of ms, at most an hour";
            if (*rest != '\0')
                ms = n[0];
            s.hangs.push_back(sim_hang{op, gpu, ms});
            return nullptr;
        }
        if (is("driver")) {
            std::string version;
            if (!unescape(value, &version))
                return "bad escape in driver";
            s.driver_version = version;
            return nullptr;
        }
        // A known key with a bad value ends here too, because its test above failed: "devices x"
        // gets this message.
        return "expected devices, fail, strayxid, endless events, endless blank events, blank "
               "eventset, blank gpmmetrics, gpmsamples, latency, hang, driver or gpu";
    }
    std::string text;
    int signed_value = 0;
    // From here on a branch is taken only if both key and value fit; otherwise the line falls
    // through to the next ones. That lets xid stand in two branches with different counts, and
    // brings a bad value to the final else.
    if (is("name")) {
        if (!unescape(value, &text))
            return "bad escape in name";
        device->name = text;
    } else if (is("busid")) {
        nvmlPciInfo_t pci;
        if (!unescape(value, &text))
            return "bad escape in busid";
        if (!parse_busid(text.c_str(), &pci))
            return "busid has at most 15 characters";
        device->pci = pci;
    } else if (is("fanspeed") && parse_numbers(value, n, 1, u32)) {
        device->fan_speed = static_cast<unsigned int>(n[0]);
    } else if (is("clock") && parse_numbers(value, n, 1, u32)) {
        device->clock = static_cast<unsigned int>(n[0]);
    } else if (is("temperature") && parse_numbers(value, n, 1, u32)) {
        device->temperature = static_cast<unsigned int>(n[0]);
    } else if (is("temperaturev") && parse_signed(value, &signed_value)) {
        // Unlike temperature, this one may be below zero, so it goes through parse_signed.
        device->temperature_v = signed_value;
    } else if (is("blank") && strcmp(value, "busidlegacy") == 0) {
        device->blank_busid_legacy = true;
    } else if (is("uuid")) {
        if (!unescape(value, &text))
            return "bad escape in uuid";
        device->uuid = text;
    } else if (is("serial")) {
        if (!unescape(value, &text))
            return "bad escape in serial";
        device->serial = text;
    } else if (is("remappedrows") && parse_numbers(value, n, 4, u32)) {
        device->remapped =
            remapped_rows{static_cast<unsigned int>(n[0]), static_cast<unsigned int>(n[1]),
                          static_cast<unsigned int>(n[2]), static_cast<unsigned int>(n[3])};
    } else if (is("retiredpagespending") && parse_numbers(value, n, 1, u32)) {
        device->retired_pages_pending = static_cast<nvmlEnableState_t>(n[0]);
    } else if (is("recoveryaction") &&
               (parse_numbers(value, n, 1, u64) || parse_numbers(value, n, 2, u64) ||
                parse_numbers(value, n, 3, u64))) {
        device->recovery_action = parse_field_answer(value);
    } else if (is("nvlinks") &&
               (parse_numbers(value, n, 1, u64) || parse_numbers(value, n, 2, u64) ||
                parse_numbers(value, n, 3, u64))) {
        device->nvlink_count = parse_field_answer(value);
    } else if (is("nvlinkdown") && parse_numbers(value, n, 1, 255)) {
        // Shares its table with nvlinkfail. Result codes there are above 0, so -1 cannot be taken
        // for one, and of several lines for the same link the last counts.
        device->nvlink_answers[n[0]] = -1;
    } else if (is("nvlinkfail") && parse_numbers(value, n, 2, 0x7FFFFFFF) && n[0] < 256 &&
               n[1] != 0) {
        device->nvlink_answers[n[0]] = static_cast<int>(n[1]);
    } else if (is("architecture") && parse_numbers(value, n, 1, u32)) {
        device->architecture = static_cast<unsigned int>(n[0]);
    } else if (is("nvlinkcounter") &&
               (parse_numbers(value, n, 2, u64) || parse_numbers(value, n, 3, u64)) && n[0] < 4) {
        device->link_counters[n[0]] = n[1];
        // The third number is optional and the rate is 0 without it. "nvlinkcounter 0 3 1" gives
        // counter 0 the value 3 and the rate 1; "nvlinkcounter 1 0" gives counter 1 the value 0
        // and no rate.
        device->link_counter_rates[n[0]] = parse_numbers(value, n, 3, u64) ? n[2] : 0;
    } else if (is("nvlinkcounterfail") && parse_numbers(value, n, 3, 0x7FFFFFFF) && n[0] < 256 &&
               n[1] < 4 && n[2] != 0) {
        device->link_counter_results[{static_cast<unsigned int>(n[0]),
                                      static_cast<unsigned int>(n[1])}] = static_cast<int>(n[2]);
    } else if (is("nvlinkfield") || is("linkfield")) {
        // "nvlinkfield ID VALUE [TYPE [RESULT]]", every link's; "linkfield ID
        // LINK VALUE [TYPE [RESULT]]", one link's.
        const bool one = is("linkfield");
        // The leading numbers are taken off one by one, so that what remains has the form
        // parse_field_answer reads. "linkfield 213 4 7 3" gives id 213 and link 4, and leaves "7
        // 3": value 7 of type 3.
        const char *rest = value;
        unsigned long long id = 0, link = 0;
        char *end = nullptr;
        id = strtoull(rest, &end, 10);
        if (end == rest || id > u32)
            return "nvlinkfield takes an id and a value; linkfield an id, a link and a value";
        rest = end;
        if (one) {
            link = strtoull(rest, &end, 10);
            if (end == rest || link > 255)
                return "linkfield takes an id, a link below 256 and a value";
            rest = end;
        }
        while (*rest == ' ' || *rest == '\t')
            rest++;
        if (!parse_numbers(rest, n, 1, u64) && !parse_numbers(rest, n, 2, u64) &&
            !parse_numbers(rest, n, 3, u64))
            return "nvlinkfield takes a value, then its type and result";
        // The count has just been checked, as parse_field_answer requires. The two keys fill
        // separate maps, so a linkfield line does not overwrite the answer nvlinkfield gave for
        // every link, whichever comes first.
        const field_answer answer = parse_field_answer(rest);
        if (one)
            device
                ->link_field_of[{static_cast<unsigned int>(id), static_cast<unsigned int>(link)}] =
                answer;
        else
            device->link_fields[static_cast<unsigned int>(id)] = answer;
    } else if (is("pcie") && parse_numbers(value, n, 4, u32)) {
        for (int k = 0; k < 4; k++)
            device->pcie[k] = static_cast<unsigned int>(n[k]);
    } else if (is("pciereplays") && parse_numbers(value, n, 1, u32)) {
        // Takes the slot after the four that the pcie key fills, so the two keys can come in
        // either order.
        device->pcie[4] = static_cast<unsigned int>(n[0]);
    } else if (is("fabric") && parse_fabric(value, device)) {
    } else if (is("fabriccluster") && parse_cluster(value, device)) {
    } else if (is("platform") && parse_numbers(value, n, 5, 255)) {
        // The limit of 255 in the test above lets each number fit its unsigned char.
        device->platform = std::vector<unsigned char>(n, n + 5);
    } else if (is("platformserial")) {
        // The text's bytes (escapes as for name), at most 16, the rest 0.
        if (!unescape(value, &text) || text.size() > sizeof device->platform_serial)
            return "platformserial takes at most 16 bytes";
        // Cleared first, so that a shorter serial leaves no tail of an earlier one. The copy goes
        // by size, which keeps zero bytes written as \x00; a serial of 16 bytes has no terminator.
        memset(device->platform_serial, 0, sizeof device->platform_serial);
        memcpy(device->platform_serial, text.data(), text.size());
    } else if (is("platformversion") && parse_numbers(value, n, 1, 2) && n[0] >= 1) {
        device->platform_version = static_cast<unsigned int>(n[0]);
    } else if (is("fabricmask") && parse_numbers(value, n, 1, u32)) {
        device->fabric_mask = static_cast<unsigned int>(n[0]);
    } else if (is("fabricversion") && parse_numbers(value, n, 1, 3) && n[0] >= 1) {
        device->fabric_version = static_cast<unsigned int>(n[0]);
    } else if (is("energy") && parse_numbers(value, n, 1, u64)) {
        device->energy = n[0];
    } else if (is("energyrate") && parse_numbers(value, n, 1, u32)) {
        device->energy_rate = n[0];
    } else if (is("samplevaluetype") && parse_numbers(value, n, 1, u32)) {
        device->sample_value_type = static_cast<unsigned int>(n[0]);
    } else if (is("inclusive") && strcmp(value, "samples") == 0) {
        device->samples_inclusive = true;
    } else if (is("blank") &&
               (strcmp(value, "samples 1") == 0 || strcmp(value, "samples 2") == 0)) {
        // Character 8 of "samples 1" is the digit, and the comparison above has already limited it
        // to 1 or 2.
        device->blank_samples[value[8] - '0'] = true;
    } else if (is("samples")) {
        if (!parse_samples(value, device))
            return "samples takes a type (1 or 2), a period in ms, a ring size and values";
    } else if (is("field")) {
        // "field ID VALUE [TYPE [RESULT]]"
        const char *rest = nullptr;
        // The id goes to n[0] and the tries for the rest to n + 1, so they cannot overwrite it.
        if (!parse_number(value, &n[0], &rest) || n[0] > u32 ||
            !(parse_numbers(rest, n + 1, 1, u64) || parse_numbers(rest, n + 1, 2, u64) ||
              parse_numbers(rest, n + 1, 3, u64)))
            return "field takes an id, a value and optionally its type and result";
        device->fields[static_cast<unsigned int>(n[0])] = parse_field_answer(rest);
    } else if (is("fieldrate") && parse_numbers(value, n, 2, u32) && n[1] <= 1000000000) {
        device->field_rates[static_cast<unsigned int>(n[0])] = n[1];
    } else if (is("gpm") && parse_numbers(value, n, 1, u32)) {
        device->gpm_supported = static_cast<unsigned int>(n[0]);
    } else if (is("gpmmetric")) {
        if (!parse_metric(value, device))
            return "gpmmetric takes a metric id, a value and optionally its result";

    } else if (is("xid") && parse_numbers(value, n, 1, u64)) {
        device->events.push_back({nvmlEventTypeXidCriticalError, n[0]});
    } else if (is("xid") && parse_numbers(value, n, 3, u64) && n[1] <= u32 && n[2] <= u32) {
        // The form with two more numbers. The one-number form above leaves these members at their
        // defaults, and an xid line with two numbers fits neither and is refused.
        device->events.push_back({nvmlEventTypeXidCriticalError, n[0],
                                  static_cast<unsigned int>(n[1]),
                                  static_cast<unsigned int>(n[2])});
    } else if (is("event") && parse_numbers(value, n, 2, u64)) {
        device->events.push_back({n[0], n[1]});
    } else if (is("processes") && parse_numbers(value, n, 1, u32)) {
        device->processes = static_cast<unsigned int>(n[0]);
    } else if (is("powerdraw") && parse_numbers(value, n, 1, u32)) {
        device->power_draw = static_cast<unsigned int>(n[0]);
    } else if (is("powerlimit") && parse_numbers(value, n, 1, u32)) {
        device->power_limit = static_cast<unsigned int>(n[0]);
    } else if (is("pstate") && parse_numbers(value, n, 1, u32)) {
        device->pstate = static_cast<nvmlPstates_t>(n[0]);
    } else if (is("clockevents") && parse_numbers(value, n, 1, u64)) {
        device->clock_events = n[0];
    } else if (is("migmode") &&
               (parse_numbers(value, n, 1, u32) || parse_numbers(value, n, 2, u32))) {
        device->mig_current = static_cast<unsigned int>(n[0]);
        // Without a second number the pending mode equals the current one: "migmode 1" means 1 now
        // and 1 pending, while "migmode 0 1" is a change that has not taken effect yet.
        device->mig_pending = parse_numbers(value, n, 2, u32) ? static_cast<unsigned int>(n[1])
                                                              : *device->mig_current;
    } else if (is("memory") && parse_numbers(value, n, 3, u64)) {
        device->memory = nvmlMemory_t{n[0], n[1], n[2]};
    } else if (is("utilization") && parse_numbers(value, n, 2, u32)) {
        device->utilization =
            nvmlUtilization_t{static_cast<unsigned int>(n[0]), static_cast<unsigned int>(n[1])};
    } else if (is("ecc") && (parse_numbers(value, n, 1, 1) || parse_numbers(value, n, 2, 1))) {
        device->ecc_current = static_cast<nvmlEnableState_t>(n[0]);
        // Works as for migmode, with both numbers limited to 0 or 1.
        device->ecc_pending = parse_numbers(value, n, 2, 1) ? static_cast<nvmlEnableState_t>(n[1])
                                                            : *device->ecc_current;
    } else if (is("lost_from_call") && parse_numbers(value, n, 1, u64) && n[0] > 0) {
        device->lost_from_call = n[0];
    } else if (is("unterminated") && strcmp(value, "name") == 0) {
        device->unterminated_name = true;
    } else if (is("unterminated") && strcmp(value, "busid") == 0) {
        device->unterminated_busid = true;
    } else if (is("migslots") && parse_numbers(value, n, 1, u32)) {
        device->mig_slots = static_cast<unsigned int>(n[0]);
    } else if (is("gi") && parse_numbers(value, n, 1, u32)) {
        device->gi = static_cast<unsigned int>(n[0]);
    } else if (is("ci") && parse_numbers(value, n, 1, u32)) {
        device->ci = static_cast<unsigned int>(n[0]);
    } else if (is("attributes") &&
               (parse_numbers(value, n, 2, u32) || parse_numbers(value, n, 3, u32))) {
        // A compute instance may use fewer slices than its GPU instance has.
        nvmlDeviceAttributes_t attributes = {};
        attributes.multiprocessorCount = static_cast<unsigned int>(n[0]);
        attributes.gpuInstanceSliceCount = static_cast<unsigned int>(n[1]);
        // "attributes 16 3 1" gives 16 multiprocessors, 3 GPU instance slices and 1 compute slice;
        // "attributes 16 3" gives 3 of both slices.
        attributes.computeInstanceSliceCount = parse_numbers(value, n, 3, u32)
                                                   ? static_cast<unsigned int>(n[2])
                                                   : attributes.gpuInstanceSliceCount;
        // The same for each attributes line; it does not follow the device's memory key.
        attributes.memorySizeMB = 9728;
        device->attributes = attributes;
    } else if (is("eccerrors") && parse_numbers(value, n, 2, u64)) {
        device->ecc_errors[0] = n[0];
        device->ecc_errors[1] = n[1];
    } else {
        return "unknown key or bad value";
    }
    return nullptr;
}

// Parses a whole scenario into s. Returns false (after a message on standard
// error) when a line is wrong.
bool parse_scenario(const char *text, const char *origin, scenario &s)
{
    // Many keys only add to s, such as xid and hang, so whatever an earlier load left must go
    // first. After a failure s holds what the lines before the bad one set.
    s = scenario{};
    sim_device *device = nullptr; // what the lines describe: a GPU, or a MIG device
    // Kept apart from device, so that a second mig line opens a slot of the same GPU and not of
    // the MIG device before it.
    sim_device *gpu = nullptr;
    unsigned int highest_gpu_plus_one = 0;
    bool count_given = false;
    int line_number = 0;
    while (*text != '\0') {
        line_number++;
        const char *end = strchr(text, '\n');
        std::string line(text, end ? static_cast<size_t>(end - text) : strlen(text));
        // A last line without a newline moves text to the terminator, which ends the loop.
        text = end ? end + 1 : text + line.size();
        // A # cuts the line wherever it stands, inside a name too.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        // Drops the carriage return of files with CRLF line ends, which would otherwise become
        // part of a name or spoil a number.
        while (!line.empty() && strchr(" \t\r", line.back()) != nullptr)
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        const char *key = line.c_str() + start;
        size_t key_length = strcspn(key, " \t");
        const char *value = key + key_length;
        // Stops at the terminator when the key stands alone, so value is then empty and not null.
        // A lone "name" therefore sets an empty name.
        value += strspn(value, " \t");
        const char *error = nullptr;
        unsigned long long n;
        if (key_length == 3 && strncmp(key, "mig", 3) == 0) {
            // "mig S": the lines that follow describe the MIG device in slot S
            // of the GPU at hand, until the next gpu or mig line.
            if (gpu == nullptr || !parse_numbers(value, &n, 1, 63)) {
                error = "mig takes a slot below 64, after a gpu line";
            } else {
                // Slots may come in any order and with gaps: "mig 2" as the first makes three
                // entries, and 0 and 1 are not marked present until lines of their own. device is
                // set again right after the resize, so no pointer to an earlier slot is used
                // across it.
                if (gpu->migs.size() <= n)
                    gpu->migs.resize(n + 1);
                device = &gpu->migs[n];
                device->present = true;
            }
        } else if (key_length == 3 && strncmp(key, "gpu", 3) == 0) {
            // A repeated index goes back to the same device, and its lines add to or replace what
            // is there; nothing is reset.
            if (parse_numbers(value, &n, 1, max_devices - 1)) {
                device = &s.devices[n];
                gpu = device;
                if (n + 1 > highest_gpu_plus_one)
                    highest_gpu_plus_one = static_cast<unsigned int>(n + 1);
            } else {
                error = "gpu takes an index below 256";
            }
        } else {
            // Only a devices line before the first gpu line gets through. After it the key is
            // unknown to apply_line, and the error ends the parse, so the flag set here has no
            // effect.
            if (key_length == 7 && strncmp(key, "devices", 7) == 0)
                count_given = true;
            error = apply_line(s, device, key, key_length, value);
        }
        if (error != nullptr) {
            fprintf(stderr, "simnvml: %s:%d: %s\n", origin, line_number, error);
            return false;
        }
    }
    // A flag and not a test for 0, since "devices 0" is a valid count. Without the line, "gpu 3"
    // alone gives 4 devices, of which 0 to 2 hold their defaults.
    if (!count_given)
        s.count = highest_gpu_plus_one;
    return true;
}

} // namespace

// Fills into and returns true, or returns false after a message on standard error. The environment
// is read at each call, so a program can change scenario between calls.
bool load_scenario(scenario &into)
{
    // Says only that the built-in text was the last one parsed, not into which object. Callers
    // must therefore pass the same scenario each time, or a new one would come back unfilled.
    static bool default_loaded;
    const char *path = getenv("SIMNVML_SCENARIO");
    // An empty variable counts as unset.
    if (path == nullptr || *path == '\0') {
        if (!default_loaded) // it never changes: parse it once
            default_loaded = parse_scenario(default_scenario, "built-in scenario", into);
        return default_loaded;
    }
    // The file is about to replace what into holds, so a later call without the variable has to
    // parse the built-in text again.
    default_loaded = false;
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        fprintf(stderr, "simnvml: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    // Read in chunks until fread gives nothing, so the size need not be known and a pipe works as
    // well. An empty file is a valid scenario with 0 devices.
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    // The parser takes a C string, so a zero byte in the file ends the scenario there. path is
    // passed on to stand in front of the line number in error messages.
    return parse_scenario(text.c_str(), path, into);
}

} // namespace simnvml

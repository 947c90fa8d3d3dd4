// request_fuzzer: libFuzzer over the request loop (reading, the quit test, the
// framing), the report body and the hourly ECC account, against fuzznvml,
// whose answers come from the same input. The input's first two bytes give the
// length of the requests that follow them (modulo what is left), and in their
// top five bits the groups of readings that --health, --use, --mig, --links
// and --activity would ask for;
// the rest is the library's answers, and the clock's steps among them.
//
// Each input runs as a fresh agent would: a new account, a new cached hour and
// the clock at its start, so that an input gives the same output wherever it
// runs. With REQUEST_FUZZER_TWICE set, each input runs twice and the two
// outputs must be the same; with REQUEST_FUZZER_ECHO set, the agent's output
// is shown on standard error as well (to see what a seed does).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "activity_readings.h"
#include "ecc_hourly.h"
#include "fuzz_log.h"
#include "gpu_sensor.h"
#include "gpuapi.h"
#include "health_readings.h"
#include "nvlink_errors.h"
#include "xid_events.h"

namespace {

void (*set_answers)(const uint8_t *, size_t);
uint8_t (*next_byte)(void);
size_t (*answers_left)(void);
const fuzz_log_entry *(*xid_log)(size_t *);
bool twice;
bool echo;
FILE *real_stderr; // the fuzzer's own, for a determinism failure
FILE *output;      // the agent's reports

// ---- the clock -----------------------------------------------------------

// 2026-11-30 22:00:00 UTC: midnight is two hours of steps away.
constexpr time_t clock_start = 1796076000;
time_t clock_now;
bool in_input;          // bytes are drawn only while an input runs
pthread_t input_thread; // the thread that runs the inputs
bool localtime_refused; // the next localtime answers NULL
uid_t effective_user;   // 0, root, or another user, from the input

// Every time() of the agent is one step, drawn from the input: mostly the same
// second; or 10 minutes to 18 h 40 later; or 1 to 15 whole days later (the same
// hour of another day); or a second later, with local time that cannot be had.
void step_clock(void)
{
    uint8_t b = next_byte();
    if (b >= 128 && b < 240)
        clock_now += (b - 127) * 600;
    else if (b >= 240 && b < 255)
        clock_now += (b - 239) * 86400;
    else if (b == 255) { // a second later, so that the agent converts it
        clock_now += 1;
        localtime_refused = true;
    }
}

// The agent's CLOCK_MONOTONIC, in ns, a step per reading, drawn from the
// input: the same instant; under 1 ms; 50 ms; 999 or 1000 ms, the activity
// group's shortest interval's either side; or 1 s to 1 h later.
constexpr long long monotonic_start = 1000000000000LL;
long long monotonic_now;

void step_monotonic(void)
{
    constexpr long long ms = 1000000;
    uint8_t b = next_byte();
    if (b < 64)
        return;
    if (b < 96)
        monotonic_now += ms / 2;
    else if (b < 112)
        monotonic_now += 50 * ms;
    else if (b < 128)
        monotonic_now += 999 * ms;
    else if (b < 144)
        monotonic_now += 1000 * ms;
    else if (b < 224)
        monotonic_now += (b - 143) * 1000 * ms;
    else
        monotonic_now += (b - 223) * 3600000 * ms;
}

// ---- output that costs nothing, and its digest ----------------------------

uint64_t digest;
std::string reports; // the run's standard output, for the oracle

ssize_t sink_write(void *cookie, const char *data, size_t size)
{
    for (size_t i = 0; i < size; i++)
        digest = (digest ^ static_cast<uint8_t>(data[i])) * 1099511628211ULL; // FNV-1a
    if (cookie != nullptr)
        static_cast<std::string *>(cookie)->append(data, size);
    if (echo && write(2, data, size) < 0)
        abort();
    return static_cast<ssize_t>(size);
}

FILE *open_sink(std::string *kept)
{
    cookie_io_functions_t sink = {nullptr, sink_write, nullptr, nullptr};
    FILE *file = fopencookie(kept, "w", sink);
    if (file == nullptr || setvbuf(file, nullptr, _IOFBF, 64 * 1024) != 0)
        abort();
    return file;
}

// ---- the oracle: what a daemon parses ------------------------------------

// The keys a report may hold, from the agent's list: the groups that write
// them (0 the standard report, else the options' bits, each required) and what
// the value may be: a text (any printable bytes) or a number within the range
// of the type it is written from.
enum value_kind { text, u32, i32, u64, i64, u32_or_i32, percent };

struct key_rule {
    const char *key;
    value_kind kind;
    unsigned int group;
};

constexpr unsigned int standard = 0, health = 1, use = 2, mig = 4, links = 8, activity = 16,
                       deadline = 32; // never given: no stalled line is accepted

const key_rule keys[] = {
#define REPORT_KEY(key, kind, groups, unit) {#key, kind, groups},
#include "report_keys.def"
};

// The keys of a MIG device's lines, after "mig.SLOT.".
const key_rule mig_keys[] = {
#define MIG_KEY(key, kind, groups, unit) {#key, kind, groups},
#include "report_keys.def"
};

bool decimal(const std::string &text, size_t from, size_t to)
{
    if (from < to && text[from] == '-') // a signed reading
        from++;
    if (from == to)
        return false;
    for (size_t i = from; i < to; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A decimal within the range of its kind: a %u from a signed int, or one
// past the end of its range, is a value the reading never had.
bool in_range(const std::string &value, value_kind kind)
{
    if (kind == text)
        return true;
    if (!decimal(value, 0, value.size()) || value.size() > 20)
        return false;
    const bool negative = value[0] == '-';
    errno = 0;
    const unsigned long long magnitude = strtoull(value.c_str() + (negative ? 1 : 0), nullptr, 10);
    if (errno == ERANGE)
        return false;
    switch (kind) {
    case u32:
        return !negative && magnitude <= 0xFFFFFFFFULL;
    case percent:
        return !negative && magnitude <= 100;
    case i32:
        return magnitude <= (negative ? 0x80000000ULL : 0x7FFFFFFFULL);
    case u32_or_i32:
        return magnitude <= (negative ? 0x80000000ULL : 0xFFFFFFFFULL);
    case i64:
        return !negative || magnitude <= 0x8000000000000000ULL;
    default: // u64
        return !negative;
    }
}

// A MIG device's lines that the Xid oracle reads: its identity (-1 for an id
// not written), and its Xid lines' values ("" for none, as for the UUID).
struct mig_lines {
    std::string uuid;
    long long gi = -1, ci = -1;
    std::string xid, xidcount;
};

// What one GPU's lines of a report said, for the checks across lines.
struct gpu_lines {
    long long nvlinks = -1, nvlinksactive = -1, migdevices = -1;
    std::set<unsigned long> mig_slots;
    std::map<unsigned long, mig_lines> migs;
    std::string xid_value, xidcount;
    bool xid = false, mig_xid = false; // the GPU's own xid line, and an instance's
    // activityms, and the group's other lines: before it, and at all
    bool activityms = false, activity_before = false, activity = false;
};

// "fuzz-node:gpu.N.KEY:VALUE", N decimal, KEY one of ours and of a group asked
// for, VALUE with no control character and, for a number, within its range.
bool metric_line(const std::string &line, unsigned int groups,
                 std::map<unsigned long, gpu_lines> &gpus)
{
    static const char prefix[] = "fuzz-node:gpu.";
    if (line.compare(0, sizeof prefix - 1, prefix) != 0)
        return false;
    size_t dot = line.find('.', sizeof prefix - 1);
    if (dot == std::string::npos || !decimal(line, sizeof prefix - 1, dot) ||
        line[sizeof prefix - 1] == '-' || dot - (sizeof prefix - 1) > 10)
        return false;
    gpu_lines &gpu = gpus[std::stoul(line.substr(sizeof prefix - 1, dot - (sizeof prefix - 1)))];
    size_t colon = line.find(':', dot);
    if (colon == std::string::npos)
        return false;
    std::string key = line.substr(dot + 1, colon - dot - 1);
    const std::string value = line.substr(colon + 1);
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    auto allowed = [&](const key_rule &rule) {
        return (groups & rule.group) == rule.group && in_range(value, rule.kind);
    };
    // "mig.SLOT.KEY", SLOT decimal, below 64.
    if (key.compare(0, 4, "mig.") == 0) {
        size_t slot_end = key.find('.', 4);
        if (slot_end == std::string::npos || !decimal(key, 4, slot_end) || key[4] == '-' ||
            slot_end - 4 > 2 || std::stoul(key.substr(4, slot_end - 4)) >= 64)
            return false;
        const unsigned long slot = std::stoul(key.substr(4, slot_end - 4));
        gpu.mig_slots.insert(slot);
        key.erase(0, slot_end + 1);
        gpu.mig_xid = gpu.mig_xid || key == "xid";
        mig_lines &device = gpu.migs[slot];
        for (const key_rule &rule : mig_keys)
            if (key == rule.key) {
                if (!allowed(rule))
                    return false;
                if (key == "gi" || key == "ci")
                    (key == "gi" ? device.gi : device.ci) = std::stoll(value);
                if (key == "uuid" || key == "xid" || key == "xidcount")
                    (key == "uuid"  ? device.uuid
                     : key == "xid" ? device.xid
                                    : device.xidcount) = value;
                gpu.activity = gpu.activity || (rule.group & activity) != 0;
                gpu.activity_before =
                    gpu.activity_before || ((rule.group & activity) != 0 && !gpu.activityms);
                return allowed(rule);
            }
        return false;
    }
    for (const key_rule &rule : keys) {
        if (key != rule.key)
            continue;
        if (!allowed(rule))
            return false;
        long long *counted = key == "nvlinks"         ? &gpu.nvlinks
                             : key == "nvlinksactive" ? &gpu.nvlinksactive
                             : key == "migdevices"    ? &gpu.migdevices
                                                      : nullptr;
        if (counted != nullptr)
            *counted = std::stoll(value);
        gpu.xid = gpu.xid || key == "xid";
        if (key == "xid" || key == "xidcount")
            (key == "xid" ? gpu.xid_value : gpu.xidcount) = value;
        // The chassis serial's text form: printable, no blank, and at most 32
        // bytes, the hex of 16.
        if (key == "chassisserial") {
            if (value.size() > 32)
                return false;
            for (char c : value)
                if (c < 0x21 || c > 0x7e)
                    return false;
        }
        if (key == "activityms") {
            gpu.activityms = true;
        } else if ((rule.group & activity) != 0) {
            gpu.activity = true;
            gpu.activity_before = gpu.activity_before || !gpu.activityms;
        }
        return true;
    }
    return false;
}

// A report may not say more links active than it has, nor show more MIG
// devices than it counts, nor give an instance Xid lines where its GPU has
// none; a GPU's activityms comes first, and only before another line of its
// activity or of its MIG devices'.
bool consistent(const std::map<unsigned long, gpu_lines> &gpus)
{
    for (const auto &[index, gpu] : gpus) {
        if (gpu.nvlinksactive >= 0 && (gpu.nvlinks < 0 || gpu.nvlinksactive > gpu.nvlinks))
            return false;
        if (gpu.migdevices >= 0 && static_cast<long long>(gpu.mig_slots.size()) > gpu.migdevices)
            return false;
        if (gpu.mig_xid && !gpu.xid)
            return false;
        if (gpu.activityms != gpu.activity || gpu.activity_before)
            return false;
    }
    return true;
}

// ---- the oracle: the Xid counts, from what fuzznvml handed out --------------

// One GPU's Xids as the oracle counts them: the critical Xid events of its
// handle since it was registered, and its MIG instances', each kept by UUID
// in a table of max_xid_instances from the first report that lists it.
struct xid_instance_model {
    std::string uuid; // "": a free entry
    bool seen = false;
    unsigned long long last = 0, count = 0;
};

struct xid_gpu_model {
    bool registered = false;
    unsigned long long last = 0, count = 0;
    std::vector<xid_instance_model> instances{max_xid_instances};
};

constexpr unsigned int no_id = 0xFFFFFFFFU;

// An event goes to an instance with both its ids, with its gi and no ci, or,
// with no gi, the whole GPU's, to every instance.
bool hits(const fuzz_log_entry &event, long long gi, long long ci)
{
    if (event.gi == no_id)
        return true;
    return event.gi == gi && (event.ci == no_id || event.ci == ci);
}

// Each report's Xid lines against the log: a GPU's xid and xidcount where it
// writes them; an instance's, from its identity lines, exactly where its GPU
// writes its own, the agent runs as root and the instance has an entry.
bool xids_agree(const std::vector<std::map<unsigned long, gpu_lines>> &reports, bool root)
{
    size_t log_size = 0;
    const fuzz_log_entry *log = xid_log(&log_size);
    std::map<uintptr_t, xid_gpu_model> models; // by handle: index plus one
    size_t at = 0;
    while (at < log_size && log[at].kind != log_count_query)
        at++;
    for (const auto &gpus : reports) {
        if (at >= log_size) { // the library not started: no GPU in the report
            if (!gpus.empty())
                return false;
            continue;
        }
        const fuzz_log_entry &count = log[at];
        std::vector<fuzz_log_entry> taken; // this report's drain, by the registered GPUs
        for (at++; at < log_size && log[at].kind != log_count_query; at++) {
            const fuzz_log_entry &entry = log[at];
            if (entry.kind == log_registered)
                models[entry.handle].registered = true;
            if (entry.kind == log_set_freed)
                for (auto &[handle, model] : models)
                    model.registered = false;
            auto gpu = models.find(entry.handle);
            if (entry.kind != log_event || gpu == models.end() || !gpu->second.registered ||
                (entry.type & nvmlEventTypeXidCriticalError) == 0)
                continue;
            gpu->second.last = entry.data;
            gpu->second.count++;
            taken.push_back(entry);
        }
        // The GPUs this report visited: none where the count failed.
        const uintptr_t visited = count.type == NVML_SUCCESS ? count.data : 0;
        for (uintptr_t handle = 1; handle <= visited; handle++) {
            xid_gpu_model &model = models[handle];
            const auto lines = gpus.find(handle - 1);
            const gpu_lines *gpu = lines != gpus.end() ? &lines->second : nullptr;
            const bool written = gpu != nullptr && !gpu->xidcount.empty();
            if (written && (gpu->xidcount != std::to_string(model.count) ||
                            gpu->xid_value != std::to_string(model.last)))
                return false;
            for (xid_instance_model &instance : model.instances)
                instance.seen = false;
            if (!root || gpu == nullptr) {
                if (gpu != nullptr && gpu->mig_xid)
                    return false;
                for (xid_instance_model &instance : model.instances)
                    instance.uuid.clear();
                continue;
            }
            for (const auto &[slot, device] : gpu->migs) {
                xid_instance_model *entry = nullptr;
                if (!device.uuid.empty() && device.gi >= 0 && device.ci >= 0) {
                    for (xid_instance_model &instance : model.instances)
                        if (instance.uuid == device.uuid)
                            entry = &instance;
                    for (xid_instance_model &instance : model.instances)
                        if (entry == nullptr && instance.uuid.empty()) {
                            instance = xid_instance_model{device.uuid};
                            entry = &instance;
                        }
                }
                if (entry != nullptr) {
                    entry->seen = true;
                    for (const fuzz_log_entry &event : taken)
                        if (event.handle == handle && hits(event, device.gi, device.ci)) {
                            entry->last = event.data;
                            entry->count++;
                        }
                }
                const bool expected = written && entry != nullptr;
                if (device.xidcount.empty() == expected ||
                    (expected && (device.xidcount != std::to_string(entry->count) ||
                                  device.xid != std::to_string(entry->last))))
                    return false;
            }
            for (xid_instance_model &instance : model.instances)
                if (!instance.seen)
                    instance.uuid.clear();
        }
    }
    return true;
}

// The whole output: "begin", metric lines, "end", and again; nothing else;
// each report's GPU lines into *parsed.
bool framed_reports(const std::string &out, unsigned int groups,
                    std::vector<std::map<unsigned long, gpu_lines>> *parsed)
{
    size_t at = 0;
    while (at < out.size()) {
        if (out.compare(at, 6, "begin\n") != 0)
            return false;
        at += 6;
        std::map<unsigned long, gpu_lines> gpus;
        for (;;) {
            size_t line_end = out.find('\n', at);
            if (line_end == std::string::npos)
                return false;
            const std::string line = out.substr(at, line_end - at);
            at = line_end + 1;
            if (line == "end")
                break;
            if (!metric_line(line, groups, gpus))
                return false;
        }
        if (!consistent(gpus))
            return false;
        parsed->push_back(std::move(gpus));
    }
    return true;
}

// ---- the requests, a line at a time --------------------------------------

struct request_reader {
    const char *data;
    size_t left;
    bool served_past_end; // a request made once the answers ran out
};

// One line per read, so that the end of the answers is seen between requests:
// once they have run out, one more request meets the failing library, and then
// the input ends.
ssize_t read_line(void *cookie, char *buffer, size_t size)
{
    auto *reader = static_cast<request_reader *>(cookie);
    if (answers_left() == 0) {
        if (reader->served_past_end)
            return 0;
        reader->served_past_end = true;
    }
    const void *newline = memchr(reader->data, '\n', reader->left);
    size_t n = newline != nullptr
                   ? static_cast<size_t>(static_cast<const char *>(newline) - reader->data) + 1
                   : reader->left;
    if (n > size)
        n = size;
    memcpy(buffer, reader->data, n);
    reader->data += n;
    reader->left -= n;
    return static_cast<ssize_t>(n);
}

uint64_t run_once(const uint8_t *data, size_t size)
{
    size_t request_length = (data[0] | data[1] << 8) % (size - 2) + 1;
    // The groups of readings, as --health, --use, --mig, --links and
    // --activity give them: from the top five bits (--mig the third from the
    // top, --links the fourth, --activity the fifth), so that short seeds (of
    // fewer than 2048 requests' bytes) ask for none.
    const unsigned int groups = (data[1] >> 6) | ((data[1] >> 5 & 1) << 2) |
                                ((data[1] >> 4 & 1) << 3) | ((data[1] >> 3 & 1) << 4);
    const uint8_t *requests = data + 2;
    set_answers(requests + request_length, size - 2 - request_length);
    ecc_hourly_reset();
    health_readings_reset();
    activity_readings_reset();
    nvlink_errors_reset();
    clock_now = clock_start;
    monotonic_now = monotonic_start;
    localtime_refused = false;
    digest = 14695981039346656037ULL;
    reports.clear();
    in_input = true;

    // The effective user, where it matters (--health --mig): mostly root.
    effective_user = (groups & (health | mig)) == (health | mig) && next_byte() >= 192 ? 1000 : 0;
    init_xid_privileges();    // as the agent's start-up, through our geteuid
    init_gpuapi_with(groups); // as the agent: a failed start still serves (empty) reports
    // A copy, so that a read past the requests is the sanitizer's to see.
    char *copy = static_cast<char *>(malloc(request_length));
    memcpy(copy, requests, request_length);
    request_reader reader = {copy, request_length, false};
    cookie_io_functions_t reading = {read_line, nullptr, nullptr, nullptr};
    FILE *input = fopencookie(&reader, "r", reading);
    if (input != nullptr) {
        serve_requests(input, output, "fuzz-node", groups);
        fclose(input);
    }
    free(copy);
    shutdown_gpuapi(); // at end of input the loop leaves the library started
    fflush(output);
    fflush(stderr);

    std::vector<std::map<unsigned long, gpu_lines>> parsed;
    const bool framed = framed_reports(reports, groups, &parsed);
    if (framed && (groups & health) != 0 && !xids_agree(parsed, effective_user == 0)) {
        fputs("request_fuzzer: Xid lines that miscount what the library handed out:\n",
              real_stderr);
        fwrite(reports.data(), 1, reports.size(), real_stderr);
        abort();
    }
    if (!framed) {
        fputs("request_fuzzer: output a daemon would misparse:\n", real_stderr);
        fwrite(reports.data(), 1, reports.size(), real_stderr);
        abort();
    }

    in_input = false;
    set_answers(nullptr, 0);
    // Everything the run allocated is freed by its end: libFuzzer would run
    // the input again to look for a leak otherwise.
    ecc_hourly_reset();
    health_readings_reset();
    activity_readings_reset();
    nvlink_errors_reset();
    return digest;
}

} // namespace

// The agent's clock, for the whole process: ours while an input runs.
extern "C" time_t time(time_t *out) noexcept
{
    if (in_input)
        step_clock();
    if (out != nullptr)
        *out = clock_now;
    return clock_now;
}

// The agent's monotonic clock while an input runs, and in its thread alone:
// libFuzzer's own clocks stay the system's.
extern "C" int clock_gettime(clockid_t clock, struct timespec *out) noexcept
{
    if (in_input && clock == CLOCK_MONOTONIC && pthread_equal(pthread_self(), input_thread)) {
        step_monotonic();
        out->tv_sec = static_cast<time_t>(monotonic_now / 1000000000LL);
        out->tv_nsec = static_cast<long>(monotonic_now % 1000000000LL);
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, clock, out));
}

// The agent's effective user while an input runs, in its thread alone.
extern "C" uid_t geteuid(void) noexcept
{
    if (in_input && pthread_equal(pthread_self(), input_thread))
        return effective_user;
    return static_cast<uid_t>(syscall(SYS_geteuid));
}

extern "C" struct tm *localtime(const time_t *t) noexcept
{
    static struct tm local;
    if (localtime_refused) {
        localtime_refused = false;
        return nullptr;
    }
    return gmtime_r(t, &local); // local time is UTC here, whatever TZ says
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Kept loaded by us, so that the agent's own load and unload at every run
    // finds the same library, and its functions stay valid.
    void *library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(stderr, "request_fuzzer: %s\n", dlerror());
        abort();
    }
    set_answers =
        reinterpret_cast<void (*)(const uint8_t *, size_t)>(dlsym(library, "fuzznvml_set_answers"));
    next_byte = reinterpret_cast<uint8_t (*)(void)>(dlsym(library, "fuzznvml_next_byte"));
    answers_left = reinterpret_cast<size_t (*)(void)>(dlsym(library, "fuzznvml_answers_left"));
    xid_log = reinterpret_cast<const fuzz_log_entry *(*)(size_t *)>(dlsym(library, "fuzznvml_log"));
    if (set_answers == nullptr || next_byte == nullptr || answers_left == nullptr ||
        xid_log == nullptr)
        abort();
    // The agent's reports and diagnostics both go into the digest, not to a file.
    real_stderr = stderr;
    output = open_sink(&reports);
    stderr = open_sink(nullptr);
    input_thread = pthread_self();
    twice = getenv("REQUEST_FUZZER_TWICE") != nullptr;
    echo = getenv("REQUEST_FUZZER_ECHO") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    uint64_t first = run_once(data, size);
    if (twice && run_once(data, size) != first) {
        fputs("request_fuzzer: the same input gave two different outputs\n", real_stderr);
        abort();
    }
    return 0;
}

// report_workers: the workers, their jobs and the request loop's wait. The
// hand-off of a job is the only thing threads share: a report number the
// request loop posts and the worker finishes, each published with release
// and read with acquire, and a futex to sleep on it. Everything a job reads
// is written before its post; everything it writes, before its finish.
#include "report_workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "device_report.h"
#include "device_table.h"
#include "metric_line.h"
#include "report_bound.h"
#include "report_groups.h"

namespace {

struct worker {
    pthread_t thread;
    bool started;
    std::atomic<unsigned int> posted;   // the report of the job handed out; 0 for none
    std::atomic<unsigned int> finished; // the report of the last job done
    unsigned int count;                 // the GPUs of the report posted
    long long began_ns;                 // the request loop's: when its job was posted
};

constexpr unsigned int node_worker = max_gpu_workers;
worker workers[max_gpu_workers + 1];

// The node's answer, written by its job before it finishes.
bool node_counted;
unsigned int node_count;

// Set before the first worker starts, then only read.
const char *report_host;
unsigned int report_groups;

// Each GPU's place in the report: its lines, written by its worker (and
// published with done, the report they are of), and its stalled line, the
// request loop's.
struct gpu_slot {
    char *lines; // gpu_lines_bound bytes
    FILE *out;   // over lines
    size_t length;
    unsigned int done;
    long long began_ns; // when its unfinished job was posted
    char io[4096];      // out's buffer
    char stalled[2 * report_bound::gpu_line(sizeof "stalled" - 1, report_bound::u64)];
};
device_table<gpu_slot> slots;
const gpu_slot no_slot = {};
unsigned int slots_made; // GPUs 0 to slots_made - 1 have theirs

// Counts every job and GPU done, for the request loop to sleep on.
std::atomic<unsigned int> progress;

unsigned int report_number;
unsigned int last_count; // the count of the last report whose node's job was done

// The report's parts: "begin", each GPU's, "end".
iovec *pieces_made;
unsigned int pieces_capacity;

// The real CLOCK_MONOTONIC, past any clock a preload fakes: the deadline is
// the daemon's, in its time.
long long real_ns(void)
{
    timespec now = {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sleeps while *word is still expected, at most relative (null: no bound).
void futex_wait(std::atomic<unsigned int> &word, unsigned int expected, const timespec *relative)
{
    syscall(SYS_futex, reinterpret_cast<unsigned int *>(&word), FUTEX_WAIT_PRIVATE, expected,
            relative, nullptr, 0);
}

void futex_wake(std::atomic<unsigned int> &word)
{
    syscall(SYS_futex, reinterpret_cast<unsigned int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

void note_progress(void)
{
    progress.fetch_add(1, std::memory_order_release);
    futex_wake(progress);
}

bool idle(const worker &w)
{
    return w.finished.load(std::memory_order_acquire) == w.posted.load(std::memory_order_relaxed);
}

// A GPU's lines of this report, into its slot, published as done.
void gpu_job(unsigned int index, unsigned int report)
{
    gpu_slot *slot = device_found(slots, index);
    if (slot == nullptr || slot->out == nullptr)
        return;
    rewind(slot->out);
    report_gpu(slot->out, report_host, index, report_groups);
    fflush(slot->out);
    const long written = ftell(slot->out);
    slot->length = written > 0 ? static_cast<size_t>(written) : 0;
    __atomic_store_n(&slot->done, report, __ATOMIC_RELEASE);
    note_progress();
}

void run_job(worker &self, unsigned int report)
{
    if (&self == &workers[node_worker]) {
        unsigned int count = 0;
        node_counted = report_node(report_groups, &count) == 0;
        node_count = node_counted ? count : 0;
    } else {
        const auto first = static_cast<unsigned int>(&self - workers);
        for (unsigned int index = first; index < self.count; index += max_gpu_workers)
            gpu_job(index, report);
    }
    self.finished.store(report, std::memory_order_release);
    note_progress();
}

void *work(void *argument)
{
    worker &self = *static_cast<worker *>(argument);
    unsigned int seen = 0;
    for (;;) {
        unsigned int report = self.posted.load(std::memory_order_acquire);
        if (report == seen) {
            futex_wait(self.posted, seen, nullptr);
            continue;
        }
        seen = report;
        run_job(self, report);
    }
    return nullptr;
}

void start(worker &w)
{
    if (w.started)
        return;
    // Workers never end, nor are joined.
    w.started = pthread_create(&w.thread, nullptr, work, &w) == 0;
    if (w.started)
        pthread_detach(w.thread);
    else
        fputs("pthread_create error\n", stderr); // its jobs run in the request loop
}

void post(worker &w, unsigned int report, unsigned int count, long long now)
{
    w.count = count;
    w.began_ns = now;
    w.posted.store(report, std::memory_order_release);
    if (w.started)
        futex_wake(w.posted);
    else
        run_job(w, report);
}

// Sleeps until every worker posted for this report has finished it, or the
// deadline passes; true when they have.
bool wait_for_jobs(unsigned int report, const bool *posted, long long deadline_ns)
{
    for (;;) {
        const unsigned int seen = progress.load(std::memory_order_acquire);
        bool all = true;
        for (unsigned int w = 0; w <= max_gpu_workers && all; w++)
            all = !posted[w] || workers[w].finished.load(std::memory_order_acquire) == report;
        if (all)
            return true;
        const long long left = deadline_ns - real_ns();
        if (left <= 0)
            return false;
        const timespec relative = {static_cast<time_t>(left / 1000000000LL),
                                   static_cast<long>(left % 1000000000LL)};
        futex_wait(progress, seen, &relative);
    }
}

// Makes the records and slots of GPUs 0 to count - 1 that are not made yet,
// and the report's parts for them: between reports, in the request loop.
void make_room(unsigned int count)
{
    if (count <= slots_made)
        return;
    reserve_reports(count); // a GPU left without a record does without it
    device_table_reserve(slots, count, no_slot);
    for (unsigned int index = slots_made; index < count; index++) {
        gpu_slot *slot = device_found(slots, index);
        if (slot == nullptr)
            continue;
        slot->lines = static_cast<char *>(malloc(gpu_lines_bound));
        if (slot->lines != nullptr)
            slot->out = fmemopen(slot->lines, gpu_lines_bound, "w");
        if (slot->out != nullptr)
            setvbuf(slot->out, slot->io, _IOFBF, sizeof slot->io);
    }
    slots_made = count;
}

// Room for the parts of a report of count GPUs; false, the room as it was,
// without memory for it.
bool make_pieces(unsigned int count)
{
    const unsigned int needed = count + 2;
    if (needed <= pieces_capacity)
        return true;
    void *grown = realloc(pieces_made, needed * sizeof *pieces_made);
    if (grown == nullptr)
        return false;
    pieces_made = static_cast<iovec *>(grown);
    pieces_capacity = needed;
    return true;
}

iovec text_piece(const char *text, size_t length)
{
    return iovec{const_cast<char *>(text), length};
}

// The stalled line of a GPU, and under --health its health line from a minute on.
iovec stalled_piece(gpu_slot &slot, unsigned int index, long long began_ns, long long now_ns)
{
    const long long ms = now_ns > began_ns ? (now_ns - began_ns) / 1000000 : 0;
    const int gpu = static_cast<int>(index); // the line format writes it with %d
    int length = snprintf(slot.stalled, sizeof slot.stalled, METRIC_LINE("stalled", "%lld"),
                          report_host, gpu, ms);
    if ((report_groups & group_health) != 0 &&
        static_cast<unsigned long long>(ms) >= stalled_health_ms && length > 0)
        length += snprintf(slot.stalled + length, sizeof slot.stalled - static_cast<size_t>(length),
                           METRIC_LINE("health", "2"), report_host, gpu);
    return text_piece(slot.stalled, length > 0 ? static_cast<size_t>(length) : 0);
}

const char begin_line[] = "begin\n";
const char end_line[] = "end\n";

} // namespace

bool any_job_stuck(void)
{
    return std::any_of(workers, workers + max_gpu_workers + 1,
                       [](const worker &w) { return !idle(w); });
}

void report_side_by_side(const char *host, unsigned int groups, unsigned int deadline_ms,
                         const iovec **pieces, int *count)
{
    const long long asked_ns = real_ns();
    const long long deadline_ns = asked_ns + static_cast<long long>(deadline_ms) * 1000000LL;
    if (report_number == 0) {
        report_host = host;
        report_groups = groups;
        device_tables_reserved = true;
    }
    const unsigned int report = ++report_number;
    bool posted[max_gpu_workers + 1] = {};
    worker &node = workers[node_worker];
    bool counted = false;
    if (idle(node)) {
        start(node);
        posted[node_worker] = true;
        post(node, report, 0, asked_ns);
        counted = wait_for_jobs(report, posted, deadline_ns);
    }
    unsigned int gpus = counted && node_counted ? node_count : 0;
    if (counted) {
        make_room(gpus);
        if (!make_pieces(gpus) && pieces_capacity >= 2)
            gpus = pieces_capacity - 2; // without memory for more: the first GPUs only
        if (gpus > slots_made)
            gpus = slots_made;
        last_count = gpus;
        posted[node_worker] = false;
        const long long now = real_ns();
        for (unsigned int w = 0; w < max_gpu_workers && w < gpus; w++) {
            if (!idle(workers[w]))
                continue; // still inside an earlier job: its GPUs stall again
            for (unsigned int index = w; index < gpus; index += max_gpu_workers) {
                hand_over_gpu(index, groups);
                gpu_slot *slot = device_found(slots, index);
                if (slot != nullptr)
                    slot->began_ns = now;
            }
            start(workers[w]);
            posted[w] = true;
            post(workers[w], report, gpus, now);
        }
        wait_for_jobs(report, posted, deadline_ns);
    } else {
        gpus = last_count;
    }

    // What is done is written; what is not, as stalled, never to be written later.
    const long long now = real_ns();
    static iovec no_gpus[2];
    iovec *parts = make_pieces(gpus) ? pieces_made : no_gpus;
    const unsigned int room = parts == pieces_made ? pieces_capacity : 2;
    unsigned int n = 0;
    parts[n++] = text_piece(begin_line, sizeof begin_line - 1);
    for (unsigned int index = 0; index < gpus && n + 1 < room; index++) {
        gpu_slot *found = device_found(slots, index);
        if (found == nullptr || found->out == nullptr)
            continue; // no memory for its place: left out, as for its records
        gpu_slot &slot = *found;
        if (!counted)
            parts[n++] = stalled_piece(slot, index, node.began_ns, now);
        else if (__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE) == report)
            parts[n++] = text_piece(slot.lines, slot.length);
        else
            parts[n++] = stalled_piece(slot, index, slot.began_ns, now);
    }
    parts[n++] = text_piece(end_line, sizeof end_line - 1);
    *pieces = parts;
    *count = static_cast<int>(n);
}

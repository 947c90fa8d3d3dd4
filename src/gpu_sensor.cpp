// gpu_sensor: entry point and request loop. Each line on standard input asks for
// one report on standard output; a line starting with "quit" ends the agent.
#include "gpu_sensor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_report.h"
#include "gpuapi.h"
#include "metric_line.h"
#include "report_groups.h"
#include "report_workers.h"
#include "xid_events.h"

// One report, read one GPU after another, through output's buffer and flushed
// after "end". Returns 1 when output refuses it.
static int write_report(FILE *output, const char *host, unsigned int groups)
{
    fputs("begin\n", output);
    listdevices_with(output, host, groups);
    fputs("end\n", output);
    return fflush(output) != 0 || ferror(output) != 0 ? 1 : 0;
}

// The request loop, each report written by write_one. A quit while a job is
// stuck in the library (only under --deadline) leaves as the end of input
// does: the library is neither shut down nor its GPM samples freed under the
// worker still inside it.
static int serve_with(FILE *input, FILE *output, const char *host, unsigned int groups,
                      int (*write_one)(FILE *, const char *, unsigned int))
{
    char request[256]; // a longer line is taken as several requests
    while (fgets(request, sizeof request, input) != nullptr) {
        if (strncmp(request, "quit", 4) == 0) {
            if (!any_job_stuck()) {
                finish_reports();
                shutdown_gpuapi();
            }
            return 0;
        }
        // Serving on after a lost report would only clear the counters hourly
        // for nobody.
        if (write_one(output, host, groups) != 0) {
            fputs("stdout write error\n", stderr);
            return 1;
        }
    }
    if (ferror(input) != 0) { // not the end of input: a failure must not look like one
        fputs("stdin read error\n", stderr);
        return 1;
    }
    return 0;
}

int serve_requests(FILE *input, FILE *output, const char *host, unsigned int groups)
{
    return serve_with(input, output, host, groups, write_report);
}

// The fuzz target brings its own main.
#ifndef GPU_SENSOR_NO_MAIN

// Waits until fd is ready for events; 1 when poll itself fails.
static int wait_for(int fd, short events)
{
    pollfd ready = {fd, events, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR)
            return 1;
    return 0;
}

// Writes the parts whole, in one writev where the pipe takes it, waiting out a
// non-blocking one. Returns 1 when the report cannot be written.
static int write_parts(iovec *parts, int count)
{
    while (count > 0) {
        ssize_t n = writev(STDOUT_FILENO, parts, count < IOV_MAX ? count : IOV_MAX);
        if (n < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                   wait_for(STDOUT_FILENO, POLLOUT) == 0))
                continue;
            return 1;
        }
        // Past the parts written whole, into the one written in part.
        auto sent = static_cast<size_t>(n);
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
    return 0;
}

// --deadline's, in ms; 0 without it.
static unsigned int report_deadline_ms;

// One report, read side by side and written within the deadline of its
// request, in one writev past stdio (output's buffer stays empty).
static int write_report_side_by_side(FILE *output, const char *host, unsigned int groups)
{
    (void)output;
    const iovec *pieces = nullptr;
    int count = 0;
    report_side_by_side(host, groups, report_deadline_ms, &pieces, &count);
    return write_parts(const_cast<iovec *>(pieces), count);
}

// Large enough that a report of 16 GPUs with 7 MIG devices each and every
// group leaves the agent in one write, at the flush after "end": measured on
// constantly answering GPUs with a 63-character host name, 254,464 bytes; with
// a 64-character host name, 95-character names and UUIDs and every reading at
// its widest, as report_test builds it, 271,630 bytes.
// Zeroed pages that a smaller report never touches cost no memory.
static char report_buffer[320 * 1024];

[[noreturn]] static void usage(void)
{
    fputs("usage\n", stderr);
    exit(0);
}

// A host name given with --host: 1 to 64 bytes, each printable and no blank
// (0x21 to 0x7e), and no ':', which would split the metric lines.
static bool host_name_given(const char *name)
{
    size_t length = 0;
    for (; name[length] != '\0'; length++)
        if (name[length] < 0x21 || name[length] > 0x7e || name[length] == ':')
            return false;
    return length >= 1 && length <= HOST_NAME_MAX;
}

// A deadline given with --deadline: decimal digits alone, from min_deadline_ms
// to max_deadline_ms.
static bool deadline_given(const char *text, unsigned int *ms)
{
    unsigned long long value = 0;
    size_t length = 0;
    for (; text[length] >= '0' && text[length] <= '9' && length < 7; length++)
        value = value * 10 + static_cast<unsigned long long>(text[length] - '0');
    if (length == 0 || text[length] != '\0' || value < min_deadline_ms || value > max_deadline_ms)
        return false;
    *ms = static_cast<unsigned int>(value);
    return true;
}

// The report groups the arguments ask for: each of --health, --use, --links,
// --mig and --activity at most once, in any order, --host NAME at most once
// (the name into *host, else null) and --deadline MS at most once (into
// *deadline_ms, else 0). Anything else gets usage; --version alone, the version.
static unsigned int parse_arguments(int argc, char **argv, const char **host,
                                    unsigned int *deadline_ms)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        fputs("gpu_sensor " GPU_SENSOR_VERSION "\n", stdout);
        exit(0);
    }
    unsigned int groups = 0;
    *host = nullptr;
    *deadline_ms = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--deadline") == 0) {
            if (*deadline_ms != 0 || i + 1 >= argc || !deadline_given(argv[i + 1], deadline_ms))
                usage();
            i++;
            continue;
        }
        if (strcmp(argv[i], "--host") == 0) {
            if (*host != nullptr || i + 1 >= argc || !host_name_given(argv[i + 1]))
                usage();
            *host = argv[++i];
            continue;
        }
        unsigned int group = 0;
        if (strcmp(argv[i], "--health") == 0)
            group = group_health;
        else if (strcmp(argv[i], "--use") == 0)
            group = group_use;
        else if (strcmp(argv[i], "--mig") == 0)
            group = group_mig;
        else if (strcmp(argv[i], "--links") == 0)
            group = group_links;
        else if (strcmp(argv[i], "--activity") == 0)
            group = group_activity;
        if (group == 0 || (groups & group) != 0)
            usage();
        groups |= group;
    }
    return groups;
}

// Returns 0 with the NUL-terminated host name in buffer, 1 when it cannot be read,
// does not fit in size bytes with its NUL, or holds a control character (a line
// feed in it would forge report lines).
static int init_hostname(char *buffer, size_t size)
{
    if (gethostname(buffer, size) != 0)
        return 1;
    // POSIX allows a truncated name to come back without its NUL and without an error.
    if (memchr(buffer, '\0', size) == nullptr)
        return 1;
    return printable(buffer) ? 0 : 1;
}

// A daemon may start us with 0, 1 or 2 closed; the library's device files would
// then open onto them, and reports or diagnostics land in the driver. A closed
// standard input or error gets /dev/null. Returns 1 when standard output is
// closed: no report could reach anyone.
static int init_stdfds(void)
{
    bool stdout_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            stdout_closed = true;
        // open gives the lowest free descriptor: fd itself, the ones below it
        // being open by now; it stays open for the life of the agent. Without
        // /dev/null (a bare chroot) fd stays closed.
        (void)open("/dev/null", O_RDWR);
    }
    return stdout_closed ? 1 : 0;
}

// Standard input and output through stdio, waiting out a non-blocking pipe
// instead of taking EAGAIN for the end of input or a lost report. The
// descriptors' flags stay as they are: the daemon may share them.
static ssize_t read_stdin(void *cookie, char *buffer, size_t size)
{
    (void)cookie;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, size);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_for(STDIN_FILENO, POLLIN) != 0)
            return -1;
    }
}

// Returns what was written: less than size marks the stream as failed.
static ssize_t write_stdout(void *cookie, const char *data, size_t size)
{
    (void)cookie;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(STDOUT_FILENO, data + sent, size - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        bool retry = n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                                  wait_for(STDOUT_FILENO, POLLOUT) == 0));
        if (!retry)
            break;
    }
    return static_cast<ssize_t>(sent);
}

// Signals as a fresh process has them, whatever the daemon left us across
// exec: none blocked, and SIGTERM's default, so that a daemon's stop ends us;
// SIGPIPE's default, so that the agent ends at its first write once the reader
// is gone, instead of answering into nothing for as long as requests come.
// SIGHUP and SIGINT stay as inherited: nohup and daemons ignore them on purpose.
static void init_signals(void)
{
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int main(int argc, char **argv)
{
    if (init_stdfds() != 0) {
        fputs("stdout closed\n", stderr);
        return 1;
    }
    init_signals();
    const char *given_host = nullptr;
    unsigned int deadline_ms = 0;
    const unsigned int groups = parse_arguments(argc, argv, &given_host, &deadline_ms);
    init_xid_privileges();

    char host[HOST_NAME_MAX + 1] = {}; // Linux allows 64 characters, and the NUL
    if (given_host != nullptr) {
        memcpy(host, given_host, strlen(given_host)); // 64 at most: checked above
    } else if (init_hostname(host, sizeof host) != 0) {
        fputs("init_hostname error\n", stderr);
        return 1;
    }
    FILE *requests = fopencookie(nullptr, "r", {read_stdin, nullptr, nullptr, nullptr});
    FILE *reports = fopencookie(nullptr, "w", {nullptr, write_stdout, nullptr, nullptr});
    if (requests == nullptr || reports == nullptr) { // no memory: plain stdio all the same
        requests = stdin;
        reports = stdout;
    }
    setvbuf(reports, report_buffer, _IOFBF, sizeof report_buffer);
    if (init_gpuapi_with(groups) != 0)
        fputs("init_gpuapi error\n", stderr); // serve empty reports all the same

    if (deadline_ms == 0)
        return serve_requests(requests, reports, host, groups);
    report_deadline_ms = deadline_ms;
    const int status = serve_with(requests, reports, host, groups, write_report_side_by_side);
    // A worker stuck in the library: leave without the destructors and
    // unloading that exit would run under it.
    if (any_job_stuck()) {
        fflush(stderr);
        _exit(status);
    }
    return status;
}
#endif

// agent_harness: fork/exec of the agent with pipes, and the per-test fixture.
#include "agent_harness.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Starts the agent as a child process with pipes on its standard streams, talks to it line by
// line, and gives each test a folder of files that steer it. The agent's environment is the
// harness's own with the steering variables replaced. Output read from the agent collects in one
// buffer, agent.unread, which sending, report reading and finishing all share, so bytes read early
// are not lost. A run goes start_agent, then send_line and next_report in turn, then finish_agent,
// which must come before the same agent_process is started again.
extern char **environ;

namespace {

// Each poll gets this time anew, so an agent that keeps writing may run longer in total.
constexpr int wait_ms = 20000; // a guard against a hung agent, not a speed check

// Entries ending in "=" match one variable, the others a whole family: "FAKETIME" also covers
// FAKETIME_FMT. Inherited copies must go because the harness's values are appended after them, and
// a lookup normally takes the first match.
bool replaced_by_harness(const char *entry)
{
    static const char *const prefixes[] = {
        "LD_LIBRARY_PATH=", "LD_PRELOAD=",      "TZ=",          "SIMNVML_", "FAKETIME",
        "ASAN_OPTIONS=",    "GPU_SENSOR_TEST_", "TSAN_OPTIONS="};
    for (const char *prefix : prefixes)
        if (strncmp(entry, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

// Reads what is there within the guard time; false at end of file or timeout.
bool read_some(int fd, std::string &into)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return false;
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    into.append(buffer, static_cast<size_t>(got));
    return true;
}

// Makes fd the child's descriptor target, open across exec. When it is that
// already (the harness started with target closed), dup2 would leave it
// close-on-exec.
void give_as(int fd, int target)
{
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

} // namespace

bool start_agent(agent_process &agent, const agent_options &options, const std::string &stderr_path)
{
    int to_agent[2], from_agent[2];
    // Close-on-exec keeps the harness's ends out of the agent. If the agent inherited the write
    // end of its own input, it would never see end of input there.
    if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0)
        return false;
    // Ours non-blocking, so that send_line can read while it writes.
    fcntl(to_agent[1], F_SETFL, O_NONBLOCK);
    // Opened before the fork so that a bad path makes start_agent return false. Truncation gives
    // every run an empty error file.
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0)
        return false;

    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        if (!replaced_by_harness(*e))
            env.push_back(*e);
    if (!options.library_dir.empty())
        env.push_back("LD_LIBRARY_PATH=" + options.library_dir);
    env.insert(env.end(), options.env.begin(), options.env.end());
    // A test's own wrapper (strace, valgrind) first, then the emulator, if any.
    std::vector<std::string> argv = options.wrapper;
    std::istringstream emulator(AGENT_EMULATOR);
    for (std::string word; emulator >> word;)
        argv.push_back(word);
    argv.push_back(AGENT_PATH);
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    // These arrays point into the strings of env and argv, so neither vector may change from here
    // to the exec. Both end with the null pointer that exec requires.
    std::vector<char *> c_env, c_argv;
    for (std::string &s : env)
        c_env.push_back(s.data());
    c_env.push_back(nullptr);
    for (std::string &s : argv)
        c_argv.push_back(s.data());
    c_argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int in =
            options.stdin_path.empty() ? to_agent[0] : open(options.stdin_path.c_str(), O_RDONLY);
        int out = options.stdout_path.empty() ? from_agent[1]
                                              : open(options.stdout_path.c_str(), O_WRONLY);
        if (in < 0 || out < 0)
            _exit(127);
        give_as(in, STDIN_FILENO);
        give_as(out, STDOUT_FILENO);
        give_as(err, STDERR_FILENO);
        // The flag belongs to the agent's end of the pipe, so the harness's end keeps its own
        // mode.
        if (options.nonblocking_stdin)
            fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        if (options.nonblocking_stdout)
            fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        // Closing has to follow give_as, which would otherwise fill these descriptors again.
        for (int fd : options.closed_fds)
            close(fd);
        if (!options.blocked_signals.empty()) { // as a daemon's spawning thread may leave them
            sigset_t blocked;
            sigemptyset(&blocked);
            for (int signal_number : options.blocked_signals)
                sigaddset(&blocked, signal_number);
            // An ignored SIGPIPE would survive the exec, as the signal mask does, so the default
            // is restored explicitly.
            signal(SIGPIPE, SIG_DFL);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        }
        for (int signal_number : options.ignored_signals)
            signal(signal_number, SIG_IGN);
        // The new namespace confines the host name to this child. Its own exit status lets a test
        // tell a refused namespace from a failing agent and skip.
        if (!options.hostname.empty() &&
            (unshare(CLONE_NEWUTS) != 0 ||
             sethostname(options.hostname.data(), options.hostname.size()) != 0))
            _exit(namespace_refused);
        execvpe(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held from_agent[1], reading
    // would never reach end of file after the agent exits.
    close(to_agent[0]);
    close(from_agent[1]);
    close(err);
    // Clears unread output and the signal of an earlier run, but neither closes its descriptors
    // nor reaps its process.
    agent = agent_process{};
    agent.pid = pid;
    agent.input = to_agent[1];
    agent.output = from_agent[0];
    return true;
}

void set_env(agent_options &options, const std::string &key_value)
{
    // The key keeps its "=", so "TZ=UTC" replaces only an entry starting "TZ=", not one starting
    // "TZDIR=". key_value must contain an "=".
    std::string key = key_value.substr(0, key_value.find('=') + 1);
    for (std::string &entry : options.env)
        if (entry.rfind(key, 0) == 0) {
            entry = key_value;
            return;
        }
    options.env.push_back(key_value);
}

// Sends the text as it stands, adding no newline, and returns once the pipe has taken it all,
// which may be before the agent reads it. On failure the rest stays unsent and the test is marked
// failed.
void send_line(agent_process &agent, const std::string &text)
{
    // Whatever the agent writes meanwhile is kept for next_report: an agent that
    // answers while its input is still being sent must not block both sides.
    size_t sent = 0;
    while (sent < text.size()) {
        pollfd p[2] = {{agent.input, POLLOUT, 0}, {agent.output, POLLIN, 0}};
        if (poll(p, 2, wait_ms) <= 0) {
            ADD_FAILURE() << "the agent took no input for " << wait_ms << " ms";
            return;
        }
        // Output is taken before the input's state is checked, so what an ending agent wrote can
        // still be kept.
        if (p[1].revents & POLLIN)
            read_some(agent.output, agent.unread);
        // Writing to a pipe without a reader raises SIGPIPE, which by default would end the
        // harness itself, so this is checked before the write.
        if (p[0].revents & (POLLERR | POLLHUP)) {
            ADD_FAILURE() << "the agent closed its input with " << text.size() - sent
                          << " bytes unsent";
            return;
        }
        if (p[0].revents & POLLOUT) {
            ssize_t n = write(agent.input, text.data() + sent, text.size() - sent);
            // EAGAIN only means the pipe lacks room at the moment, so the loop polls again. A
            // partial write advances sent, and the next round continues from there.
            if (n < 0 && errno != EAGAIN) {
                ADD_FAILURE() << "writing to the agent: " << strerror(errno);
                return;
            }
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
    }
}

std::string next_report(agent_process &agent)
{
    for (;;) {
        // In "begin\nh:gpu.0.name:Legend\nend\n" the first match is at 22, inside "Legend", and is
        // passed over because a "g" precedes it. The next, at 26, follows a newline, so the report
        // is the first 30 bytes.
        size_t end = agent.unread.find("end\n");
        // "end" counts only as a whole line
        while (end != std::string::npos && end != 0 && agent.unread[end - 1] != '\n')
            end = agent.unread.find("end\n", end + 1);
        if (end != std::string::npos) {
            std::string report = agent.unread.substr(0, end + 4);
            // Bytes after the report stay for the next call, so several reports that arrive in one
            // read are handed out one at a time.
            agent.unread.erase(0, end + 4);
            return report;
        }
        if (!read_some(agent.output, agent.unread)) {
            ADD_FAILURE() << "no whole report; the agent wrote: " << agent.unread;
            return "";
        }
    }
}

// Output is drained to its end before the exit is awaited, because an agent blocked on a full pipe
// could not exit. A second call finds pid at -1 and returns -1 at once.
int finish_agent(agent_process &agent, std::string *rest, bool close_input)
{
    if (agent.pid < 0)
        return -1;
    if (close_input && agent.input >= 0) {
        close(agent.input);
        agent.input = -1;
    }
    while (agent.output >= 0 && read_some(agent.output, agent.unread)) {
    }
    if (agent.output >= 0)
        close(agent.output);
    agent.output = -1;
    // This includes output buffered by earlier calls, so an empty result shows that nothing
    // followed the last report taken.
    if (rest != nullptr)
        *rest = agent.unread;
    agent.unread.clear();
    int status = 0;
    // The agent has closed its output (or timed out): give it the same guard to exit.
    for (int waited = 0; waitpid(agent.pid, &status, WNOHANG) == 0; waited += 10) {
        // The count goes up 10 per 10 ms sleep, so 20000 is reached after 2000 rounds. The
        // blocking waitpid after SIGKILL then reaps the child.
        if (waited >= wait_ms) {
            kill(agent.pid, SIGKILL);
            waitpid(agent.pid, &status, 0);
            agent.pid = -1;
            return -1;
        }
        usleep(10000);
    }
    agent.pid = -1;
    if (agent.input >= 0)
        close(agent.input);
    agent.input = -1;
    // An agent ended by SIGTERM returns -1 here with term_signal set to SIGTERM; one that exits
    // normally returns its status with term_signal 0.
    agent.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int count_calls(const std::vector<std::string> &calls, const std::string &prefix)
{
    int n = 0;
    // Searching backwards from position 0 can match only at the start. The prefix is plain text:
    // one ending in "gpu=1" also counts calls for "gpu=10".
    for (const std::string &call : calls)
        n += call.rfind(prefix, 0) == 0;
    return n;
}

bool looked_up(const std::string &trace, const std::string &symbol)
{
    // The closing ";" demands the full name, so nvmlDeviceGetCount is not found in a lookup of
    // nvmlDeviceGetCount_v2.
    return trace.find("symbol=" + symbol + ";") != std::string::npos;
}

void write_file(const std::string &path, const std::string &text)
{
    // Written aside and renamed, so that the agent never reads half a file.
    std::string temporary = path + ".new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(temporary, std::ios::binary) << text;
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0) << path;
}

std::string this_host(void)
{
    char name[256] = {};
    // One byte less than the array is offered, so the last zero always ends the string.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string widest_gpu(int index, int mig_devices)
{
    // The largest 32-bit and 64-bit unsigned values, 10 and 20 digits long.
    const std::string max32 = "4294967295", max64 = "18446744073709551615";
    std::ostringstream gpu;
    gpu << "gpu " << index << "\nname " << std::string(95, 'N') << "\n"
        << "busid 0000:" << std::hex << 0x10 + index << std::dec << ":00.0\n"
        << "fanspeed 100\nclock " << max32 << "\nmemory " << max64 << " " << max64 << " " << max64
        << "\necc 1\neccerrors " << max64 << " " << max64 << "\ntemperature " << max32
        << "\nfail nvmlDeviceClearEccErrorCounts 4\n"
        << "uuid GPU-" << std::string(91, 'u') << "\nserial " << std::string(29, 's')
        << "\nretiredpagespending 1\nrecoveryaction " << max32 << "\nprocesses " << max32
        << "\npowerdraw " << max32 << "\npowerlimit " << max32 << "\npstate 15\nclockevents "
        << max64 << "\nmigmode 1 1\nenergy 0\nenergyrate " << max32 << "\npcie 5 16 5 16\n"
        << "pciereplays " << max32 << "\nnvlinks 18\nfabric 3 0 " << max32 << " 2\n"
        << "fabriccluster ffffffffffffffffffffffffffffffff\nfabricmask " << max32 << "\n"
        << "platform 255 255 255 255 255\nplatformserial \\x01" << std::string(15, 'z')
        << "\nfield 74 0 3\nfieldrate 74 1000000000\nfield 269 0 3\n"
        << "fieldrate 269 1000000000\nfield 270 0 3\nfieldrate 270 1000000000\n"
        << "field 271 0 3\nfieldrate 271 1000000000\ngpm 1\nmigslots " << mig_devices << "\n";
    // The filler shrinks as the number grows: 4 + 90 + 1 characters for slot 9, 4 + 89 + 2 for
    // slot 10, both 95.
    for (int slot = 0; slot < mig_devices; slot++)
        // UUIDs of 95 characters, the slot's number last
        gpu << "mig " << slot << "\nuuid MIG-" << std::string(slot < 10 ? 90 : 89, 'm') << slot
            << "\nname " << std::string(95, 'M') << "\ngi " << 100000 + slot << "\nci " << max32
            << "\nattributes " << max32 << " " << max32 << " " << max32 << "\nmemory " << max64
            << " " << max64 << " " << max64 << "\nprocesses " << max32
            << "\ngpmmetric 1 99.9\ngpmmetric 2 99.9\ngpmmetric 3 99.9\n"
            << "gpmmetric 5 99.9\ngpmmetric 10 99.9\n";
    return gpu.str();
}

std::string metric(const std::string &host, unsigned int gpu, const std::string &key,
                   const std::string &value)
{
    return host + ":gpu." + std::to_string(gpu) + "." + key + ":" + value + "\n";
}

std::string report_of(const std::string &body)
{
    // A non-empty body must end in a newline, or "end" would not stand on a line of its own.
    return "begin\n" + body + "end\n";
}

void agent_test::SetUp()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/gpu_sensor_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    host = this_host();
    scenario("");
    clock_at(default_clock);
}

void agent_test::TearDown()
{
    // A test that stopped early leaves its agent running. It is ended first, as its files are in
    // the folder about to be removed.
    if (agent.pid > 0)
        finish_agent(agent);
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir;
}

agent_options agent_test::options(void) const
{
    agent_options o;
    o.library_dir = SIMNVML_DIR;
    // Each variable here is covered by replaced_by_harness, so no inherited value competes with
    // it; a new one needs its prefix there too.
    o.env = {
        "SIMNVML_SCENARIO=" + dir + "/scenario",
        "SIMNVML_LOG=" + dir + "/calls",
        "TZ=UTC",
        // The monotonic clock from the same file, before libfaketime's own;
        // the effective user the test gives, root unless it says otherwise
        std::string("LD_PRELOAD=") + MONOTONIC_FROM_FILE + " " + EFFECTIVE_USER + " " +
            FAKETIME_LIBRARY,
        "GPU_SENSOR_TEST_EUID=0",
        "FAKETIME_TIMESTAMP_FILE=" + dir + "/clock",
        "FAKETIME_NO_CACHE=1",
        "FAKETIME_FMT=%s",
        // libfaketime comes before a sanitizer runtime in the load order
        "ASAN_OPTIONS=verify_asan_link_order=0",
        std::string("TSAN_OPTIONS=suppressions=") + TSAN_SUPPRESSIONS,
    };
    return o;
}

void agent_test::start(const agent_options &opts)
{
    // The assertion returns from this helper only, so the calling test goes on after a failed
    // start. The call log is not emptied between starts, unlike the error file.
    ASSERT_TRUE(start_agent(agent, opts, dir + "/stderr"));
}

std::string agent_test::request(const std::string &line)
{
    // The line should ask for one report only, since further ones would stay buffered and answer
    // later requests.
    send_line(agent, line);
    return next_report(agent);
}

std::vector<std::string> agent_test::calls(void) const
{
    std::vector<std::string> lines;
    std::istringstream log(read_file(dir + "/calls"));
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> agent_test::calls_of_last_report(void) const
{
    std::vector<std::string> all = calls();
    // Walks back from the end and stops just after the last count query, which is itself left out.
    // For the log Count, Name, Count, Name, Memory this returns Name, Memory; with no count query
    // it returns the whole log.
    size_t start = all.size();
    while (start > 0 && all[start - 1].rfind("nvmlDeviceGetCount_v2", 0) != 0)
        start--;
    return std::vector<std::string>(all.begin() + static_cast<long>(start), all.end());
}

void agent_test::trace_lookups(agent_options &o) const
{
    // Must be called before the agent starts. The separate output file keeps the trace out of the
    // standard error text that tests compare.
    set_env(o, "LD_DEBUG=symbols");
    set_env(o, "LD_DEBUG_OUTPUT=" + dir + "/loader");
}

std::string agent_test::lookups(void)
{
    // The loader writes its trace to LD_DEBUG_OUTPUT.PID.
    std::string text;
    glob_t found = {};
    if (glob((dir + "/loader.*").c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; i++) {
            text += read_file(found.gl_pathv[i]);
            // Removing each trace leaves the next call with only later runs. If no file matches,
            // the result is "".
            unlink(found.gl_pathv[i]);
        }
    globfree(&found);
    return text;
}

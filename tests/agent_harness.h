// agent_harness: runs the real gpu_sensor binary through pipes against the
// simulated GPU library, with a controlled clock.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct agent_options {
    std::vector<std::string> args;    // after the program name
    std::vector<std::string> env;     // KEY=VALUE, on top of the fixture's
    std::string library_dir;          // LD_LIBRARY_PATH of the agent; empty: none
    std::string hostname;             // non-empty: a new UTS namespace with this host name
    std::vector<std::string> wrapper; // a command put in front of the agent (strace ...)
    std::string stdin_path;           // non-empty: the agent's standard input, not a pipe
    std::string stdout_path;          // non-empty: the agent's standard output, not a pipe
    std::vector<int> blocked_signals; // blocked at exec (SIGPIPE's handling the default)
    std::vector<int> ignored_signals; // ignored at exec, as nohup and daemons leave them
    std::vector<int> closed_fds;      // of 0, 1 and 2: closed at exec
    bool nonblocking_stdin = false;   // the agent's end of its input pipe O_NONBLOCK
    bool nonblocking_stdout = false;  // the same for its output pipe
};

struct agent_process {
    pid_t pid = -1;
    int input = -1;      // the agent's standard input
    int output = -1;     // the agent's standard output
    std::string unread;  // standard output read past the last report
    int term_signal = 0; // the signal that ended it, once finish_agent has seen it end
};

// True when the agent is built for another architecture and runs in an emulator:
// a tool that traces or checks the agent from outside sees the emulator instead.
constexpr bool agent_emulated = sizeof(AGENT_EMULATOR) > 1;

// The agents' clock unless a test moves it: 2026-11-30 10:00:00 UTC.
constexpr long long default_clock = 1796032800;

// Unix time of 2026-11-30 (plus days) at hour:minute UTC.
constexpr long long utc(int hour, int minute, int days = 0)
{
    return default_clock + (days * 24LL + hour - 10) * 3600 + minute * 60LL;
}

// The child exits with this when the new UTS namespace is refused.
constexpr int namespace_refused = 125;

// Sets KEY=VALUE in options.env, replacing an earlier value of KEY.
void set_env(agent_options &options, const std::string &key_value);

bool start_agent(agent_process &agent, const agent_options &options,
                 const std::string &stderr_path);
void send_line(agent_process &agent, const std::string &text);
// The next whole report, read without closing the agent's input; "" (and a
// test failure) when the agent ends or stays silent instead.
std::string next_report(agent_process &agent);
// Closes the agent's input (unless told not to, to see the agent end by itself),
// reads what it still writes into *rest and returns its exit status (-1 for a
// signal, then in agent.term_signal, or a timeout).
int finish_agent(agent_process &agent, std::string *rest = nullptr, bool close_input = true);

std::string read_file(const std::string &path);
// The calls of a call log that start with prefix.
int count_calls(const std::vector<std::string> &calls, const std::string &prefix);
// Whether a loader trace (agent_test::lookups) shows the symbol looked up.
bool looked_up(const std::string &trace, const std::string &symbol);
void write_file(const std::string &path, const std::string &text);
std::string this_host(void);

// Each test gets a fresh folder with its scenario, call log and clock.
class agent_test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void scenario(const std::string &text) { write_file(dir + "/scenario", text); }
    // Freezes the agent's clock at this Unix time (seconds).
    void clock_at(long long unix_seconds)
    {
        write_file(dir + "/clock", std::to_string(unix_seconds) + "\n");
    }
    // The same, to the millisecond: the activity group measures its interval
    // on CLOCK_MONOTONIC, which the fake clock moves too.
    void clock_at_ms(long long unix_ms)
    {
        char text[48];
        snprintf(text, sizeof text, "%lld.%03lld\n", unix_ms / 1000, unix_ms % 1000);
        write_file(dir + "/clock", text);
    }
    agent_options options(void) const;
    void start(const agent_options &opts);
    void start(void) { start(options()); }
    void start_with(const std::vector<std::string> &args)
    {
        agent_options o = options();
        o.args = args;
        start(o);
    }
    // Has the loader trace the symbols the agent looks up, for lookups().
    void trace_lookups(agent_options &o) const;
    // The loader's trace of the agent that ran last, read and removed.
    std::string lookups(void);
    std::string request(const std::string &line = "\n");
    std::string stderr_text(void) const { return read_file(dir + "/stderr"); }
    std::vector<std::string> calls(void) const;
    // The library calls made since the last device-count query: one report's.
    std::vector<std::string> calls_of_last_report(void) const;

    std::string dir;
    std::string host;
    agent_process agent;
};

// A GPU's scenario at its widest for every group (the longest name and UUID,
// every reading at its widest), with mig_devices MIG devices (at most 64) as
// wide: as "gpu INDEX" and its lines.
std::string widest_gpu(int index, int mig_devices);

// "host:gpu.N.key:value\n"
std::string metric(const std::string &host, unsigned int gpu, const std::string &key,
                   const std::string &value);
std::string report_of(const std::string &body);

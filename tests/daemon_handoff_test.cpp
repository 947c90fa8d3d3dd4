// What a daemon hands the agent across exec: standard descriptors closed,
// non-blocking pipes, streams that fail, signals blocked.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "agent_harness.h"

namespace {

class daemon_handoff_test : public agent_test {};

// One GPU without a fan reading and one whose handle fails: a report line and a
// diagnostic.
const char one_gpu_and_a_lost_one[] =
    "devices 2\ngpu 0\nclock 1410\nfail nvmlDeviceGetFanSpeed 999\n"
    "gpu 1\nfail nvmlDeviceGetHandleByIndex_v2 15\n";

struct closed_case {
    int fd;
    int status;
    const char *output; // all the agent writes (given one request, where it reads)
    const char *errors;
};

// The library opens files of its own (the driver's devices; simnvml its call
// log) onto the lowest free descriptors: none of 0, 1 and 2 may be free then.
TEST_F(daemon_handoff_test, standard_descriptors_closed_at_start)
{
    const std::string report =
        report_of(metric(host, 0, "clockspeed", "1410")); // what a request gives
    const closed_case cases[] = {
        {STDIN_FILENO, 0, "", ""},                 // /dev/null: the end of input at once
        {STDOUT_FILENO, 1, "", "stdout closed\n"}, // nobody to report to
        {STDERR_FILENO, 0, report.c_str(), ""},    // the diagnostic goes to /dev/null
    };
    for (const closed_case &c : cases) {
        SCOPED_TRACE("fd " + std::to_string(c.fd) + " closed");
        scenario(one_gpu_and_a_lost_one);
        write_file(dir + "/calls", "");
        agent_options o = options();
        o.closed_fds = {c.fd};
        set_env(o, "LD_PRELOAD="); // libfaketime would open its clock file onto the free one
        start(o);
        if (c.fd == STDERR_FILENO) // the others end without reading the pipe
            send_line(agent, "\n");
        std::string output;
        EXPECT_EQ(finish_agent(agent, &output), c.status);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(stderr_text(), c.errors);
        const std::string log = read_file(dir + "/calls");
        EXPECT_EQ(log.find("begin"), std::string::npos) << "a report in the library's file";
        EXPECT_EQ(log.find("err:"), std::string::npos) << "a diagnostic in the library's file";
        if (c.fd == STDOUT_FILENO)
            EXPECT_EQ(log, "") << "the library must not be touched";
        else
            EXPECT_EQ(log.rfind("nvmlInit_v2 rc=0\n", 0), 0u) << log;
    }
}

// CPU ticks the process has used so far.
long long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; i++)
        if (i == 14 || i == 15) // utime, stime (the name has no blank here)
            ticks += std::stoll(field);
    return ticks;
}

// Event-loop daemons hand out non-blocking pipes: an empty input is no end of
// input, and is waited for without spinning.
TEST_F(daemon_handoff_test, a_non_blocking_input_is_waited_for)
{
    scenario(one_gpu_and_a_lost_one);
    agent_options o = options();
    o.nonblocking_stdin = true;
    start(o);
    usleep(300000);
    const long long before = cpu_ticks(agent.pid);
    usleep(300000);
    EXPECT_EQ(cpu_ticks(agent.pid), before) << "spins while its input is empty";
    EXPECT_EQ(request(), report_of(metric(host, 0, "clockspeed", "1410")));
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "nvmlDeviceGetHandleByIndex err: 15\n");
}

// A full non-blocking output is waited out: a slow reader still gets every
// report whole, none torn or lost.
TEST_F(daemon_handoff_test, a_non_blocking_output_loses_no_report)
{
    std::string gpus, body;
    for (unsigned int i = 0; i < 200; i++) {
        gpus += "gpu " + std::to_string(i) + "\nname NVIDIA H100 80GB HBM3\nclock " +
                std::to_string(1000 + i) + "\n";
        body += metric(host, i, "name", "NVIDIA H100 80GB HBM3") +
                metric(host, i, "fanspeed", "0") +
                metric(host, i, "clockspeed", std::to_string(1000 + i));
    }
    scenario(gpus);
    agent_options o = options();
    o.nonblocking_stdout = true;
    start(o);
    const int requests = 6; // several times what the pipe holds
    send_line(agent, std::string(requests, '\n'));
    usleep(500000); // the reader is busy elsewhere
    for (int i = 0; i < requests; i++)
        EXPECT_EQ(next_report(agent), report_of(body)) << "report " << i;
    std::string rest;
    EXPECT_EQ(finish_agent(agent, &rest), 0);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(stderr_text(), "");
}

struct stream_error_case {
    const char *what;
    bool bad_input; // else a bad output
    const char *diagnostic;
};

// A stream that fails is a failure, not an end of input: status 1 and a
// diagnostic, never 0.
TEST_F(daemon_handoff_test, a_stream_that_fails_ends_the_agent_with_status_1)
{
    const stream_error_case cases[] = {
        {"input that cannot be read (a folder)", true, "stdin read error\n"},
        {"output that refuses writes (/dev/full)", false, "stdout write error\n"},
    };
    for (const stream_error_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(one_gpu_and_a_lost_one);
        agent_options o = options();
        if (c.bad_input)
            o.stdin_path = dir;
        else
            o.stdout_path = "/dev/full";
        start(o);
        if (!c.bad_input)
            send_line(agent, std::string(100, '\n'));
        std::string output;
        EXPECT_EQ(finish_agent(agent, &output, /*close_input=*/false), 1);
        EXPECT_EQ(output, "");
        EXPECT_EQ(stderr_text(),
                  std::string(c.bad_input ? "" : "nvmlDeviceGetHandleByIndex err: 15\n") +
                      c.diagnostic)
            << "one report tried, then the end";
    }
}

// A daemon's spawning thread may leave signals blocked across exec: the agent
// still ends at the signals that stop a service.
TEST_F(daemon_handoff_test, signals_blocked_at_exec_are_unblocked)
{
    scenario(one_gpu_and_a_lost_one);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        agent_options o = options();
        o.blocked_signals = {SIGTERM, SIGINT, SIGHUP};
        start(o);
        EXPECT_EQ(request(), report_of(metric(host, 0, "clockspeed", "1410")));
        kill(agent.pid, signal_number);
        EXPECT_EQ(finish_agent(agent, nullptr, /*close_input=*/false), -1);
        EXPECT_EQ(agent.term_signal, signal_number);
    }
}

// What else a daemon may leave: SIGTERM ignored across exec still ends the
// agent, while SIGHUP and SIGINT stay ignored, as nohup means them to. And a
// host name holding a control character, which would forge report frames, is
// refused as an unreadable one; blanks and bytes from 0x80 up are served.
TEST_F(daemon_handoff_test, a_daemons_stop_ends_the_agent_and_a_forging_host_name_is_refused)
{
    scenario(one_gpu_and_a_lost_one);
    agent_options o = options();
    o.ignored_signals = {SIGTERM, SIGHUP, SIGINT};
    start(o);
    EXPECT_EQ(request(), report_of(metric(host, 0, "clockspeed", "1410"))); // past its exec
    for (int kept_ignored : {SIGHUP, SIGINT}) {
        kill(agent.pid, kept_ignored);
        EXPECT_EQ(request(), report_of(metric(host, 0, "clockspeed", "1410")))
            << strsignal(kept_ignored);
    }
    kill(agent.pid, SIGTERM);
    EXPECT_EQ(finish_agent(agent, nullptr, /*close_input=*/false), -1);
    EXPECT_EQ(agent.term_signal, SIGTERM);

    struct host_case {
        std::string name;
        bool served;
    };
    const host_case hosts[] = {
        {"node\nbegin", false}, {"node\r", false}, {"\tnode", false},       {"node\x7f", false},
        {"node\x1f", false},    {"node 7", true},  {"n\xc5\x93ud-7", true},
    };
    for (const host_case &h : hosts) {
        SCOPED_TRACE(testing::PrintToString(h.name));
        agent_options named = options();
        set_env(named, "LD_PRELOAD=" TRUNCATING_GETHOSTNAME);
        set_env(named, "TRUNCATED_HOSTNAME=" + h.name);
        start(named);
        // A refused name ends the agent before it reads: a line sent then may
        // meet an input already closed, or not, as the scheduler has it.
        if (h.served)
            send_line(agent, "\n");
        std::string output;
        EXPECT_EQ(finish_agent(agent, &output), h.served ? 0 : 1);
        EXPECT_EQ(output, h.served ? report_of(metric(h.name, 0, "clockspeed", "1410")) : "");
        EXPECT_EQ(stderr_text(),
                  h.served ? "nvmlDeviceGetHandleByIndex err: 15\n" : "init_hostname error\n");
    }
}

// The harness itself: started with its own standard input closed, the agent's
// input pipe lands on 0 and must still reach the agent.
TEST_F(daemon_handoff_test, the_harness_serves_with_its_own_input_closed)
{
    scenario(one_gpu_and_a_lost_one);
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    close(STDIN_FILENO);
    agent_options o = options();
    set_env(o, "LD_PRELOAD="); // libfaketime would open its clock file onto a free 0
    start(o);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(request(), report_of(metric(host, 0, "clockspeed", "1410")));
    std::string rest;
    EXPECT_EQ(finish_agent(agent, &rest), 0);
    EXPECT_EQ(rest, "");
}

} // namespace

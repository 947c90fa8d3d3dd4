// The request loop: what ends the agent, how lines become reports, usage and host name.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "agent_harness.h"

namespace {

class request_loop_test : public agent_test {};

int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

struct input_case {
    const char *what;
    std::string input;
    int reports;
    bool quits; // ended by quit (the library is shut down), not by end of input
};

TEST_F(request_loop_test, each_line_is_a_request_until_quit_or_end_of_input)
{
    const input_case cases[] = {
        {"quit alone, at end of input", "quit", 0, true},
        {"quit; nothing after it is read", "quit\n\n\n", 0, true},
        {"quit followed by more letters", "quitting\n\n", 0, true},
        {"requests, then quit", "\n\nquit\n\n", 2, true},
        {"QUIT in capitals is a request", "QUIT\n", 1, false},
        {"a blank before quit is a request", " quit\n", 1, false},
        {"fewer than four characters", "qui\n", 1, false},
        {"an empty line", "\n", 1, false},
        {"end of input without a request", "", 0, false},
        {"a line of 300 characters is two requests", std::string(300, 'x') + "\n", 2, false},
        {"the second piece of a long line can quit", std::string(255, 'x') + "quit\n\n", 1, true},
    };
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario("devices 0\n");
        write_file(dir + "/calls", "");
        start();
        send_line(agent, c.input);
        std::string output;
        EXPECT_EQ(finish_agent(agent, &output), 0);
        std::string expected;
        for (int i = 0; i < c.reports; i++)
            expected += "begin\nend\n";
        EXPECT_EQ(output, expected);
        EXPECT_EQ(count_of(read_file(dir + "/calls"), "nvmlShutdown"), c.quits ? 1 : 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

TEST_F(request_loop_test, quit_ends_the_agent_while_its_input_is_still_open)
{
    scenario("devices 0\n");
    start();
    EXPECT_EQ(request(), "begin\nend\n");
    send_line(agent, "quit\n");
    std::string rest;
    EXPECT_EQ(finish_agent(agent, &rest, /*close_input=*/false), 0);
    EXPECT_EQ(rest, "");
}

// How many reports an input asks for: read as the agent reads it, 255 bytes at
// most at a time and never past a line feed, each piece a request unless its
// first four bytes are "quit", which ends the reading.
int reports_asked_by(const std::string &input)
{
    int reports = 0;
    for (size_t at = 0; at < input.size();) {
        size_t line_feed = input.find('\n', at);
        size_t end = line_feed == std::string::npos ? input.size() : line_feed + 1;
        std::string piece = input.substr(at, std::min<size_t>(end - at, 255));
        if (piece.compare(0, 4, "quit") == 0 && piece.size() >= 4)
            break;
        reports++;
        at += piece.size();
    }
    return reports;
}

struct hostile_case {
    const char *what;
    std::string input;
    std::string after_a_report; // sent once the input's reports are read, then input closes
};

std::string all_bytes(void)
{
    std::string bytes;
    for (int b = 0; b < 256; b++)
        bytes += static_cast<char>(b);
    return bytes;
}

TEST_F(request_loop_test, hostile_input_gives_the_reports_its_pieces_ask_for_and_nothing_else)
{
    using namespace std::string_literals;
    const hostile_case cases[] = {
        {"every byte value, twice", all_bytes() + all_bytes() + "\n", ""},
        {"a NUL before quit", "\0quit\n\n"s, ""},
        {"a NUL inside quit", "qu\0it\n"s, ""},
        {"quit, then a NUL", "quit\0\n\n"s, ""},
        {"a NUL line", "\0\n\0\0\n"s, ""},
        {"CR LF line ends", "\r\n\r\nquit\r\n\r\n", ""},
        {"a line of 1 MiB", std::string(1 << 20, 'x') + "\n", ""},
        {"a last line without its line feed", "\n\nabc", ""},
        {"quit without its line feed", "\nquit", ""},
        {"qui at end of input", "\nqui", ""},
        {"a flood of empty lines", std::string(20000, '\n'), ""},
        {"input closed in the middle of a line", "\n", "half a li"},
        {"input closed in the middle of quit", "\n", "qu"},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario("devices 0\n");
        start();
        send_line(agent, c.input);
        int expected = reports_asked_by(c.input);
        std::string output;
        if (!c.after_a_report.empty()) {
            for (int i = 0; i < expected; i++)
                output += next_report(agent);
            send_line(agent, c.after_a_report);
            expected = reports_asked_by(c.input + c.after_a_report);
        }
        std::string rest;
        EXPECT_EQ(finish_agent(agent, &rest), 0);
        output += rest;
        EXPECT_EQ(count_of(output, "begin\nend\n"), expected);
        EXPECT_EQ(output.size(), 10u * static_cast<size_t>(expected)) << "reports and nothing else";
        EXPECT_EQ(stderr_text(), "");
    }
}

// A daemon may leave SIGPIPE ignored (the test process does, and the agent
// inherits that) or blocked (a threaded daemon's spawning thread): either way
// the agent must end when its reader is gone.
TEST_F(request_loop_test, the_agent_ends_when_its_reader_goes_away)
{
    scenario("gpu 0\nclock 1410\nfail nvmlDeviceGetFanSpeed 999\n");
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGPIPE blocked" : "SIGPIPE ignored");
        agent_options o = options();
        if (blocked)
            o.blocked_signals = {SIGPIPE};
        start(o);
        EXPECT_EQ(request(), report_of(metric(host, 0, "clockspeed", "1410")));
        close(agent.output);
        agent.output = -1;
        send_line(agent, "\n");
        EXPECT_EQ(finish_agent(agent, nullptr, /*close_input=*/false), -1);
        EXPECT_EQ(agent.term_signal, SIGPIPE);
    }
}

// Only --health, --use, --links, --mig and --activity, each once, --host NAME
// once with a name a metric line can carry, and --version alone are understood.
TEST_F(request_loop_test,
       any_other_argument_gives_usage_without_reading_input_or_starting_the_library)
{
    const std::vector<std::vector<std::string>> argument_lists = {
        {"-h"},
        {"--help"},
        {"quit"},
        {""},
        {"a", "b"},
        {"--HEALTH"},
        {"--health=1"},
        {"--healthy"},
        {"--use", "x"},
        {"--health", "--health"},
        {"--use", "--health", "--use"},
        {"--version", "--health"},
        {"--health", "--version"},
        {"--mig", "--use", "--mig"},
        {"--links", "--links"},
        {"--activity", "--use", "--activity"},
        {"--Activity"},
        {"--activity=1"},
        {"--link"},
        {"--MIG"},
        {"--version", ""},
        {"-v"},
        {"--host"},
        {"--host", ""},
        {"--host", std::string(65, 'h')},
        {"--host", "node:17"},
        {"--host", "node 17"},
        {"--host", std::string("node") + '\x01' + "17"},
        {"--host", "node\x7f"},
        {"--host", std::string("n") + static_cast<char>(0xc3) + static_cast<char>(0xb6) + "de"},
        {"--host", "a", "--host", "b"},
        {"--health", "--host"},
    };
    for (const auto &args : argument_lists) {
        SCOPED_TRACE(testing::PrintToString(args));
        agent_options o = options();
        o.args = args;
        start(o);
        std::string output;
        // The input stays open: an agent that read it would never end.
        EXPECT_EQ(finish_agent(agent, &output, /*close_input=*/false), 0);
        EXPECT_EQ(output, "");
        EXPECT_EQ(stderr_text(), "usage\n");
        EXPECT_EQ(read_file(dir + "/calls"), "") << "the library must not be touched";
    }
}

TEST_F(request_loop_test, version_prints_the_version_alone)
{
    agent_options o = options();
    o.args = {"--version"};
    start(o);
    std::string output;
    EXPECT_EQ(finish_agent(agent, &output, /*close_input=*/false), 0);
    EXPECT_EQ(output, "gpu_sensor " PROJECT_VERSION "\n");
    EXPECT_EQ(stderr_text(), "");
    EXPECT_EQ(read_file(dir + "/calls"), "") << "the library must not be touched";
}

// --host NAME stands for the host name in every line, and gethostname is not
// asked: here it would cut the name without its NUL, which ends the agent.
TEST_F(request_loop_test, a_host_name_given_is_the_one_every_line_carries)
{
    scenario("gpu 0\nclock 1410\nuuid GPU-a\nfail nvmlDeviceGetFanSpeed 999\n");
    struct host_case {
        std::string name;
        std::vector<std::string> groups;
        std::string lines; // after the host's ":gpu.0."
    };
    const host_case cases[] = {
        {"node17.rack3", {}, "clockspeed:1410"},
        {std::string(64, 'n'), {}, "clockspeed:1410"},
        {"!~", {}, "clockspeed:1410"},
        {"gpu-node", {"--health", "--use", "--links", "--mig", "--activity"}, ""},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.name);
        agent_options o = options();
        o.args = c.groups;
        o.args.insert(o.args.begin(), {"--host", c.name});
        set_env(o, "LD_PRELOAD=" TRUNCATING_GETHOSTNAME);
        set_env(o, "TRUNCATED_HOSTNAME=" + std::string(80, 'c'));
        start(o);
        const std::string report = request();
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
        if (!c.lines.empty()) {
            EXPECT_EQ(report, report_of(c.name + ":gpu.0." + c.lines + "\n"));
        }
        std::istringstream lines(report);
        int metric_lines = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line == "begin" || line == "end")
                continue;
            metric_lines++;
            EXPECT_EQ(line.rfind(c.name + ":gpu.0.", 0), 0u) << line;
        }
        EXPECT_GE(metric_lines, 1);
    }
}

// Linux allows host names of up to 64 characters; the kernel refuses longer ones.
TEST_F(request_loop_test, host_names_of_up_to_64_characters_are_served)
{
    scenario("gpu 0\nclock 1410\nfail nvmlDeviceGetFanSpeed 999\n");
    for (size_t length : {1, 63, 64}) {
        SCOPED_TRACE(length);
        agent_options o = options();
        o.hostname = std::string(length, 'a');
        start(o);
        std::string first = request();
        int status = finish_agent(agent);
        if (status == namespace_refused)
            GTEST_SKIP() << "a new UTS namespace is refused here";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(first, report_of(metric(o.hostname, 0, "clockspeed", "1410")));
        EXPECT_EQ(stderr_text(), "");
    }
}

// Where gethostname cuts a long name without an error, the missing NUL tells:
// nothing is served and the library is not started.
TEST_F(request_loop_test, a_host_name_cut_without_its_nul_is_refused)
{
    for (size_t length : {64, 65, 80}) {
        SCOPED_TRACE(length);
        agent_options o = options();
        set_env(o, "LD_PRELOAD=" TRUNCATING_GETHOSTNAME);
        set_env(o, "TRUNCATED_HOSTNAME=" + std::string(length, 'c'));
        write_file(dir + "/calls", "");
        start(o);
        send_line(agent, "\n");
        std::string output;
        bool fits = length <= 64;
        EXPECT_EQ(finish_agent(agent, &output), fits ? 0 : 1);
        EXPECT_EQ(stderr_text(), fits ? "" : "init_hostname error\n");
        EXPECT_EQ(output.empty(), !fits);
        EXPECT_EQ(count_of(read_file(dir + "/calls"), "nvmlInit_v2"), fits ? 1 : 0);
    }
}

} // namespace

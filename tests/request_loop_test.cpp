// The request loop: what ends the agent, how lines become reports, usage and host name.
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

TEST_F(request_loop_test, any_argument_gives_usage_without_reading_input_or_starting_the_library)
{
    const std::vector<std::vector<std::string>> argument_lists = {
        {"-h"}, {"--help"}, {"quit"}, {""}, {"a", "b"}};
    for (const auto &args : argument_lists) {
        SCOPED_TRACE(args[0]);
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

TEST_F(request_loop_test, the_host_name_must_fit_64_bytes_with_its_nul)
{
    scenario("gpu 0\nclock 1410\nfail nvmlDeviceGetFanSpeed 999\n");
    // 63 characters fit.
    agent_options o = options();
    o.hostname = std::string(63, 'a');
    start(o);
    std::string first = request();
    std::string rest;
    int status = finish_agent(agent, &rest);
    if (status == namespace_refused)
        GTEST_SKIP() << "a new UTS namespace is refused here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first, report_of(metric(o.hostname, 0, "clockspeed", "1410")));

    // 64 characters do not: nothing is served and the library is not started.
    o.hostname = std::string(64, 'b');
    start(o);
    EXPECT_EQ(finish_agent(agent, &rest, /*close_input=*/false), 1);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(stderr_text(), "init_hostname error\n");
    EXPECT_EQ(count_of(read_file(dir + "/calls"), "nvmlInit_v2"), 1) << "only the first run's";
}

} // namespace

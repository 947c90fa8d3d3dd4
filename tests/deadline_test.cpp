// --deadline: GPUs read side by side, a hung GPU written as stalled within the
// deadline, its job's lines never in a later report, and the agent's end with
// a job stuck in the library. Times are asserted as orders of magnitude: the
// deadline is the real clock's, on a machine that may be loaded.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>

#include "agent_harness.h"

namespace {

class deadline_test : public agent_test {
protected:
    agent_options with_release(const std::vector<std::string> &args) const
    {
        agent_options o = options();
        o.args = args;
        set_env(o, "SIMNVML_RELEASE=" + dir + "/release");
        return o;
    }
    void release(void) { write_file(dir + "/release", ""); }
    // The first report with no GPU stalled, once the hangs are released: the
    // stuck call returns within a millisecond, its job a little later.
    std::string first_answered_report(void)
    {
        std::string report;
        for (int tries = 0; tries < 50; tries++) {
            usleep(10000);
            report = request();
            if (report.find(".stalled:") == std::string::npos)
                break;
        }
        EXPECT_EQ(report.find(".stalled:"), std::string::npos) << report;
        return report;
    }
    // A report and the seconds it took.
    std::string timed_request(double *seconds)
    {
        const auto before = std::chrono::steady_clock::now();
        std::string report = request();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        return report;
    }
    // The reports of an agent without --deadline on the same scenario.
    std::vector<std::string> sequential_reports(const std::vector<std::string> &args, int n)
    {
        start_with(args);
        std::vector<std::string> reports;
        for (int i = 0; i < n; i++)
            reports.push_back(request());
        EXPECT_EQ(finish_agent(agent), 0);
        return reports;
    }
};

// Two GPUs, the second of which a test hangs; MEMFREE tells a report's
// readings from an earlier one's.
std::string two_gpus(int memfree)
{
    std::string memory = "memory 1000 " + std::to_string(memfree) + " 100\n";
    return "gpu 0\nname NVIDIA A100-SXM4-40GB\nuuid GPU-0000\n" + memory +
           "recoveryaction 0\necc 1\n"
           "gpu 1\nname NVIDIA H100 80GB HBM3\nuuid GPU-1111\n" +
           memory + "recoveryaction 0\necc 1\n";
}

// The report with the lines of each GPU in stalled (by index) taken out, and
// the stalled lines' values, in order, into *stalled_ms; "" where a stalled
// GPU has other lines, or a GPU's stalled line does not follow its turn.
std::string without_stalled(const std::string &report, const std::string &host,
                            std::vector<long long> *stalled_ms)
{
    std::istringstream lines(report);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = host + ":gpu.";
        const size_t key = line.find('.', prefix.size());
        if (line.rfind(prefix, 0) == 0 && key != std::string::npos &&
            line.compare(key, 9, ".stalled:") == 0) {
            stalled_ms->push_back(std::stoll(line.substr(key + 9)));
            continue;
        }
        kept += line + "\n";
    }
    return kept;
}

// A GPU's lines of a report, in order.
std::string lines_of_gpu(const std::string &report, const std::string &host, unsigned int gpu)
{
    std::istringstream lines(report);
    std::string kept;
    const std::string prefix = host + ":gpu." + std::to_string(gpu) + ".";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            kept += line + "\n";
    return kept;
}

struct hang_case {
    const char *what;
    std::vector<std::string> args;
    std::string hang;                  // the scenario's hang line
    int normal_reports;                // before the hang bites
    std::vector<unsigned int> stalled; // the GPUs written as stalled then
    bool written_late;                 // the hang written after the first report
};

// One GPU hung in each of these: its lines give way to its stalled line within
// the deadline, the other GPU's stay whole; once released, the next report
// that has its lines has this report's readings, not the stuck job's.
TEST_F(deadline_test, a_hung_call_stalls_its_gpu_alone_and_its_lines_never_come_later)
{
    const hang_case cases[] = {
        {"the name", {"--deadline", "300"}, "hang nvmlDeviceGetName 1", 0, {1}, false},
        {"the memory", {"--deadline", "300"}, "hang nvmlDeviceGetMemoryInfo 1", 0, {1}, false},
        {"the fields, at a deadline of 100 ms",
         {"--deadline", "100", "--health"},
         "hang nvmlDeviceGetFieldValues 1",
         0,
         {1},
         false},
        {"the samples",
         {"--activity", "--deadline", "300"},
         "hang nvmlDeviceGetSamples 1",
         0,
         {1},
         false},
        // The node's: the wait is asked once a GPU is registered, from the second report.
        {"the Xid wait",
         {"--deadline", "300", "--health"},
         "hang nvmlEventSetWait_v2 -",
         1,
         {0, 1},
         false},
        // Read again at the count, a scenario's hang of it bites at the count after.
        {"the count", {"--deadline", "300"}, "hang nvmlDeviceGetCount_v2 -", 2, {0, 1}, true},
    };
    for (const hang_case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir + "/release").c_str());
        std::vector<std::string> sequential_args;
        for (const std::string &arg : c.args)
            if (arg != "--deadline" && arg.find_first_not_of("0123456789") != std::string::npos)
                sequential_args.push_back(arg);
        scenario(two_gpus(500));
        const std::vector<std::string> reference =
            sequential_reports(sequential_args, c.normal_reports + 1);
        const long long deadline_ms = std::stoll(c.args[c.args[0] == "--deadline" ? 1 : 2]);

        scenario(c.written_late ? two_gpus(500) : c.hang + "\n" + two_gpus(500));
        start(with_release(c.args));
        for (int i = 0; i < c.normal_reports; i++) {
            EXPECT_EQ(request(), reference[static_cast<size_t>(i)]) << "report " << i + 1;
            if (c.written_late && i == 0)
                scenario(c.hang + "\n" + two_gpus(500));
        }
        double seconds = 0;
        const std::string report = timed_request(&seconds);
        EXPECT_GE(seconds, 0.8 * static_cast<double>(deadline_ms) / 1000) << report;
        EXPECT_LT(seconds, 10.0 * static_cast<double>(deadline_ms) / 1000 + 2) << report;
        std::vector<long long> stalled_ms;
        std::string expected = reference.back();
        for (unsigned int gpu : c.stalled) {
            const std::string lines = lines_of_gpu(expected, host, gpu);
            expected.erase(expected.find(lines), lines.size());
        }
        EXPECT_EQ(without_stalled(report, host, &stalled_ms), expected);
        ASSERT_EQ(stalled_ms.size(), c.stalled.size()) << report;
        for (size_t i = 0; i < c.stalled.size(); i++) {
            EXPECT_NE(
                report.find(metric(host, c.stalled[i], "stalled", std::to_string(stalled_ms[i]))),
                std::string::npos);
            EXPECT_GE(stalled_ms[i], deadline_ms * 8 / 10);
            EXPECT_LT(stalled_ms[i], 10 * deadline_ms + 2000);
        }

        // Released, with new readings: the stuck job ends on the old ones,
        // which no report may show.
        scenario(two_gpus(600));
        release();
        const std::string after = first_answered_report();
        for (unsigned int gpu : {0U, 1U}) {
            EXPECT_NE(after.find(metric(host, gpu, "memfree", "600")), std::string::npos) << after;
            EXPECT_EQ(after.find(metric(host, gpu, "memfree", "500")), std::string::npos) << after;
        }
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

// A stuck job that ends while a later report still waits (for GPU 0, slow
// in every report) is not that report's: its GPU stays stalled there, and the
// report after reads it afresh.
TEST_F(deadline_test, a_job_that_ends_during_a_later_report_is_thrown_away)
{
    const std::string slow_gpu_0 = "hang nvmlDeviceGetMemoryInfo 0 700\n";
    scenario(slow_gpu_0 + "hang nvmlDeviceGetName 1 1500\n" + two_gpus(500));
    start(with_release({"--deadline", "1000"}));
    std::vector<long long> stalled_ms;
    const std::string first = request(); // GPU 1's job ends 500 ms into the next report
    EXPECT_EQ(without_stalled(first, host, &stalled_ms).find("gpu.1."), std::string::npos);
    ASSERT_EQ(stalled_ms.size(), 1U) << first;
    scenario(slow_gpu_0 + two_gpus(600));
    const std::string second = request();
    EXPECT_EQ(lines_of_gpu(second, host, 1).rfind(host + ":gpu.1.stalled:", 0), 0U) << second;
    EXPECT_EQ(lines_of_gpu(second, host, 1).find("memfree"), std::string::npos) << second;
    const std::string third = request();
    EXPECT_NE(third.find(metric(host, 1, "memfree", "600")), std::string::npos) << third;
    EXPECT_EQ(third.find(".stalled:"), std::string::npos) << third;
    EXPECT_EQ(finish_agent(agent), 0);
}

// A hang released after 1, 2 and 5 reports: its GPU stalls that long, its
// stall growing from report to report (no report waits for it: a report
// right after another finds it stalled as long), and comes back with fresh
// readings.
TEST_F(deadline_test, a_stall_grows_until_its_hang_is_released)
{
    for (int stalled_reports : {1, 2, 5}) {
        SCOPED_TRACE(stalled_reports);
        unlink((dir + "/release").c_str());
        scenario("hang nvmlDeviceGetName 1\n" + two_gpus(500));
        start(with_release({"--deadline", "100"}));
        long long last = -1;
        for (int i = 0; i < stalled_reports; i++) {
            usleep(30000); // a stall grows with time, not with reports
            std::vector<long long> stalled_ms;
            const std::string report = request();
            without_stalled(report, host, &stalled_ms);
            ASSERT_EQ(stalled_ms.size(), 1U) << report;
            EXPECT_GT(stalled_ms[0], last) << report;
            EXPECT_EQ(lines_of_gpu(report, host, 1),
                      metric(host, 1, "stalled", std::to_string(stalled_ms[0])));
            last = stalled_ms[0];
        }
        scenario(two_gpus(700));
        release();
        const std::string after = first_answered_report();
        EXPECT_NE(after.find(metric(host, 1, "memfree", "700")), std::string::npos) << after;
        EXPECT_EQ(after.find(metric(host, 1, "memfree", "500")), std::string::npos) << after;
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

// The hour's clear is the GPU's own job's: a GPU hung in it stalls, and its
// account carries on once it answers; the other GPU's is kept meanwhile.
TEST_F(deadline_test, a_hang_in_the_hours_clear_holds_that_gpus_account_alone)
{
    clock_at(utc(10, 5));
    scenario("hang nvmlDeviceClearEccErrorCounts 1\n" + two_gpus(500));
    start(with_release({"--deadline", "200"}));
    std::string first = request(); // GPU 0 armed; GPU 1 stuck arming
    EXPECT_NE(first.find(host + ":gpu.1.stalled:"), std::string::npos) << first;
    EXPECT_EQ(lines_of_gpu(first, host, 0).find("prevhr"), std::string::npos) << first;
    release();
    const std::string armed = first_answered_report();
    // Both armed: in the same hour, the counts taken at arming (none).
    EXPECT_NE(armed.find(metric(host, 0, "prevhrsbiteccerror", "0")), std::string::npos) << armed;
    EXPECT_NE(armed.find(metric(host, 1, "prevhrsbiteccerror", "0")), std::string::npos) << armed;
    // An hour later, each GPU's errors of the hour.
    scenario("gpu 0\nname A\necc 1\neccerrors 3 0\ngpu 1\nname B\necc 1\neccerrors 5 0\n");
    clock_at(utc(11, 5));
    const std::string later = request();
    EXPECT_NE(later.find(metric(host, 0, "prevhrsbiteccerror", "3")), std::string::npos) << later;
    EXPECT_NE(later.find(metric(host, 1, "prevhrsbiteccerror", "5")), std::string::npos) << later;
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceClearEccErrorCounts gpu=1"), 2);
}

// Xid events of a GPU that hangs are kept for it: drained by the node while
// its job is stuck, they count once it answers again.
TEST_F(deadline_test, a_stuck_gpus_xids_count_once_it_answers)
{
    scenario("hang nvmlDeviceGetName 1\n" + two_gpus(500));
    start(with_release({"--deadline", "200", "--health"}));
    request(); // both registered by the node; GPU 1 stuck
    scenario("hang nvmlDeviceGetName 1\n" + two_gpus(500) + "xid 79\nxid 48\n");
    for (int i = 0; i < 2; i++) {
        const std::string stalled = request(); // the events drained, GPU 1 still stuck
        EXPECT_NE(stalled.find(host + ":gpu.1.stalled:"), std::string::npos) << stalled;
    }
    release();
    const std::string after = first_answered_report();
    EXPECT_NE(after.find(metric(host, 1, "xid", "48") + metric(host, 1, "xidcount", "2")),
              std::string::npos)
        << after;
    EXPECT_NE(after.find(metric(host, 0, "xidcount", "0")), std::string::npos) << after;
    EXPECT_EQ(finish_agent(agent), 0);
}

// Eight GPUs whose every call takes 2 ms: read side by side, the report comes
// in a fraction of the time one after another takes, with the same lines.
TEST_F(deadline_test, eight_slow_gpus_are_read_side_by_side)
{
    std::string gpus = "latency 2000\n";
    for (int i = 0; i < 8; i++)
        gpus += "gpu " + std::to_string(i) + "\nname NVIDIA H100 80GB HBM3\nuuid GPU-" +
                std::to_string(i) + "\nmemory 1000 500 100\nclock 1980\ntemperature 40\n" +
                "powerdraw 300000\nfanspeed 30\n";
    scenario(gpus);
    const std::vector<std::string> args = {"--health", "--use"};
    start_with(args);
    double sequential = 0;
    const std::string first = timed_request(&sequential);
    const std::string expected = timed_request(&sequential);
    EXPECT_EQ(finish_agent(agent), 0);

    std::vector<std::string> with_deadline = args;
    with_deadline.insert(with_deadline.end(), {"--deadline", "10000"});
    start_with(with_deadline);
    double side_by_side = 0;
    EXPECT_EQ(timed_request(&side_by_side), first);
    EXPECT_EQ(timed_request(&side_by_side), expected);
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_GT(sequential, 8 * 10 * 0.002) << "each GPU's ten calls and more";
    EXPECT_LT(side_by_side, sequential / 2) << side_by_side << " s against " << sequential << " s";
}

enum class ending { quit, end_of_input, sigterm };

struct ending_case {
    const char *what;
    ending how;
    bool stuck;
};

// The agent ends as it does without --deadline, a job stuck in the library or
// none; with one stuck, quit leaves the library as it is: no shutdown, no
// sample freed under the worker.
TEST_F(deadline_test, the_agent_ends_with_a_job_stuck_as_without)
{
    const ending_case cases[] = {
        {"quit, none stuck", ending::quit, false},
        {"quit, one stuck", ending::quit, true},
        {"end of input, one stuck", ending::end_of_input, true},
        {"SIGTERM, one stuck", ending::sigterm, true},
    };
    for (const ending_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir + "/calls", "");
        scenario(std::string(c.stuck ? "hang nvmlDeviceGetName 1\n" : "") + "gpu 0\nname A\n" +
                 "uuid GPU-a\ngpm 1\ngpu 1\nname B\n");
        start_with({"--deadline", "100", "--activity"});
        const std::string report = request();
        EXPECT_EQ(report.find(".stalled:") != std::string::npos, c.stuck) << report;
        const auto before = std::chrono::steady_clock::now();
        std::string rest;
        int status = 0;
        if (c.how == ending::quit) {
            send_line(agent, "quit\n");
            status = finish_agent(agent, &rest, false);
        } else if (c.how == ending::end_of_input) {
            status = finish_agent(agent, &rest);
        } else {
            kill(agent.pid, SIGTERM);
            status = finish_agent(agent, &rest, false);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        EXPECT_LT(seconds, 5.0) << "a stuck worker must not hold the end";
        EXPECT_EQ(rest, "");
        if (c.how == ending::sigterm) {
            EXPECT_EQ(agent.term_signal, SIGTERM);
        } else {
            EXPECT_EQ(status, 0);
        }
        const bool shut_down = c.how == ending::quit && !c.stuck;
        EXPECT_EQ(count_calls(calls(), "nvmlShutdown"), shut_down ? 1 : 0);
        EXPECT_EQ(count_calls(calls(), "nvmlGpmSampleFree"), shut_down ? 2 : 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

// A GPU count that grows while a GPU is stuck: the new GPU's lines come in
// the same report, the stuck one's stall goes on.
TEST_F(deadline_test, a_count_that_grows_while_a_gpu_is_stuck)
{
    scenario("hang nvmlDeviceGetName 0\ngpu 0\nname A\ngpu 1\nname B\n");
    start(with_release({"--deadline", "200"}));
    std::string report = request();
    EXPECT_EQ(lines_of_gpu(report, host, 1),
              metric(host, 1, "name", "B") + metric(host, 1, "fanspeed", "0"));
    scenario("hang nvmlDeviceGetName 0\ngpu 0\nname A\ngpu 1\nname B\ngpu 2\nname C\n");
    report = request();
    std::vector<long long> stalled_ms;
    EXPECT_EQ(without_stalled(report, host, &stalled_ms),
              report_of(metric(host, 1, "name", "B") + metric(host, 1, "fanspeed", "0") +
                        metric(host, 2, "name", "C") + metric(host, 2, "fanspeed", "0")));
    ASSERT_EQ(stalled_ms.size(), 1U);
    EXPECT_GE(stalled_ms[0], 200 * 8 / 10) << "stalled since the first report";
    release();
    EXPECT_EQ(finish_agent(agent), 0);
}

// A stall of a minute or more, under --health, is a GPU to reboot for: its
// health line follows its stalled line. A shorter one has none.
TEST_F(deadline_test, a_stall_of_a_minute_is_health_2)
{
    scenario("hang nvmlDeviceGetMemoryInfo 1\n" + two_gpus(500));
    start(with_release({"--deadline", "100", "--health"}));
    const auto began = std::chrono::steady_clock::now();
    std::string report = request();
    EXPECT_EQ(lines_of_gpu(report, host, 1).find(".health:"), std::string::npos) << report;
    for (;;) {
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (waited > 60.2)
            break;
        usleep(static_cast<useconds_t>((60.2 - waited) * 1e6) + 1000);
    }
    report = request();
    std::vector<long long> stalled_ms;
    without_stalled(report, host, &stalled_ms);
    ASSERT_EQ(stalled_ms.size(), 1U) << report;
    EXPECT_GE(stalled_ms[0], 60000);
    EXPECT_EQ(lines_of_gpu(report, host, 1),
              metric(host, 1, "stalled", std::to_string(stalled_ms[0])) +
                  metric(host, 1, "health", "2"));
    EXPECT_NE(lines_of_gpu(report, host, 0).find(metric(host, 0, "health", "0")), std::string::npos)
        << "another GPU's stall is not this one's";
    release();
    EXPECT_EQ(finish_agent(agent), 0);
}

// A GPU fallen off the bus is that GPU's health alone: GPU 1 answers
// NVML_ERROR_GPU_IS_LOST while GPU 0, read side by side, is still inside its
// own health readings (its remapped rows take 300 ms).
TEST_F(deadline_test, another_gpus_lost_answer_is_not_this_ones)
{
    scenario("hang nvmlDeviceGetRemappedRows 0 300\n" + two_gpus(500) +
             "fail nvmlDeviceGetMemoryInfo 15\n");
    start_with({"--deadline", "5000", "--health"});
    const std::string report = request();
    EXPECT_NE(report.find(metric(host, 0, "health", "0")), std::string::npos) << report;
    EXPECT_NE(report.find(metric(host, 1, "health", "2")), std::string::npos) << report;
    EXPECT_EQ(finish_agent(agent), 0);
}

// Each GPU's lines, at their widest, fit the buffer they are written into:
// two GPUs of 64 MIG devices with every group give the same report side by
// side as one after another.
TEST_F(deadline_test, the_widest_gpus_fit_their_buffers)
{
    scenario(widest_gpu(0, 64) + widest_gpu(1, 64));
    const std::vector<std::string> every = {"--health", "--use", "--links", "--mig", "--activity"};
    agent_options o = options();
    o.hostname = std::string(64, 'h');
    o.args = every;
    clock_at_ms(default_clock * 1000);
    ASSERT_TRUE(start_agent(agent, o, dir + "/stderr"));
    const std::string first = request();
    clock_at_ms(default_clock * 1000 + 1500);
    const std::string second = request();
    const int status = finish_agent(agent);
    if (status == namespace_refused)
        GTEST_SKIP() << "no new UTS namespace here";
    EXPECT_EQ(status, 0);
    EXPECT_NE(second.find(".mig.63.xidcount:"), std::string::npos) << "every line, to the last";

    o.args.insert(o.args.end(), {"--deadline", "20000"});
    clock_at_ms(default_clock * 1000);
    ASSERT_TRUE(start_agent(agent, o, dir + "/stderr"));
    EXPECT_EQ(request(), first);
    clock_at_ms(default_clock * 1000 + 1500);
    EXPECT_EQ(request(), second);
    EXPECT_EQ(finish_agent(agent), 0);
}

} // namespace

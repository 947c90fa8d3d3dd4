// The --activity group: each reading over the interval since the previous
// report, with the agent's clock (and the simulated library's, the same one)
// moved by the test, report by report.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace {

// A report's activity lines, "key:value" each (the GPU's own without
// "gpu.N.", its MIG devices' with "mig.S."), space-separated, in order.
std::string activity_of(const std::string &report, unsigned int gpu = 0)
{
    // A line whose key is not here is dropped before the comparison, so a key new to the group has
    // to be added, or the tests that compare through activity_of will not notice it.
    static const char *const keys[] = {"activityms",  "utilgpuavg", "utilmemavg",  "poweravg",
                                       "powercapped", "swthermal",  "hwthermal",   "powerbrake",
                                       "gractive",    "smactive",   "smoccupancy", "tensoractive",
                                       "dramactive"};
    // The dot at the end keeps the prefix of GPU 1 from matching the lines of GPU 10.
    const std::string prefix = ":gpu." + std::to_string(gpu) + ".";
    std::istringstream lines(report);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(prefix);
        size_t colon = line.rfind(':');
        // The last colon is the one before the value. Where it lies inside the prefix there is no
        // key to read, and the length computed for path below would wrap round, size_t being
        // unsigned.
        if (at == std::string::npos || colon == std::string::npos || colon < at + prefix.size())
            continue;
        const std::string path = line.substr(at + prefix.size(), colon - at - prefix.size());
        // Of "host:gpu.0.mig.1.gractive:30" path is "mig.1.gractive" and key "gractive". Only the
        // key is compared; the output keeps "mig.1.gractive:30", so a test sees which MIG device a
        // value was written for.
        const size_t dot = path.rfind('.');
        const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
        for (const char *activity_key : keys)
            if (key == activity_key)
                out += (out.empty() ? "" : " ") + line.substr(at + prefix.size());
    }
    return out;
}

// One report: the clock, in ms after the agents' default one, GPU 0's
// scenario lines (after its UUID, GPU-a unless they give another), the
// activity lines expected, and any global scenario lines.
struct step {
    // Counted from the start of the case, not from the previous step: reports at 10000 and 13000
    // are 3000 ms apart and expect activityms:3000.
    long long ms;
    std::string gpu;
    // Compared whole, so the order of the lines counts too. An empty string demands that GPU 0 has
    // no line of the group at all, activityms included.
    std::string expected;
    // set_step puts these ahead of "gpu 0", because what follows that line belongs to the GPU.
    std::string global = "";
};

struct activity_case {
    const char *name;
    std::vector<step> steps;
    // A case that gives its own list replaces this one, so it has to name --activity again beside
    // --mig.
    std::vector<std::string> args = {"--activity"};
};

// default_clock is in seconds; the steps and clock_at_ms count in milliseconds.
constexpr long long start_ms = default_clock * 1000;

// Plays scripted reports against a running agent: set_step makes the simulated library and the
// clock say what a step states, request fetches a report, and activity_of cuts it down to what the
// step expects. Tests that also care how the values were obtained read the library's log of calls
// afterwards.
class activity_runner : public agent_test {
protected:
    void set_step(const step &s)
    {
        // A uuid line in s.gpu comes after GPU-a and takes its place. Each step states its
        // scenario afresh: a fail line given in one step is left out of the next, where the call
        // is expected to work again, and samples or counters still wanted have to be given once
        // more.
        scenario(s.global + "gpu 0\nuuid GPU-a\n" + s.gpu);
        clock_at_ms(start_ms + s.ms);
    }

    // Each case in an agent of its own, a report a step.
    void run(const std::vector<activity_case> &cases)
    {
        for (const activity_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Emptied for each case, so after run the log holds the calls of the last case alone.
            // The tests that count calls depend on it: they run a single case, or put the one they
            // count last.
            write_file(dir + "/calls", "");
            // In place before the agent starts, so that whatever it asks at start-up already meets
            // the first step's scenario and clock. The loop then sets the same step again, which
            // changes nothing.
            set_step(c.steps[0]);
            start_with(c.args);
            // All steps go to the same agent, as the starting points they test live in its memory:
            // a step's expectation depends on the steps before it, and cannot be moved alone.
            for (size_t i = 0; i < c.steps.size(); i++) {
                SCOPED_TRACE("report " + std::to_string(i + 1));
                set_step(c.steps[i]);
                EXPECT_EQ(activity_of(request()), c.steps[i].expected);
            }
            // Ends the agent in good order. Failed library calls in the steps must neither change
            // the exit status nor print anything to stderr.
            send_line(agent, "quit\n");
            EXPECT_EQ(finish_agent(agent), 0);
            EXPECT_EQ(stderr_text(), "");
        }
    }
};

// The interval, and the identity of the GPU at its two ends; energy as the
// reading that shows them.
TEST_F(activity_runner, the_interval_runs_from_the_previous_report_of_the_same_gpu)
{
    // Millijoules over the interval give milliwatts: 3500000 - 1000000 = 2500000 mJ in 10 s is
    // 250000 mW, 1 mJ in 3 s rounds down to 0, and 1000 mJ in 3 s to 333. Where the UUID changes
    // or cannot be read, the report has no line although the energy rose. After a report without a
    // UUID it takes two good ones to get a mean again: the first only sets the start.
    run({
        {"the first report takes the starting points",
         {{0, "energy 1000000\n", ""},
          {10000, "energy 3500000\n", "activityms:10000 poweravg:250000"},
          {13000, "energy 3500001\n", "activityms:3000 poweravg:0"}}},
        {"a mean rounded down",
         {{0, "energy 0\n", ""}, {3000, "energy 1000\n", "activityms:3000 poweravg:333"}}},
        {"another GPU at the index",
         {{0, "energy 1000000\n", ""},
          {10000, "uuid GPU-b\nenergy 9000000\n", ""},
          {20000, "uuid GPU-b\nenergy 10000000\n", "activityms:10000 poweravg:100000"}}},
        {"no UUID at the start",
         {{0, "energy 1000000\nfail nvmlDeviceGetUUID 999\n", ""},
          {10000, "energy 2000000\n", ""},
          {20000, "energy 3000000\n", "activityms:10000 poweravg:100000"}}},
        {"no UUID at the end",
         {{0, "energy 1000000\n", ""},
          {10000, "energy 2000000\nfail nvmlDeviceGetUUID 3\n", ""},
          {20000, "energy 3000000\n", ""},
          {30000, "energy 4000000\n", "activityms:10000 poweravg:100000"}}},
        {"an empty UUID is no identity",
         {{0, "uuid\nenergy 1000000\n", ""},
          {10000, "uuid\nenergy 2000000\n", ""},
          {20000, "energy 3000000\n", ""},
          {30000, "energy 4000000\n", "activityms:10000 poweravg:100000"}}},
        {"a UUID with a control byte is none either",
         {{0, "uuid GPU-\\x01a\nenergy 1000000\n", ""},
          {10000, "uuid GPU-\\x01a\nenergy 2000000\n", ""}}},
        {"nothing to follow it: no activityms", {{0, "", ""}, {10000, "", ""}}},
    });
}

TEST_F(activity_runner, poweravg_is_the_energy_over_the_interval)
{
    // A reading that gives no mean can still be the next start. After the fall from 5000000 to
    // 1000000, the next mean is 3500000 - 1000000 over 10 s, 250000 mW. After the jump to the
    // largest 64-bit value, the same value again gives 0. A failed read leaves no start, so the
    // one after it writes nothing, and 4500000 - 2000000 gives the next mean.
    run({
        {"the driver reloaded: the counter went down",
         {{0, "energy 5000000\n", ""},
          {10000, "energy 1000000\n", ""},
          {20000, "energy 3500000\n", "activityms:10000 poweravg:250000"}}},
        {"a failed read, then one that only takes the start",
         {{0, "energy 1000000\n", ""},
          {10000, "fail nvmlDeviceGetTotalEnergyConsumption 999\n", ""},
          {20000, "energy 2000000\n", ""},
          {30000, "energy 4500000\n", "activityms:10000 poweravg:250000"}}},
        {"a jump no GPU can draw",
         {{0, "energy 0\n", ""},
          {10000, "energy 18446744073709551615\n", ""},
          {20000, "energy 18446744073709551615\n", "activityms:10000 poweravg:0"}}},
    });
}

// The driver's samples, one a second, valued 10, 20, 30, 40 in turn (the one
// at the default clock is a 10).
TEST_F(activity_runner, utilgpuavg_and_utilmemavg_are_the_means_of_the_new_samples)
{
    // Each line gives the sample type (1 for the GPU, 2 for its memory), the ms between samples,
    // how many the ring holds, and the values used in turn.
    const std::string samples = "samples 1 1000 100 10 20 30 40\nsamples 2 1000 100 5\n";
    // The sample at 0 ms is the 10 already seen, so the report at 4000 averages 20, 30, 40 and 10
    // to 25, the one at 5000 has 20 alone, and the one at 7000 averages 30 and 40 to 35. With a
    // ring of 2, the report at 6000 finds only the samples of 5 s and 6 s, too late for its
    // interval. The inclusive driver returns 10 and 20 at 5000: unless the one already seen is
    // dropped, the mean would be 15 and not 20.
    run({
        {"the samples since the previous report",
         {{0, samples, ""},
          {4000, samples, "activityms:4000 utilgpuavg:25 utilmemavg:5"},
          {5000, samples, "activityms:1000 utilgpuavg:20 utilmemavg:5"},
          {7000, samples, "activityms:2000 utilgpuavg:35 utilmemavg:5"}}},
        {"no new sample (NOT_FOUND) keeps the start",
         {{0, samples, ""},
          {2000, samples + "fail nvmlDeviceGetSamples 6\n", ""},
          {4000, samples, "activityms:2000 utilgpuavg:25 utilmemavg:5"}}},
        {"NOT_FOUND, then a gap the ring no longer holds: no mean",
         {{0, "samples 1 1000 2 10 20 30 40\n", ""},
          {2000, "samples 1 1000 2 10 20 30 40\nfail nvmlDeviceGetSamples 6\n", ""},
          {6000, "samples 1 1000 2 10 20 30 40\n", ""},
          {7000, "samples 1 1000 2 10 20 30 40\n", "activityms:1000 utilgpuavg:40"}}},
        {"a failure, then a query from 0 that only takes the start",
         {{0, samples, ""},
          {4000, samples + "fail nvmlDeviceGetSamples 999\n", ""},
          {8000, samples, ""},
          {12000, samples, "activityms:4000 utilgpuavg:25 utilmemavg:5"}}},
        {"a driver that gives the last one seen again",
         {{0, "inclusive samples\n" + samples, ""},
          {4000, "inclusive samples\n" + samples, "activityms:4000 utilgpuavg:25 utilmemavg:5"},
          {5000, "inclusive samples\n" + samples, "activityms:1000 utilgpuavg:20 utilmemavg:5"}}},
        {"values of another type are no percentages: taken again after",
         {{0, samples, ""},
          {4000, samples + "samplevaluetype 3\n", ""},
          {8000, samples, ""},
          {12000, samples, "activityms:4000 utilgpuavg:25 utilmemavg:5"}}},
        {"a success that writes no sample: nothing left of the other type's query counts",
         {{0, "samples 1 1000 100 7\nblank samples 2\n", ""},
          {4000, "samples 1 1000 100 7\nblank samples 2\n", "activityms:4000 utilgpuavg:7"}}},
        {"a MIG-enabled GPU has none",
         {{0, samples + "migmode 1\nenergy 0\n", ""},
          {4000, samples + "migmode 1\nenergy 4000\n", "activityms:4000 poweravg:1000"}}},
    });
}

// More new samples than the buffer holds: each report asks on from the newest
// of a full buffer, and its mean is of every sample; a first report catches
// up with the newest the same way.
TEST_F(activity_runner, more_samples_than_the_buffer_holds)
{
    // One every 10 ms, 0, 0, 0, 100 in turn: 25 over any multiple of four.
    const std::string samples = "samples 1 10 1000 0 0 0 100\n";
    // At 10 ms a sample the intervals bring 100, 300 and 100 new ones. Only the 300 exceed the
    // buffer of 256, so the third report needs a second query, for the last 44.
    run({{"100, 300, then 100 new",
          {{0, samples, ""},
           {1000, samples, "activityms:1000 utilgpuavg:25"},
           {4000, samples, "activityms:3000 utilgpuavg:25"},
           {5000, samples, "activityms:1000 utilgpuavg:25"}}}});
    const std::vector<std::string> log = calls();
    // The first report asked on from each full buffer to the newest sample.
    const unsigned long long first = default_clock * 100ULL; // the newest at the start, in 10 ms
    // Samples are numbered here in steps of 10 ms since the epoch of the clock, and lastseen is in
    // microseconds, hence the factor 10000.
    auto asked_from = [&](unsigned long long sample) {
        return count_calls(log, "nvmlDeviceGetSamples gpu=0 type=1 lastseen=" +
                                    std::to_string(sample * 10000) + " count=256 rc=0");
    };
    EXPECT_EQ(count_calls(log, "nvmlDeviceGetSamples gpu=0 type=1 lastseen=0 count=256 rc=0"), 1);
    // The ring's 1000 samples end at first, so its oldest is first - 999 and the 256th is first -
    // 1000 + 256. A full buffer means there may be more: the first report asks on from its newest
    // until one comes back with fewer than 256, here 1000 - 768 = 232.
    EXPECT_EQ(asked_from(first - 1000 + 256), 1);
    EXPECT_EQ(asked_from(first - 1000 + 512), 1);
    EXPECT_EQ(asked_from(first - 1000 + 768), 1) << "the ring's last 232";
    EXPECT_EQ(asked_from(first), 1) << "the second report, from the newest";
    EXPECT_EQ(asked_from(first + 100), 1) << "the third, from the second's newest";
    EXPECT_EQ(asked_from(first + 100 + 256), 1) << "and again from its 256th";
    EXPECT_EQ(asked_from(first + 400), 1) << "the fourth, from the third's newest";
    // Queries of the four reports in order: four to catch up, one, two for the 300 samples, one. A
    // query more would show a report asking on after a buffer that was not full.
    EXPECT_EQ(count_calls(log, "nvmlDeviceGetSamples gpu=0 type=1"), 4 + 1 + 2 + 1);
}

// A mean is written only where the samples reach back to the interval's start:
// the oldest new one no later than two sample periods after it (the smallest
// gap between two of them; 1 s where there is one alone).
TEST_F(activity_runner, a_mean_is_written_only_where_the_samples_cover_the_interval)
{
    // One every 166 ms: a ring of 100 holds 16.6 s, one of 1000 166 s.
    run({
        {"a full ring that lost the start, then one that keeps up",
         {{0, "samples 1 166 100 100\n", ""},
          {60000, "samples 1 166 100 100\n", ""},
          {70000, "samples 1 166 100 100\n", "activityms:10000 utilgpuavg:100"}}},
        {"a ring that covers the interval",
         {{0, "samples 1 166 1000 100\n", ""},
          {60000, "samples 1 166 1000 100\n", "activityms:60000 utilgpuavg:100"}}},
        {"a buffer full twice over: every sample counts",
         {{0, "samples 1 10 1000 0 0 0 100\n", ""},
          {6000, "samples 1 10 1000 0 0 0 100\n", "activityms:6000 utilgpuavg:25"}}},
        {"one sample, 1.5 s after the start: within 2 s",
         {{0, "samples 1 1500 10 30\n", ""},
          {1500, "samples 1 1500 10 30\n", "activityms:1500 utilgpuavg:30"}}},
        {"one sample, 5 s after the start: no period shows it covers",
         {{0, "samples 1 5000 10 30\n", ""}, {5000, "samples 1 5000 10 30\n", ""}}},
    });
}

// A backlog larger than 17 buffers: a report asks 17 times at most, and the
// next one starts after the last sample those returned.
TEST_F(activity_runner, a_backlog_past_seventeen_buffers_is_read_seventeen_at_most)
{
    // The ring's 4500 samples are more than the 17 x 256 = 4352 that one report can read, so the
    // limit is reached in the first report as well as in the second.
    const std::string ring = "samples 1 1 4500 7\n"; // one a ms, the last 4.5 s kept
    // At 10000 the ring goes back only to 5501, far from the interval's start at 0, so there is no
    // mean. The report at 11000 goes on from 9852, before its own interval's start at 10000, and
    // has one.
    run({{"the start, then 10 s",
          {{0, ring, ""}, {10000, ring, ""}, {11000, ring, "activityms:1000 utilgpuavg:7"}}}});
    std::vector<std::string> log = calls();
    const unsigned long long at_10s = default_clock * 1000ULL + 10000; // ms
    std::vector<std::string> second;
    bool in_second = false;
    int reports = 0;
    for (const std::string &line : log) {
        // nvmlDeviceGetCount_v2 marks where a report begins in the log: the flag goes up at the
        // second such line and down again at the third, so second holds the calls of one report.
        if (line.rfind("nvmlDeviceGetCount_v2", 0) == 0)
            in_second = ++reports == 2;
        if (in_second)
            second.push_back(line);
    }
    EXPECT_EQ(count_calls(second, "nvmlDeviceGetSamples gpu=0 type=1"), 17);
    // The ring's oldest is 4499 ms before the report; 17 x 256 samples on, the next start.
    const unsigned long long next_start_us = (at_10s - 4499 + 17 * 256 - 1) * 1000;
    // The space after the number keeps a longer number that begins with the same digits from
    // matching.
    EXPECT_EQ(count_calls(log, "nvmlDeviceGetSamples gpu=0 type=1 lastseen=" +
                                   std::to_string(next_start_us) + " "),
              1)
        << "the third report's first query";
}

// The four shares, each from its own field's counter (ns) over the interval.
TEST_F(activity_runner, each_throttle_share_is_its_counter_over_the_interval)
{
    // The arguments are in the order of the lines: powercapped, swthermal, hwthermal, powerbrake.
    // Each holds the counter and its value type, and may end with a return code of the field's
    // own, as "0 3 15" does.
    auto fields = [](const char *power, const char *sw, const char *hw, const char *brake) {
        return std::string("field 74 ") + power + "\nfield 269 " + sw + "\nfield 270 " + hw +
               "\nfield 271 " + brake + "\n";
    };
    // The share is the counter's rise over the interval, both in ns: 2500000000 of 10000000000 is
    // 25, and 9999999999 rounds down to 99. Field 269 at one end and 75 at the other must not be
    // subtracted: 6000000000 - 1000000000 would pass for 50 percent. The report writes nothing and
    // keeps 75's value, from which the next rise of 2000000000 gives 20. A counter that fell, or a
    // read that failed, also costs a report before its share returns.
    run({
        {"shares of 10 s, rounded down, overlapping",
         {{0, fields("1000000000 3", "0 3", "0 2", "0 2"), ""},
          {10000, fields("3500000000 3", "9999999999 3", "8000000000 2", "1 2"),
           "activityms:10000 powercapped:25 swthermal:99 hwthermal:80 powerbrake:0"}}},
        {"capped at 100",
         {{0, fields("0 3", "0 3", "0 3", "0 3"), ""},
          {10000, fields("20000000000 3", "0 3", "0 3", "0 3"),
           "activityms:10000 powercapped:100 swthermal:0 hwthermal:0 powerbrake:0"}}},
        {"269 unknown: 75 in its place",
         {{0, "field 269 0 1 2\nfield 75 1000000000 3\n", ""},
          {10000, "field 269 0 1 2\nfield 75 6000000000 3\n", "activityms:10000 swthermal:50"}}},
        {"269 at one end, 75 at the other: taken again",
         {{0, "field 269 1000000000 3\n", ""},
          {10000, "field 269 0 1 2\nfield 75 6000000000 3\n", ""},
          {20000, "field 269 0 1 2\nfield 75 8000000000 3\n", "activityms:10000 swthermal:20"}}},
        {"a counter that went down, then up",
         {{0, "field 270 5000000000 3\n", ""},
          {10000, "field 270 1000000000 3\n", ""},
          {20000, "field 270 2000000000 3\n", "activityms:10000 hwthermal:10"}}},
        {"signed and double values are no counters",
         {{0, "field 74 0 4\nfield 270 0 0\nfield 271 0 2\n", ""},
          {10000, "field 74 5000000000 4\nfield 270 5000000000 0\nfield 271 5000000000 2\n",
           "activityms:10000 powerbrake:50"}}},
        {"a field's own failure leaves out its share alone",
         {{0, fields("0 3", "0 3", "0 3", "0 3"), ""},
          {10000, fields("1000000000 3", "0 3", "0 3", "0 3 15"),
           "activityms:10000 powercapped:10 swthermal:0 hwthermal:0"},
          {20000, fields("2000000000 3", "0 3", "0 3", "0 3"),
           "activityms:10000 powercapped:10 swthermal:0 hwthermal:0"}}},
        {"the call failing leaves out all four, taken again after",
         {{0, fields("0 3", "0 3", "0 3", "0 3"), ""},
          {10000, "fail nvmlDeviceGetFieldValues 999\n", ""},
          {20000, fields("0 3", "0 3", "0 3", "0 3"), ""},
          {30000, fields("1000000000 3", "0 3", "0 3", "0 3"),
           "activityms:10000 powercapped:10 swthermal:0 hwthermal:0 powerbrake:0"}}},
    });
}

// The throttle counters as each driver branch numbers them. The scenario gives
// them at R590's ids; simnvml serves them where its driver's branch has them
// (251 to 253 on R575 and R580) and power-smoothing settings where it has those.
TEST_F(activity_runner, the_throttle_counters_are_asked_as_the_drivers_branch_numbers_them)
{
    // Each rate is in ns per second and differs from the others, so a share tells which counter it
    // came from: swthermal is 50 from field 269 but 30 from field 75.
    const std::string counters = "field 74 0 3\nfieldrate 74 250000000\n"
                                 "field 75 0 3\nfieldrate 75 300000000\n"
                                 "field 269 0 3\nfieldrate 269 500000000\n"
                                 "field 270 0 3\nfieldrate 270 100000000\n"
                                 "field 271 0 3\nfieldrate 271 50000000\n";
    const std::string all = "activityms:10000 powercapped:25 swthermal:50 hwthermal:10 "
                            "powerbrake:5";
    // Where the branch is unknown or its numbers cannot be used, powercapped and swthermal remain,
    // from fields 74 and 75. hwthermal and powerbrake have no other field to fall back on and are
    // left out.
    const std::string from_75 = "activityms:10000 powercapped:25 swthermal:30";
    // 89 characters, more than the 80 the agent asks for, so that the text can fill the buffer and
    // leave no room for its NUL.
    const std::string long_text = "590.48.01" + std::string(80, '7');
    struct branch_case {
        const char *name;
        std::string driver; // the scenario's global lines
        std::string expected;
        const char *fields_asked; // GetFieldValues' count and first field, as logged
        // Added to the library directory: the one case that sets it loads a library that lacks the
        // version call.
        const char *library = "";
    };
    // The branch is the number before the first '.', and counts only with the dot and with at most
    // four digits. 5800 is thus taken as later than 590, while 58000, "590" without a dot and
    // "r590" fall back to field 75, as a failed version call does.
    const branch_case cases[] = {
        {"R590 and later: 269 to 271", "driver 590.48.01\n", all, "count=5 field=74"},
        {"no driver line: simnvml's R590", "", all, "count=5 field=74"},
        {"R575: 251 to 253", "driver 575.57.08\n", all, "count=5 field=74"},
        {"R579, the last of 251's", "driver 579.1\n", all, "count=5 field=74"},
        {"R580, a Blackwell board with power smoothing: 75 alone", "driver 580.95.05\n", from_75,
         "count=2 field=74"},
        {"R570: 75 alone", "driver 570.172.08\n", from_75, "count=2 field=74"},
        {"a four-digit branch is later than R590", "driver 5800.1\n", all, "count=5 field=74"},
        {"five digits: unknown", "driver 58000.1\n", from_75, "count=2 field=74"},
        {"no '.' after the digits: unknown", "driver 590\n", from_75, "count=2 field=74"},
        {"a letter first: unknown", "driver r590.1\n", from_75, "count=2 field=74"},
        {"an empty text: unknown", "driver\n", from_75, "count=2 field=74"},
        {"a buffer with no NUL: unknown", "driver " + long_text + "\n", from_75,
         "count=2 field=74"},
        {"the call failing: unknown", "fail nvmlSystemGetDriverVersion 999\n", from_75,
         "count=2 field=74"},
        {"a library without the call: unknown", "", from_75, "count=2 field=74",
         "/without/nvmlSystemGetDriverVersion"},
    };
    for (const branch_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The loop does what run does for a case, but by hand, as run can neither choose the
        // library directory nor look at the log after each case.
        write_file(dir + "/calls", "");
        agent_options o = options();
        o.args = {"--activity"};
        o.library_dir += c.library;
        set_step({0, counters, "", c.driver});
        start(o);
        EXPECT_EQ(activity_of(request()), "");
        set_step({10000, counters, "", c.driver});
        EXPECT_EQ(activity_of(request()), c.expected);
        send_line(agent, "quit\n");
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
        const std::vector<std::string> log = calls();
        // Two reports were requested, so one call shows that the version is asked once per agent
        // and kept. A library without the function has no call to log.
        EXPECT_EQ(count_calls(log, "nvmlSystemGetDriverVersion"), c.library[0] ? 0 : 1);
        // The next check reads log[1], which must exist: an ASSERT ends the test here where an
        // EXPECT would go on.
        ASSERT_GE(log.size(), 2u);
        if (!c.library[0]) {
            EXPECT_EQ(log[1].rfind("nvmlSystemGetDriverVersion length=80 ", 0), 0u)
                << "asked right after nvmlInit_v2: " << log[1];
        }
        // Checks the queries of both reports, so the choice of fields must not change between the
        // start and the end of an interval.
        for (const std::string &line : log) {
            if (line.rfind("nvmlDeviceGetFieldValues", 0) == 0) {
                EXPECT_NE(line.find(c.fields_asked), std::string::npos) << line;
            }
        }
    }
}

// The metric numbers 1, 2, 3, 5 and 10 are, in this order, the keys of gpm_lines below. 62.5 is
// there for the rounding: half away from zero gives 63, half to even would give 62.
const char gpm_gpu[] = "gpm 1\ngpmmetric 1 62.5\ngpmmetric 2 55.25\ngpmmetric 3 31.7\n"
                       "gpmmetric 5 22.4\ngpmmetric 10 40\n";
const char gpm_lines[] = "gractive:63 smactive:55 smoccupancy:32 tensoractive:22 dramactive:40";

TEST_F(activity_runner, gpm_metrics_between_the_previous_reports_sample_and_this_ones)
{
    const std::string gpm = gpm_gpu;
    const std::string lines = gpm_lines;
    // 0.49999999999999994 is just under a half and must give 0; adding 0.5 and cutting off would
    // give 1, as the sum rounds up to 1.0. 100.5, -0.5, nan and inf write no line, while 0 and 100
    // themselves do. After failed metrics the next report is complete again, because the sample of
    // the failed one was good and serves as its start; after a failed sample there is none, and
    // one more report passes without lines.
    run({
        {"the five metrics, rounded half away from zero",
         {{0, gpm, ""}, {10000, gpm, "activityms:10000 " + lines}}},
        {"values out of range, or not numbers, are left out",
         {{0, "gpm 1\n", ""},
          {10000,
           "gpm 1\ngpmmetric 1 49.5\ngpmmetric 2 0.49999999999999994\ngpmmetric 3 100.5\n"
           "gpmmetric 5 -0.5\ngpmmetric 10 nan\n",
           "activityms:10000 gractive:50 smactive:0"},
          {20000, "gpm 1\ngpmmetric 1 100\ngpmmetric 2 inf\ngpmmetric 10 0\n",
           "activityms:10000 gractive:100 dramactive:0"}}},
        {"a metric's own failure leaves out its line alone",
         {{0, gpm, ""},
          {10000, gpm + "gpmmetric 5 22.4 999\n",
           "activityms:10000 gractive:63 smactive:55 smoccupancy:32 dramactive:40"}}},
        {"a failed sample, then one that only takes the start",
         {{0, gpm, ""},
          {10000, gpm + "fail nvmlGpmSampleGet 999\n", ""},
          {20000, gpm, ""},
          {30000, gpm, "activityms:10000 " + lines}}},
        {"failed metrics: this report's lines only",
         {{0, gpm, ""},
          {10000, gpm, "", "fail nvmlGpmMetricsGet 999\n"},
          {20000, gpm, "activityms:10000 " + lines}}},
        {"another GPU at the index: a new start",
         {{0, gpm, ""},
          {10000, "uuid GPU-b\n" + gpm, ""},
          {20000, "uuid GPU-b\n" + gpm, "activityms:10000 " + lines}}},
        {"metrics answered without a value",
         {{0, gpm, ""},
          {10000, gpm, "", "blank gpmmetrics\n"},
          {20000, gpm, "activityms:10000 " + lines}}},
    });
    // In a run of its own, so that the count below covers this case alone.
    run({{"no GPM before Hopper: no sample asked",
          {{0, "gpm 0\ngpmmetric 1 50\n", ""}, {10000, "gpm 0\ngpmmetric 1 50\n", ""}}}});
    // The common beginning of the names takes in allocating, freeing and getting a sample: a GPU
    // without GPM must cause none of the three.
    EXPECT_EQ(count_calls(calls(), "nvmlGpmSample"), 0);
}

// No line of the group covers less than 1000 ms: a shorter report asks the
// UUID alone and keeps every start, GPM's and the samples' included. The
// samples, the counters and GPM all stand still but for the energy.
TEST_F(activity_runner, a_report_under_1000_ms_writes_nothing_and_keeps_every_start)
{
    // Everything but the energy stays the same in all steps, so one expected text serves each
    // interval length. Samples come every 100 ms, each 40.
    const std::string still = std::string(gpm_gpu) + "samples 1 100 100 40\nfield 74 0 3\n";
    // Called with the step's own time, so the energy rises 1 mJ a ms, and poweravg is 1000 mW over
    // whatever interval is written.
    auto at = [&](long long energy) { return still + "energy " + std::to_string(energy) + "\n"; };
    const std::string lines =
        " utilgpuavg:40 poweravg:1000 powercapped:0 " + std::string(gpm_lines);
    // 999 ms is still too short. The reports at 400 and 800 leave the start at 0, so the one at
    // 1200 covers 1200 ms and not 400. A new UUID takes effect even in a short report: GPU-b's
    // start is at 500, so 1000 is too early for it and 1500 has an interval of 1000.
    run({
        {"999 ms, then 1000 ms",
         {{0, at(0), ""}, {999, at(999), ""}, {1000, at(1000), "activityms:1000" + lines}}},
        {"four reports 400 ms apart",
         {{0, at(0), ""},
          {400, at(400), ""},
          {800, at(800), ""},
          {1200, at(1200), "activityms:1200" + lines}}},
        {"another GPU inside a short report: every start taken again",
         {{0, at(0), ""},
          {500, "uuid GPU-b\n" + at(500), ""},
          {1000, "uuid GPU-b\n" + at(1000), ""},
          {1500, "uuid GPU-b\n" + at(1500), "activityms:1000" + lines}}},
    });
    run({{"GPM's start kept across a short report",
          {{0, at(0), ""}, {500, at(500), ""}, {1500, at(1500), "activityms:1500" + lines}}}});
    // Three reports, but two samples and two energy reads: the report at 500 ms asks for neither.
    // The UUID is still read in all three, or a GPU exchanged in a short report would go
    // unnoticed.
    EXPECT_EQ(count_calls(calls(), "nvmlGpmSampleGet gpu=0"), 2) << "none in the short report";
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceGetTotalEnergyConsumption"), 2);
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceGetUUID gpu=0"), 3) << "the short report asks it";
}

// A GPU of three MIG devices: slot 0 GPU instance 1, slots 1 and 2 two
// compute instances of GPU instance 2, whose values slot 1 gives.
std::string mig_gpu(const std::string &slot1_uuid = "MIG-b", const std::string &extra1 = "",
                    const std::string &extra2 = "")
{
    // extra1 ends up among the lines of slot 1 and extra2 among those of slot 2, so a fail line
    // given there concerns that device alone. The text ends inside slot 2: a caller that adds
    // lines for the GPU itself has to start them with "gpu 0".
    return "gpm 1\nmigmode 1\nmig 0\nuuid MIG-a\ngi 1\nci 0\ngpmmetric 1 80\n"
           "gpmmetric 2 70\nmig 1\nuuid " +
           slot1_uuid + "\ngi 2\nci 0\ngpmmetric 1 30\ngpmmetric 10 20\n" + extra1 +
           "mig 2\nuuid MIG-c\ngi 2\nci 1\n" + extra2;
}

// Slots 1 and 2 repeat the same values because they share GPU instance 2. The GPU has no gractive
// of its own here, as mig_gpu gives no metric outside the MIG devices.
const char both_instances[] = "activityms:10000 mig.0.gractive:80 mig.0.smactive:70 "
                              "mig.1.gractive:30 mig.1.dramactive:20 mig.2.gractive:30 "
                              "mig.2.dramactive:20";

TEST_F(activity_runner, each_gpu_instance_has_its_own_gpm_lines_on_each_of_its_mig_devices)
{
    const std::vector<std::string> args = {"--mig", "--activity"};
    // A start belongs to a GPU instance as its devices' UUIDs identify it, not to its id: with
    // MIG-d in slot 1 and still instance 2, slots 1 and 2 both lose their lines for one report
    // while slot 0 keeps its own. The GPU's UUID stands above them: when it cannot be read, all
    // instances start again. An unreadable UUID in slot 2 alone costs only slot 2 its lines, and
    // slot 1 still writes the instance's values.
    run({
        {"one GPU instance's values on both its devices",
         {{0, mig_gpu(), ""}, {10000, mig_gpu(), both_instances}},
         args},
        {"an instance made again with the same id: a new start",
         {{0, mig_gpu(), ""},
          {10000, mig_gpu("MIG-d"), "activityms:10000 mig.0.gractive:80 mig.0.smactive:70"},
          {20000, mig_gpu("MIG-d"), both_instances}},
         args},
        {"a device whose UUID or instance id cannot be read has none",
         {{0, mig_gpu(), ""},
          {10000, mig_gpu("MIG-b", "", "fail nvmlDeviceGetUUID 999\n"),
           "activityms:10000 mig.0.gractive:80 mig.0.smactive:70 mig.1.gractive:30 "
           "mig.1.dramactive:20"},
          {20000, mig_gpu("MIG-b", "fail nvmlDeviceGetGpuInstanceId 999\n"),
           "activityms:10000 mig.0.gractive:80 mig.0.smactive:70"}},
         args},
        {"a failed instance sample, then one that only takes the start",
         {{0, mig_gpu(), ""},
          {10000, mig_gpu() + "gpu 0\nfail nvmlGpmMigSampleGet 999\n", ""},
          {20000, mig_gpu(), ""},
          {30000, mig_gpu(), both_instances}},
         args},
        {"an instance missing from one report starts again",
         {{0, mig_gpu(), ""},
          {10000,
           mig_gpu("MIG-b", "fail nvmlDeviceGetMigDeviceHandleByIndex 3\n",
                   "fail nvmlDeviceGetMigDeviceHandleByIndex 3\n"),
           "activityms:10000 mig.0.gractive:80 mig.0.smactive:70"},
          {20000, mig_gpu(), "activityms:10000 mig.0.gractive:80 mig.0.smactive:70"},
          {30000, mig_gpu(), both_instances}},
         args},
        {"the GPU's UUID unread for one report: its instances' starts go too",
         {{0, mig_gpu(), ""},
          {10000, mig_gpu() + "gpu 0\nfail nvmlDeviceGetUUID 999\n", ""},
          {20000, mig_gpu(), ""},
          {30000, mig_gpu(), both_instances}},
         args},
        {"a MIG device's UUID empty or with a control byte: no lines of its own",
         {{0, mig_gpu("MIG-\\x01b"), ""},
          {10000, mig_gpu("MIG-\\x01b"),
           "activityms:10000 mig.0.gractive:80 mig.0.smactive:70 mig.2.gractive:30 "
           "mig.2.dramactive:20"},
          {20000, mig_gpu(""),
           "activityms:10000 mig.0.gractive:80 mig.0.smactive:70 mig.2.gractive:30 "
           "mig.2.dramactive:20"}},
         args},
        {"the instances alone bring activityms",
         {{0, mig_gpu() + "gpu 0\nfail nvmlGpmSampleGet 3\n", ""},
          {10000, mig_gpu() + "gpu 0\nfail nvmlGpmSampleGet 3\n", both_instances}},
         args},
        {"without --mig nothing of MIG devices", {{0, mig_gpu(), ""}, {10000, mig_gpu(), ""}}},
    });
    // These count the case without --mig, so it has to stay the last one in the list above.
    EXPECT_EQ(count_calls(calls(), "nvmlGpmMigSampleGet"), 0);
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceGetMigDeviceHandleByIndex"), 0);
}

// The first eight GPU instances in slot order keep a starting point; one
// made in a lower slot takes the place of the eighth, not of the others.
TEST_F(activity_runner, at_most_eight_gpu_instances_keep_a_start)
{
    // Each slot its own GPU instance (id 20 less the slot), its value 10 times the slot.
    auto gpu = [](unsigned int from, unsigned int to) {
        std::string text = "gpm 1\nmigmode 1\n";
        for (unsigned int slot = from; slot <= to; slot++) {
            const std::string n = std::to_string(slot);
            // The ids fall as the slots rise (slot 1 is instance 19, slot 9 instance 11), so
            // choosing the eight by id instead of by slot would give other lines than expected.
            text += "mig " + n + "\nuuid MIG-" + n + "\ngi " + std::to_string(20 - slot) +
                    "\ngpmmetric 1 " + std::to_string(slot * 10) + "\n";
        }
        return text;
    };
    auto lines = [](unsigned int from, unsigned int to) {
        std::string text = "activityms:10000";
        for (unsigned int slot = from; slot <= to; slot++)
            text += " mig." + std::to_string(slot) + ".gractive:" + std::to_string(slot * 10);
        return text;
    };
    // Slots 1 to 9 hold nine instances, so the ninth never has a start. When slot 0 appears, the
    // first eight are slots 0 to 7: slot 8 loses its place at once, and slot 0 has only its start,
    // which leaves 1 to 7. One report later slot 0 has its line too.
    run({{"nine instances, then one more in slot 0",
          {{0, gpu(1, 9), ""},
           {10000, gpu(1, 9), lines(1, 8)},
           {20000, gpu(0, 9), lines(1, 7)},
           {30000, gpu(0, 9), lines(0, 7)}},
          {"--activity", "--mig"}}});
}

// The group's lines after the links lines and before the MIG lines, whatever
// the order of the options; without --activity not one of its operations
// looked up, and the three it shares only by their own groups.
TEST_F(activity_runner, its_lines_and_lookups_belong_to_its_option)
{
    if (agent_emulated)
        GTEST_SKIP() << "the loader's trace would be the emulated one's, in another format";
    struct lookup_case {
        std::vector<std::string> args;
        bool activity;
    };
    const lookup_case cases[] = {
        {{}, false},
        {{"--health", "--use", "--mig", "--links"}, false},
        {{"--activity"}, true},
        {{"--mig", "--activity", "--links", "--use", "--health"}, true},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The pcie and energy lines are there for the other groups: --links needs something to
        // write so that the order of the lines can be checked below.
        set_step({0, mig_gpu() + "gpu 0\nenergy 0\npcie 4 16 4 16\n", ""});
        agent_options o = options();
        o.args = c.args;
        trace_lookups(o);
        start(o);
        request();
        set_step({10000, mig_gpu() + "gpu 0\nenergy 1000\npcie 4 16 4 16\n", ""});
        const std::string report = request();
        EXPECT_EQ(finish_agent(agent), 0);
        const std::string trace = lookups();
        // Most checks below want a symbol to be absent, which an empty trace would satisfy. A
        // symbol that the agent needs with any options shows first that the tracing worked.
        ASSERT_TRUE(looked_up(trace, "nvmlDeviceGetCount_v2")) << "no trace";
        for (const char *symbol :
             {"nvmlDeviceGetSamples", "nvmlGpmQueryDeviceSupport", "nvmlGpmSampleAlloc",
              "nvmlGpmSampleFree", "nvmlGpmSampleGet", "nvmlGpmMigSampleGet", "nvmlGpmMetricsGet"})
            EXPECT_EQ(looked_up(trace, symbol), c.activity) << symbol;
        // Holds only for the cases as they are: a list with more than one option names all the
        // other groups, and the one with a single option is --activity alone. A case with just one
        // other group would need a finer test.
        const bool others = c.args.size() > 1;
        for (const char *symbol : {"nvmlDeviceGetTotalEnergyConsumption",
                                   "nvmlDeviceGetFieldValues", "nvmlDeviceGetUUID"})
            EXPECT_EQ(looked_up(trace, symbol), c.activity || others) << symbol;
        EXPECT_EQ(report.find(".activityms:") != std::string::npos, c.activity) << report;
        if (c.activity && others) {
            const size_t links = report.find(".pciegen:"), activity = report.find(".activityms:"),
                         mig = report.find(".migdevices:");
            // find gives npos, the largest value, for a line that is missing. A missing links or
            // activity line fails the comparisons by itself; a missing MIG line would pass them,
            // so it is checked apart.
            EXPECT_TRUE(links < activity && activity < mig && mig != std::string::npos) << report;
            EXPECT_LT(report.find(".mig.2.ci:"), report.find(".mig.2.gractive:"));
        }
    }
}

// Each GPU's two samples, and each instance's, allocated once, at its first
// report, and freed at quit before the library shuts down.
TEST_F(activity_runner, gpm_samples_live_from_the_first_report_to_quit)
{
    run({{"three reports",
          {{0, mig_gpu(), ""},
           {10000, mig_gpu(), both_instances},
           {20000, mig_gpu(), both_instances}},
          {"--activity", "--mig"}}});
    const std::vector<std::string> log = calls();
    // Two for the GPU and two for each of the GPU instances 1 and 2. The three MIG devices do not
    // count: a pair for each of them would make eight.
    EXPECT_EQ(count_calls(log, "nvmlGpmSampleAlloc sample="), 6) << "the GPU's and two instances'";
    EXPECT_EQ(count_calls(log, "nvmlGpmSampleFree sample="), 6);
    // One query for three reports: the answer is kept with the GPU.
    EXPECT_EQ(count_calls(log, "nvmlGpmQueryDeviceSupport gpu=0 version=1 rc=0"), 1);
    size_t last_free = 0, shutdown = 0;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i].rfind("nvmlGpmSampleFree sample=", 0) == 0) {
            last_free = i;
            EXPECT_NE(log[i].find("rc=0"), std::string::npos) << log[i];
        }
        if (log[i].rfind("nvmlShutdown", 0) == 0)
            shutdown = i;
    }
    // Without nvmlShutdown in the log shutdown stays 0 and the check fails, so it also shows that
    // the library was shut down.
    EXPECT_LT(last_free, shutdown);
}

// A pair the library gives only half of is given back, and asked for again at
// the next report.
TEST_F(activity_runner, a_half_allocated_pair_is_given_back)
{
    const std::string gpm = gpm_gpu;
    // In each of the first two reports sample 0 is given, the second request fails with 20, and
    // sample 0 goes back. The third report gets both and takes the start, so lines appear only in
    // the fourth. That makes three allocations of sample 0, two failures and three frees.
    run({{"room for one sample, then for two",
          {{0, gpm, "", "gpmsamples 1\n"},
           {10000, gpm, "", "gpmsamples 1\n"},
           {20000, gpm, ""},
           {30000, gpm, std::string("activityms:10000 ") + gpm_lines}}}});
    const std::vector<std::string> log = calls();
    EXPECT_EQ(count_calls(log, "nvmlGpmSampleAlloc sample=0 rc=0"), 3);
    EXPECT_EQ(count_calls(log, "nvmlGpmSampleAlloc sample=-1 rc=20"), 2);
    EXPECT_EQ(count_calls(log, "nvmlGpmSampleFree sample=0 rc=0"), 3)
        << "twice given back, once at quit";
}

// Support asked once for as long as the GPU is the same, a failure included;
// again for another GPU at the index.
TEST_F(activity_runner, gpm_support_is_asked_once_per_gpu)
{
    const std::string gpm = gpm_gpu;
    // The call would work from the second report on, but GPU-a is not asked again and stays
    // without lines. GPU-b is asked at 30000, takes its start in the same report and has its lines
    // at 40000, which accounts for the two samples counted below.
    run({{"a failed query stands, until the UUID changes",
          {{0, gpm + "fail nvmlGpmQueryDeviceSupport 999\n", ""},
           {10000, gpm, ""},
           {20000, gpm, ""},
           {30000, "uuid GPU-b\n" + gpm, ""},
           {40000, "uuid GPU-b\n" + gpm, std::string("activityms:10000 ") + gpm_lines}}}});
    const std::vector<std::string> log = calls();
    EXPECT_EQ(count_calls(log, "nvmlGpmQueryDeviceSupport gpu=0 version=1 rc=999"), 1);
    EXPECT_EQ(count_calls(log, "nvmlGpmQueryDeviceSupport gpu=0 version=1 rc=0"), 1);
    EXPECT_EQ(count_calls(log, "nvmlGpmSampleGet gpu=0"), 2) << "for GPU-b only";
}

// The built-in GPUs write every line of the group from the second report on.
TEST_F(activity_runner, the_built_in_gpus_show_every_activity_line)
{
    agent_options o = options();
    // Without this variable the simulated library serves its built-in GPUs and no scenario file,
    // so this test calls neither set_step nor run.
    o.env.erase(
        std::remove_if(o.env.begin(), o.env.end(),
                       [](const std::string &e) { return e.rfind("SIMNVML_SCENARIO=", 0) == 0; }),
        o.env.end());
    o.args = {"--activity", "--mig"};
    start(o);
    // Two reports at the same clock time, one for each GPU looked at. Whichever comes first takes
    // the starting points; the other is 0 ms later, too short to write a line or move a start, so
    // the interval below is still the full 30000 ms.
    EXPECT_EQ(activity_of(request(), 0) + activity_of(request(), 2), "");
    clock_at_ms(start_ms + 30000);
    const std::string report = request();
    // GPU 0 shows the sampled means but no GPM lines; GPU 2 has MIG devices and is the other way
    // round. Between them the two appear with every key that activity_of looks for.
    EXPECT_EQ(activity_of(report, 0), "activityms:30000 utilgpuavg:7 utilmemavg:1 poweravg:98000 "
                                      "powercapped:0 swthermal:0 hwthermal:0 powerbrake:0");
    EXPECT_EQ(activity_of(report, 2),
              "activityms:30000 poweravg:310000 powercapped:15 swthermal:0 hwthermal:0 "
              "powerbrake:0 gractive:63 smactive:55 smoccupancy:32 tensoractive:22 dramactive:40 "
              "mig.0.gractive:82 mig.0.smactive:74 mig.0.smoccupancy:43 mig.0.tensoractive:33 "
              "mig.0.dramactive:55 mig.1.gractive:35 mig.1.smactive:31 mig.1.smoccupancy:18 "
              "mig.1.tensoractive:10 mig.1.dramactive:22 mig.2.gractive:35 mig.2.smactive:31 "
              "mig.2.smoccupancy:18 mig.2.tensoractive:10 mig.2.dramactive:22");
}

} // namespace

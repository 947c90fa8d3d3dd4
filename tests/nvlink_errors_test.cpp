// The --links group's NVLink and C2C errors: by GPU generation, summed over
// the links, in health under --health, and their growth under --activity.
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace {

// A report's lines of the keys that start with one of the prefixes, as
// "key:value" after "gpu.0.", space-separated, in order.
std::string lines_of(const std::string &report, const std::vector<std::string> &prefixes)
{
    // The output keeps the report's order, not that of the prefixes, so one string comparison
    // checks the values, their order and the absence of other wanted lines.
    std::istringstream lines(report);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(":gpu.0.");
        if (at == std::string::npos)
            continue;
        // Skips the 7 characters of ":gpu.0.", so HOST:gpu.0.c2clinks:1 leaves c2clinks:1.
        const std::string rest = line.substr(at + 7);
        for (const std::string &prefix : prefixes)
            if (rest.rfind(prefix, 0) == 0 && rest.find("mig.") != 0) {
                out += (out.empty() ? "" : " ") + rest;
                // Keeps a line that fits two prefixes from being written twice.
                break;
            }
    }
    return out;
}

// These are prefixes: "c2c" takes all four C2C lines. health is listed although the cases using
// these keys run without --health, so a health line appearing there fails them.
const std::vector<std::string> error_keys = {"nvlinksactive",
                                             "nvlinkreplays",
                                             "nvlinkrecoveries",
                                             "nvlinkcrcerrors",
                                             "nvlinkrecoveryfailures",
                                             "nvlinkeffective",
                                             "nvlinksymbol",
                                             "c2c",
                                             "health"};

// Four links, up; the counters as a Hopper driver gives them.
const std::string hopper = "architecture 9\nnvlinks 4\nnvlinkcounter 0 5\nnvlinkcounter 1 2\n"
                           "nvlinkcounter 2 3\nnvlinkcounter 3 4\n";
// Over four links: replays 5 x 4 = 20, recoveries 2 x 4 = 8, and CRC errors from counters 2 and 3
// together, (3 + 4) x 4 = 28.
const std::string hopper_sums =
    "nvlinksactive:4 nvlinkreplays:20 nvlinkrecoveries:8 nvlinkcrcerrors:28";

// The same links as a Blackwell driver counts them, in fields; the legacy
// totals answer 0, as on Hopper, and per-link counters 3.
std::string blackwell(unsigned int generation = 10)
{
    // The last number of an nvlinkfield line is the value's type; 3 is NVML's unsigned long long.
    // The zero totals and the per-link counters are decoys: sums taken from either would differ
    // from the expected ones.
    return "architecture " + std::to_string(generation) +
           "\nnvlinks 4\nnvlinkfield 213 6 3\nnvlinkfield 214 1 3\nnvlinkfield 219 7 3\n"
           "nvlinkfield 221 2 3\nfield 161 0\nfield 162 0\nfield 163 0\n"
           "nvlinkcounter 0 5\nnvlinkcounter 1 2\nnvlinkcounter 2 3\nnvlinkcounter 3 4\n";
}
// Recoveries are fields 213 and 214 together, (6 + 1) x 4 = 28, while field 214 alone gives the
// failures, 1 x 4 = 4. Field 219 gives 7 x 4 = 28 and field 221 gives 2 x 4 = 8. A link that fails
// field 214 therefore takes both recoveries and failures away.
const std::string blackwell_sums = "nvlinksactive:4 nvlinkrecoveries:28 "
                                   "nvlinkrecoveryfailures:4 nvlinkeffectiveerrors:28 "
                                   "nvlinksymbolerrors:8";

// A Grace board's C2C link.
const std::string c2c = "field 170 1\nfield 171 1\nfield 231 9 3\nfield 232 4 3\n";
const std::string c2c_lines = "c2clinks:1 c2cactive:1 c2ccrcerrors:9 c2creplays:4";

struct step {
    std::string gpu; // GPU 0's scenario lines, after its UUID (GPU-a unless they give another)
    // An empty string means that none of the wanted keys may appear.
    std::string expected;
    // Counted from the default clock, not from the step before: 10000 and then 10500 are half a
    // second apart.
    long long ms = 0; // the clock, after the agents' default
};

// One agent serves all steps of a case; the health and growth rules depend on what it remembers
// between them.
struct error_case {
    const char *what;
    std::vector<step> steps;
    std::vector<std::string> args = {"--links"};
};

class nvlink_errors_test : public agent_test {
protected:
    // Gives each case a fresh agent and plays its steps as successive reports. keys limits what is
    // compared, so a line whose key is left out can change unnoticed.
    void run(const std::vector<error_case> &cases, const std::vector<std::string> &keys)
    {
        for (const error_case &c : cases) {
            SCOPED_TRACE(c.what);
            // Emptied for each case, so after run the log holds the last case's calls alone.
            write_file(dir + "/calls", "");
            // GPU-a stands before the step's lines, so a uuid line in the step overrides it and
            // puts another GPU at index 0. The factor 1000 turns default_clock into the
            // milliseconds that the clock takes.
            auto set_step = [&](const step &s) {
                scenario("gpu 0\nname NVIDIA GB200\nuuid GPU-a\n" + s.gpu);
                clock_at_ms(default_clock * 1000 + s.ms);
            };
            // Scenario and clock must be set before the agent starts; the loop then sets the same
            // step again for report 1.
            set_step(c.steps[0]);
            start_with(c.args);
            for (size_t i = 0; i < c.steps.size(); i++) {
                SCOPED_TRACE("report " + std::to_string(i + 1));
                set_step(c.steps[i]);
                EXPECT_EQ(lines_of(request(), keys), c.steps[i].expected);
            }
            send_line(agent, "quit\n");
            EXPECT_EQ(finish_agent(agent), 0);
            EXPECT_EQ(stderr_text(), "");
        }
    }
};

// Each generation's counts, each sum only where every link answered its terms.
TEST_F(nvlink_errors_test, each_generation_counts_its_errors_its_own_way)
{
    // A sum needs all links: one link failing either CRC counter removes the CRC sum and leaves
    // the others. Without a generation that counts errors, the active links are still reported.
    // Sums saturate: 4 x 9223372036854775808 would wrap to 0 in 64 bits, so 18446744073709551615
    // is expected. A link that is down still answers its counters, so nvlinksactive falls to 3
    // while the sums stay.
    run(
        {
            {"Hopper (9): each link's four counters", {{hopper, hopper_sums}}},
            {"Ampere (7) counts as Hopper does", {{hopper + "architecture 7\n", hopper_sums}}},
            {"Blackwell (10): each link's fields, not the legacy totals",
             {{blackwell(), blackwell_sums}}},
            {"Rubin (13) as Blackwell", {{blackwell(13), blackwell_sums}}},
            {"a DLA (11): none", {{blackwell(11), "nvlinksactive:4"}}},
            {"an unknown generation: none", {{blackwell(4294967295), "nvlinksactive:4"}}},
            {"the generation's query failing: none",
             {{hopper + "fail nvmlDeviceGetArchitecture 999\n", "nvlinksactive:4"}}},
            {"a link that fails one counter: that counter's sum left out",
             {{hopper + "nvlinkcounterfail 2 3 999\n",
               "nvlinksactive:4 nvlinkreplays:20 nvlinkrecoveries:8"}}},
            {"a link that fails the flit CRC counter: the CRC sum left out",
             {{hopper + "nvlinkcounterfail 3 2 15\n",
               "nvlinksactive:4 nvlinkreplays:20 nvlinkrecoveries:8"}}},
            {"a double or a signed value is no count",
             {{blackwell() + "linkfield 214 2 1 0\nlinkfield 221 0 2 5\n",
               "nvlinksactive:4 nvlinkeffectiveerrors:28"}}},
            {"a field's own failure on one link",
             {{blackwell() + "linkfield 219 3 7 3 999\n",
               "nvlinksactive:4 nvlinkrecoveries:28 nvlinkrecoveryfailures:4 "
               "nvlinksymbolerrors:8"}}},
            {"a count of 24 with 18 links answering: no active count, no sums",
             {{blackwell() + "nvlinks 24\nnvlinkfail 18 2\n", ""}}},
            {"a count of 0: no sums", {{hopper + "nvlinks 0\n", "nvlinksactive:0"}}},
            {"the sums stop at the top",
             {{hopper + "nvlinkcounter 0 9223372036854775808\n",
               "nvlinksactive:4 nvlinkreplays:18446744073709551615 nvlinkrecoveries:8 "
               "nvlinkcrcerrors:28"}}},
            {"a link down: still counted",
             {{hopper + "nvlinkdown 1\n", "nvlinksactive:3 nvlinkreplays:20 nvlinkrecoveries:8 "
                                          "nvlinkcrcerrors:28"}}},
            {"C2C on a GPU without NVLink", {{c2c, c2c_lines}}},
            {"C2C beside NVLink5", {{blackwell() + c2c, blackwell_sums + " " + c2c_lines}}},
            {"C2C with MIG enabled, whose links are not told",
             {{blackwell() + c2c + "migmode 1\n", c2c_lines}}},
            {"C2C errors unanswered: the link alone",
             {{"field 170 1\nfield 171 0\n", "c2clinks:1 c2cactive:0"}}},
            {"no C2C link: none", {{"field 170 0\nfield 171 1\nfield 231 0 3\n", ""}}},
        },
        error_keys);
    // The generation asked once for the GPU, whatever the reports.
    run({{"three reports", {{hopper, hopper_sums}, {hopper, hopper_sums}, {hopper, hopper_sums}}}},
        error_keys);
    // Relies on run having emptied the log before its single case, so the 1 covers the start and
    // all three reports.
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceGetArchitecture gpu=0"), 1);
}

// Under --health, a link lost or declared down since the GPU's best counts:
// health at least 1 while it lasts, per GPU identity.
TEST_F(nvlink_errors_test, fewer_active_links_or_more_failed_recoveries_drain_the_gpu)
{
    const std::vector<std::string> health_args = {"--health", "--links"};
    // The second line for field 214 replaces blackwell's, giving n failures on each of four links,
    // or 4 x n in the report.
    auto failures = [](unsigned int n) {
        return blackwell() + "nvlinkfield 214 " + std::to_string(n) + " 3\n";
    };
    auto failed = [](unsigned int n, const char *health) {
        return std::string("health:") + health +
               " nvlinksactive:4 nvlinkrecoveryfailures:" + std::to_string(4 * n);
    };
    // nvlinkrecoveries is left out because it includes field 214 and would move with the failures.
    const std::vector<std::string> keys = {"nvlinksactive", "nvlinkrecoveryfailures", "health"};
    // The reference is the first failure sum seen for a UUID, lowered when the sum falls: 4, 8, 8,
    // 12 against 4 gives health 0, 1, 1, 1, and after a fall to 0 a sum of 4 gives 1 again. For
    // links it is the highest active count, so 3 after 4 gives 1 and 4 clears it. Unread link
    // states keep the reference, whereas an unreadable UUID drops it and the 12 that follows
    // becomes the new one.
    run(
        {
            {"failures growing, then steady: drain while above the first",
             {{failures(1), failed(1, "0")},
              {failures(2), failed(2, "1")},
              {failures(2), failed(2, "1")},
              {failures(3), failed(3, "1")}},
             health_args},
            {"failures falling after a reset: the new first value",
             {{failures(2), failed(2, "0")},
              {failures(3), failed(3, "1")},
              {failures(0), failed(0, "0")},
              {failures(0), failed(0, "0")},
              {failures(1), failed(1, "1")}},
             health_args},
            {"another GPU at the index: its own first value",
             {{failures(1), failed(1, "0")},
              {"uuid GPU-b\n" + failures(3), failed(3, "0")},
              {"uuid GPU-b\n" + failures(3), failed(3, "0")}},
             health_args},
            {"a UUID that cannot be read: no rule, and the first taken again",
             {{failures(1), failed(1, "0")},
              {failures(3) + "fail nvmlDeviceGetUUID 999\n", failed(3, "0")},
              {failures(3), failed(3, "0")}},
             health_args},
            {"a link down, then back",
             {{blackwell(), "health:0 nvlinksactive:4 nvlinkrecoveryfailures:4"},
              {blackwell() + "nvlinkdown 2\n", "health:1 nvlinksactive:3 nvlinkrecoveryfailures:4"},
              {blackwell(), "health:0 nvlinksactive:4 nvlinkrecoveryfailures:4"}},
             health_args},
            {"the states unread: no rule",
             {{blackwell(), "health:0 nvlinksactive:4 nvlinkrecoveryfailures:4"},
              {blackwell() + "nvlinkfail 2 999\n", "health:0"},
              {blackwell() + "nvlinkdown 2\n",
               "health:1 nvlinksactive:3 nvlinkrecoveryfailures:4"}},
             health_args},
            {"corrected errors count for nothing",
             {{hopper, "health:0 nvlinksactive:4"},
              {hopper + "nvlinkcounter 0 500\nnvlinkcounter 2 900\n", "health:0 nvlinksactive:4"}},
             health_args},
        },
        keys);
}

// Under --activity the sums' growth over the interval, after the shares.
TEST_F(nvlink_errors_test, their_growth_over_the_interval_under_activity)
{
    const std::vector<std::string> both = {"--links", "--activity"};
    // Sets counter 0 on all four links, so a step of 1 here is 4 in the sum.
    auto at = [](unsigned int replays) {
        return hopper + "nvlinkcounter 0 " + std::to_string(replays) + "\n";
    };
    // The error keys end in new, so the plain totals in the same report are not picked up.
    const std::vector<std::string> keys = {
        "activityms",           "nvlinkreplaysnew",          "nvlinkrecoveriesnew",
        "nvlinkcrcerrorsnew",   "nvlinkrecoveryfailuresnew", "nvlinkeffectiveerrorsnew",
        "nvlinksymbolerrorsnew"};
    // Growth is the sum now minus the sum at the interval's start: 5 to 7 per link is 28 - 20 = 8.
    // At 10500, after only 500 ms, nothing is written and the start stays at 10000, so the next
    // report gives 40 - 28 = 12 over 10000 ms. A sum that fell or was unread at one end loses its
    // line while the others stay, and returns after two usable readings in a row.
    run(
        {
            {"two reports, then a third across a short one",
             {{at(5), "", 0},
              {at(7),
               "activityms:10000 nvlinkreplaysnew:8 nvlinkrecoveriesnew:0 nvlinkcrcerrorsnew:0",
               10000},
              {at(9), "", 10500},
              {at(10),
               "activityms:10000 nvlinkreplaysnew:12 nvlinkrecoveriesnew:0 "
               "nvlinkcrcerrorsnew:0",
               20000}},
             both},
            {"a sum that went down starts again",
             {{at(5), "", 0},
              {at(1), "activityms:10000 nvlinkrecoveriesnew:0 nvlinkcrcerrorsnew:0", 10000},
              {at(2),
               "activityms:10000 nvlinkreplaysnew:4 nvlinkrecoveriesnew:0 nvlinkcrcerrorsnew:0",
               20000}},
             both},
            {"a sum not read at one end: none until read at two",
             {{at(5), "", 0},
              {at(5) + "nvlinkcounterfail 0 0 999\n",
               "activityms:10000 nvlinkrecoveriesnew:0 nvlinkcrcerrorsnew:0", 10000},
              {at(6), "activityms:10000 nvlinkrecoveriesnew:0 nvlinkcrcerrorsnew:0", 20000},
              {at(7),
               "activityms:10000 nvlinkreplaysnew:4 nvlinkrecoveriesnew:0 nvlinkcrcerrorsnew:0",
               30000}},
             both},
            {"Blackwell's four",
             {{blackwell(), "", 0},
              {blackwell() + "nvlinkfield 219 9 3\n",
               "activityms:10000 nvlinkrecoveriesnew:0 nvlinkrecoveryfailuresnew:0 "
               "nvlinkeffectiveerrorsnew:8 nvlinksymbolerrorsnew:0",
               10000}},
             both},
            {"without --links none", {{at(5), "", 0}, {at(7), "", 10000}}, {"--activity"}},
        },
        keys);
}

} // namespace

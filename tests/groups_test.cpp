// The groups of readings beyond the standard report: --health and --use, and
// the command line that chooses them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "agent_harness.h"

namespace {

class groups_test : public agent_test {};

// A GPU with every reading of both groups: a pending row remap, the power cap
// (no slowdown), no MIG.
const char full_gpu[] = "gpu 0\n"
                        "name NVIDIA H100 80GB HBM3\n"
                        "temperature 40\n"
                        "fail nvmlDeviceGetFanSpeed 999\n"
                        "uuid GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f60\n"
                        "serial 1654922012345\n"
                        "remappedrows 2 0 1 0\n"
                        "retiredpagespending 0\n"
                        "recoveryaction 0\n"
                        "processes 3\n"
                        "powerdraw 251000\n"
                        "powerlimit 700000\n"
                        "pstate 2\n"
                        "clockevents 4\n"
                        "migmode 0\n";

using readings = std::vector<std::pair<std::string, std::string>>;

// full_gpu's lines of each group, in their order.
const readings health_readings = {
    {"uuid", "GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f60"},
    {"serial", "1654922012345"},
    {"remappedrowspending", "1"},
    {"remappedrowsfailure", "0"},
    {"retiredpagespending", "0"},
    {"recoveryaction", "0"},
    {"xid", "0"},
    {"xidcount", "0"},
    {"health", "1"},
};
const readings use_readings = {
    {"processes", "3"},   {"powerdraw", "251000"}, {"powerlimit", "700000"}, {"pstate", "2"},
    {"clockevents", "4"}, {"slowdown", "0"},       {"migmode", "0"},
};

std::string lines_of(const std::string &host, const readings &values)
{
    std::string text;
    for (const auto &[key, value] : values)
        text += metric(host, 0, key, value);
    return text;
}

std::string health_lines(const std::string &host)
{
    return lines_of(host, health_readings);
}

std::string use_lines(const std::string &host)
{
    return lines_of(host, use_readings);
}

struct argument_case {
    std::vector<std::string> args;
    bool health, use;
};

// Each group after the standard lines, health before use whatever the order
// of the options, and the library asked for a group's operations only when it
// is given.
TEST_F(groups_test, each_option_adds_its_group_after_the_standard_lines)
{
    const std::string standard =
        metric(host, 0, "name", "NVIDIA H100 80GB HBM3") + metric(host, 0, "temperature", "40");
    const argument_case cases[] = {
        {{}, false, false},
        {{"--health"}, true, false},
        {{"--use"}, false, true},
        {{"--health", "--use"}, true, true},
        {{"--use", "--health"}, true, true},
    };
    for (const argument_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        scenario(full_gpu);
        write_file(dir + "/calls", "");
        start_with(c.args);
        const std::string expected = report_of(standard + (c.health ? health_lines(host) : "") +
                                               (c.use ? use_lines(host) : ""));
        EXPECT_EQ(request(), expected);
        EXPECT_EQ(request(), expected);
        send_line(agent, "quit\n");
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
        const std::vector<std::string> log = calls();
        const int reports = 2;
        EXPECT_EQ(count_calls(log, "nvmlEventSetCreate rc=0"), c.health ? 1 : 0);
        EXPECT_EQ(count_calls(log, "nvmlEventSetFree rc=0"), c.health ? 1 : 0);
        // The first report has no GPU registered yet: nothing to drain.
        EXPECT_EQ(count_calls(log, "nvmlEventSetWait_v2 timeout=1 rc=10"),
                  c.health ? reports - 1 : 0);
        EXPECT_EQ(count_calls(log, "nvmlEventSetWait_v2 "), c.health ? reports - 1 : 0);
        EXPECT_EQ(count_calls(log, "nvmlDeviceRegisterEvents gpu=0 types=0x8 rc=0"),
                  c.health ? 1 : 0)
            << "registered once, at the first report";
        EXPECT_EQ(count_calls(log, "nvmlDeviceGetUUID gpu=0 rc=0"), c.health ? reports : 0);
        EXPECT_EQ(count_calls(log, "nvmlDeviceGetSerial gpu=0 rc=0"), c.health ? reports : 0);
        EXPECT_EQ(count_calls(log, "nvmlDeviceGetFieldValues gpu=0 count=1 field=230 scope=0 rc=0"),
                  c.health ? reports : 0);
        EXPECT_EQ(
            count_calls(log, "nvmlDeviceGetComputeRunningProcesses_v3 gpu=0 count=0 infos=null"),
            c.use ? reports : 0);
        EXPECT_EQ(count_calls(log, "nvmlDeviceGetMigMode gpu=0 rc=0"), c.use ? reports : 0);
        if (c.health) { // the set is freed before the library is shut down
            ASSERT_GE(log.size(), 3u);
            EXPECT_EQ(log.end()[-3], "nvmlEventSetFree rc=0");
        }
    }
}

// Without options the agent does not even look the groups' operations up.
// Every group given, a report asks each query of a GPU, or of a MIG device,
// once: what several groups read (the UUID, the clocks event reasons, the MIG
// mode, the energy, a MIG device's UUID and GPU instance) they share, and
// their fields come in one call; the per-link fields need the count first,
// and are the second. Read one after another or side by side alike.
TEST_F(groups_test, a_report_asks_each_query_of_a_gpu_once)
{
    const std::vector<std::string> every = {"--health", "--use", "--links", "--mig", "--activity"};
    for (bool side_by_side : {false, true}) {
        SCOPED_TRACE(side_by_side ? "--deadline" : "one after another");
        write_file(dir + "/calls", "");
        scenario(""); // the built-in GPUs, the MIG devices and links of every kind among them
        agent_options o = options();
        o.env.erase(std::remove_if(
                        o.env.begin(), o.env.end(),
                        [](const std::string &e) { return e.rfind("SIMNVML_SCENARIO=", 0) == 0; }),
                    o.env.end());
        o.args = every;
        if (side_by_side)
            o.args.insert(o.args.end(), {"--deadline", "10000"});
        start(o);
        request();
        clock_at_ms(default_clock * 1000 + 1100);
        request();
        EXPECT_EQ(finish_agent(agent), 0);
        std::vector<std::string> report = calls_of_last_report();
        std::map<std::string, int> asked;
        int field_calls[4] = {};
        for (const std::string &call : report) {
            const std::string what = call.substr(0, call.rfind(" rc="));
            if (what.rfind("nvmlShutdown", 0) == 0 || what.rfind("nvmlGpmSampleFree", 0) == 0 ||
                what.rfind("simnvml", 0) == 0)
                continue;
            asked[what]++;
            for (unsigned int gpu = 0; gpu < 4; gpu++)
                if (what.rfind("nvmlDeviceGetFieldValues gpu=" + std::to_string(gpu) + " ", 0) == 0)
                    field_calls[gpu]++;
        }
        for (const auto &[what, times] : asked)
            EXPECT_EQ(times, 1) << what;
        for (unsigned int gpu = 0; gpu < 4; gpu++)
            EXPECT_LE(field_calls[gpu], 2) << "gpu " << gpu;
        EXPECT_EQ(field_calls[3], 2) << "the GB200: its NVLink5 fields after the count";
        EXPECT_GT(asked.size(), 200U) << "every group's queries";
    }
}

TEST_F(groups_test, without_options_no_operation_of_a_group_is_resolved)
{
    if (agent_emulated)
        GTEST_SKIP() << "the loader's trace would be the emulated one's, in another format";
    for (bool health : {false, true}) {
        SCOPED_TRACE(health ? "--health" : "no option");
        scenario(full_gpu);
        agent_options o = options();
        if (health)
            o.args = {"--health"};
        trace_lookups(o);
        start(o);
        request();
        EXPECT_EQ(finish_agent(agent), 0);
        const std::string trace = lookups();
        ASSERT_TRUE(looked_up(trace, "nvmlDeviceGetCount_v2")) << "no trace";
        for (const char *symbol : {"nvmlDeviceGetUUID", "nvmlEventSetCreate",
                                   "nvmlDeviceGetFieldValues", "nvmlDeviceGetMigMode"}) {
            const bool in_health_group = std::string(symbol) != "nvmlDeviceGetMigMode";
            EXPECT_EQ(looked_up(trace, symbol), health && in_health_group) << symbol;
        }
        // Nor the older names that stand in for the groups' operations.
        for (const char *symbol :
             {"nvmlDeviceGetComputeRunningProcesses_v2", "nvmlDeviceGetComputeRunningProcesses",
              "nvmlDeviceGetCurrentClocksThrottleReasons"})
            EXPECT_FALSE(looked_up(trace, symbol)) << symbol;
    }
}

struct health_case {
    const char *what;
    std::string scenario_lines; // for gpu 0, after full_gpu's with no pending remap
    const char *health;
};

// The one number a load threshold tests: 3 a candidate for return, 2 reboot
// the node, 1 drain and reset, 0 none of the known signals; the worst wins.
TEST_F(groups_test, health_follows_its_table)
{
    const health_case cases[] = {
        {"nothing pending", "", "0"},
        {"no health reading at all",
         "fail nvmlDeviceGetRemappedRows 3\nfail nvmlDeviceGetRetiredPagesPendingStatus 3\n"
         "fail nvmlDeviceGetFieldValues 3\n",
         "0"},
        {"a row remap pending", "remappedrows 1 0 1 0\n", "1"},
        {"retired pages pending", "retiredpagespending 1\n", "1"},
        {"recovery action: GPU reset", "recoveryaction 1\n", "1"},
        {"recovery action: drain peer-to-peer", "recoveryaction 3\n", "1"},
        {"recovery action: drain and reset", "recoveryaction 4 3\n", "1"},
        {"recovery action: node reboot", "recoveryaction 2\n", "2"},
        {"recovery action: recover the IMEX domain", "recoveryaction 5\n", "1"},
        {"recovery action: bus reset", "recoveryaction 6\n", "1"},
        {"recovery action: system reboot", "recoveryaction 7\n", "2"},
        {"a recovery action no driver has yet", "recoveryaction 8\n", "1"},
        {"a negative recovery action", "recoveryaction 4294967295 5\n", "1"},
        {"recovery action 7 as an unsigned short", "recoveryaction 7 6\n", "2"},
        {"recovery action 2 as a signed int", "recoveryaction 2 5\n", "2"},
        {"recovery action 65538 as an unsigned int is no reboot", "recoveryaction 65538\n", "1"},
        {"recovery action as a signed long long", "recoveryaction 2 4\n", "2"},
        {"recovery action 2 as a double counts for nothing", "recoveryaction 2 0\n", "0"},
        {"recovery action 2 with a failed field result", "recoveryaction 2 1 3\n", "0"},
        {"the field's own result: GPU lost", "recoveryaction 0 1 15\n", "2"},
        {"a reading of the report answered GPU lost", "fail nvmlDeviceGetClockInfo 15\n", "2"},
        {"the account's clear answered GPU lost", "ecc 1\nfail nvmlDeviceClearEccErrorCounts 15\n",
         "2"},
        {"the registration answered GPU lost", "fail nvmlDeviceRegisterEvents 15\n", "2"},
        {"a use reading answering GPU lost comes after health", "fail nvmlDeviceGetPowerUsage 15\n",
         "0"},
        {"row remapping failed: a candidate for return", "remappedrows 0 9 0 1\n", "3"},
        {"row remapping failed outranks a lost GPU",
         "remappedrows 0 9 1 1\nfail nvmlDeviceGetClockInfo 15\nrecoveryaction 2\n", "3"},
        {"reboot outranks reset", "retiredpagespending 1\nrecoveryaction 2\n", "2"},
    };
    for (const health_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(std::string(full_gpu) + "remappedrows 2 0 0 0\n" + c.scenario_lines);
        start_with({"--health", "--use"});
        const std::string report = request();
        EXPECT_NE(report.find(metric(host, 0, "health", c.health)), std::string::npos) << report;
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

// A GPU fallen off the bus says so under --health, beside the diagnostic,
// instead of only losing its lines; later GPUs keep their index.
TEST_F(groups_test, a_lost_gpu_shows_health_2)
{
    scenario(
        "devices 3\n"
        "gpu 0\nname first\nfail nvmlDeviceGetFanSpeed 999\n"
        "gpu 1\nname lost\nfail nvmlDeviceGetHandleByIndex_v2 15\n"
        "gpu 2\nname other\nfail nvmlDeviceGetFanSpeed 999\nfail nvmlDeviceGetHandleByIndex_v2 "
        "999\n");
    start_with({"--health"});
    EXPECT_EQ(request(),
              report_of(metric(host, 0, "name", "first") + metric(host, 0, "xid", "0") +
                        metric(host, 0, "xidcount", "0") + metric(host, 0, "health", "0") +
                        metric(host, 1, "health", "2")));
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(),
              "nvmlDeviceGetHandleByIndex err: 15\nnvmlDeviceGetHandleByIndex err: 999\n");
}

struct value_case {
    const char *what;
    std::string scenario_lines; // for gpu 0, after full_gpu's
    std::vector<std::string> absent;
    std::vector<std::pair<std::string, std::string>> changed;
};

// Every value the scenario can set, and every failure leaving out only its
// own lines.
TEST_F(groups_test, each_reading_leaves_out_only_its_own_lines)
{
    const value_case cases[] = {
        {"uuid fails", "fail nvmlDeviceGetUUID 999\n", {"uuid"}, {}},
        {"an empty uuid", "uuid \\x00\n", {"uuid"}, {}},
        {"serial fails (not a datacenter board)", "fail nvmlDeviceGetSerial 3\n", {"serial"}, {}},
        {"an empty serial", "serial \\x00\n", {"serial"}, {}},
        {"a serial with a carriage return", "serial 1654922\\r\n", {"serial"}, {}},
        {"a serial of 29 characters",
         "serial " + std::string(29, '7') + "\n",
         {},
         {{"serial", std::string(29, '7')}}},
        {"a serial of 30 characters does not fit",
         "serial " + std::string(30, '7') + "\n",
         {"serial"},
         {}},
        {"uuid with a line feed", "uuid GPU-1\\nend\n", {"uuid"}, {}},
        {"uuid of 95 characters",
         "uuid GPU-" + std::string(91, 'a') + "\n",
         {},
         {{"uuid", "GPU-" + std::string(91, 'a')}}},
        {"uuid of 96 characters does not fit",
         "uuid GPU-" + std::string(92, 'a') + "\n",
         {"uuid"},
         {}},
        {"no row remapping (before Ampere)",
         "fail nvmlDeviceGetRemappedRows 3\n",
         {"remappedrowspending", "remappedrowsfailure"},
         {{"health", "0"}}},
        {"retired pages fail",
         "fail nvmlDeviceGetRetiredPagesPendingStatus 3\n",
         {"retiredpagespending"},
         {}},
        {"the field call fails", "fail nvmlDeviceGetFieldValues 13\n", {"recoveryaction"}, {}},
        {"the field's own result fails", "recoveryaction 0 1 3\n", {"recoveryaction"}, {}},
        {"the field as a double", "recoveryaction 1 0\n", {"recoveryaction"}, {}},
        {"the field of an unknown type", "recoveryaction 1 7\n", {"recoveryaction"}, {}},
        {"the field as an unsigned long",
         "recoveryaction 4 2\n",
         {},
         {{"recoveryaction", "4"}, {"health", "1"}}},
        {"the field as an unsigned long long",
         "recoveryaction 18446744073709551615 3\n",
         {},
         {{"recoveryaction", "18446744073709551615"}}},
        {"the field as a signed long long",
         "recoveryaction 18446744073709551615 4\n",
         {},
         {{"recoveryaction", "-1"}}},
        {"the field as a signed int",
         "recoveryaction 4294967294 5\n",
         {},
         {{"recoveryaction", "-2"}}},
        {"the field as an unsigned short", "recoveryaction 6 6\n", {}, {{"recoveryaction", "6"}}},
        {"registration fails", "fail nvmlDeviceRegisterEvents 3\n", {"xid", "xidcount"}, {}},
        {"no process", "processes 0\n", {}, {{"processes", "0"}}},
        {"processes fail", "fail nvmlDeviceGetComputeRunningProcesses_v3 4\n", {"processes"}, {}},
        {"insufficient size with no count",
         "fail nvmlDeviceGetComputeRunningProcesses_v3 7\n",
         {"processes"},
         {}},
        {"power draw fails", "fail nvmlDeviceGetPowerUsage 3\n", {"powerdraw"}, {}},
        {"power limit fails", "fail nvmlDeviceGetEnforcedPowerLimit 3\n", {"powerlimit"}, {}},
        {"pstate 15", "pstate 15\n", {}, {{"pstate", "15"}}},
        {"pstate unknown", "pstate 32\n", {"pstate"}, {}},
        {"pstate past 15", "pstate 16\n", {"pstate"}, {}},
        {"pstate fails", "fail nvmlDeviceGetPerformanceState 999\n", {"pstate"}, {}},
        {"HW slowdown", "clockevents 8\n", {}, {{"clockevents", "8"}, {"slowdown", "1"}}},
        {"SW thermal", "clockevents 37\n", {}, {{"clockevents", "37"}, {"slowdown", "1"}}},
        {"HW thermal", "clockevents 64\n", {}, {{"clockevents", "64"}, {"slowdown", "1"}}},
        {"HW power brake", "clockevents 128\n", {}, {{"clockevents", "128"}, {"slowdown", "1"}}},
        {"every other reason is no slowdown",
         "clockevents 18446744073709551383\n",
         {},
         {{"clockevents", "18446744073709551383"}, {"slowdown", "0"}}},
        {"clock events fail",
         "fail nvmlDeviceGetCurrentClocksEventReasons 3\n",
         {"clockevents", "slowdown"},
         {}},
        {"MIG on: no remapped rows through its parent, so their pending remap unseen",
         "migmode 1 0\n",
         {"remappedrowspending", "remappedrowsfailure"},
         {{"migmode", "1"}, {"health", "0"}}},
        {"MIG mode fails", "fail nvmlDeviceGetMigMode 3\n", {"migmode"}, {}},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(std::string(full_gpu) + c.scenario_lines);
        start_with({"--health", "--use"});
        readings expected;
        readings all = health_readings;
        all.insert(all.end(), use_readings.begin(), use_readings.end());
        for (auto [key, value] : all) {
            if (std::find(c.absent.begin(), c.absent.end(), key) != c.absent.end())
                continue;
            for (const auto &[changed_key, changed_value] : c.changed)
                if (changed_key == key)
                    value = changed_value;
            expected.emplace_back(key, value);
        }
        EXPECT_EQ(request(),
                  report_of(metric(host, 0, "name", "NVIDIA H100 80GB HBM3") +
                            metric(host, 0, "temperature", "40") + lines_of(host, expected)));
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

// Three GPUs: two registered for Xid events, one whose registration fails.
std::string xid_gpus(const std::string &gpu0_events, const std::string &gpu1_events)
{
    return "gpu 0\nname a\nfail nvmlDeviceGetFanSpeed 999\n" + gpu0_events +
           "gpu 1\nname b\nfail nvmlDeviceGetFanSpeed 999\n" + gpu1_events +
           "gpu 2\nname c\nfail nvmlDeviceGetFanSpeed 999\nfail nvmlDeviceRegisterEvents 3\n";
}

std::string xid_report(const std::string &host, const char *xid0, const char *count0,
                       const char *xid1, const char *count1)
{
    auto gpu = [&](unsigned int index, const char *name, const char *xid, const char *count) {
        std::string lines = metric(host, index, "name", name);
        if (xid != nullptr)
            lines += metric(host, index, "xid", xid) + metric(host, index, "xidcount", count);
        return lines + metric(host, index, "health", "0");
    };
    return report_of(gpu(0, "a", xid0, count0) + gpu(1, "b", xid1, count1) +
                     gpu(2, "c", nullptr, nullptr));
}

// Xid events are taken at the start of each report, each wait at most 1 ms,
// and go to the GPU whose handle they name: the last one's code and how many.
TEST_F(groups_test, xid_events_go_to_their_gpus)
{
    scenario(xid_gpus("", ""));
    start_with({"--health"});
    EXPECT_EQ(request(), xid_report(host, "0", "0", "0", "0"));

    // An event that is no Xid and one for a handle no GPU has are dropped.
    scenario("strayxid 13\n" + xid_gpus("xid 48\n", "xid 63\nevent 1 5\nxid 79\n"));
    EXPECT_EQ(request(), xid_report(host, "48", "1", "79", "2"));
    EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlEventSetWait_v2 "), 6)
        << "five events, then none waiting";
    EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlEventSetWait_v2 timeout=1 rc=10"), 1);

    // The counts stay; new events add to them.
    EXPECT_EQ(request(), xid_report(host, "48", "1", "79", "2"));
    scenario("strayxid 13\n" + xid_gpus("xid 48\nxid 94\n", "xid 63\nevent 1 5\nxid 79\n"));
    EXPECT_EQ(request(), xid_report(host, "94", "2", "79", "2"));
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceRegisterEvents gpu=0"), 1);
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceRegisterEvents gpu=2 types=0x8 rc=3"), 4)
        << "a failed registration is tried again at every report";
    EXPECT_EQ(stderr_text(), "");
}

// A library that never stops answering success holds no report: the drain
// stops at its bound, and the rest waits for the next report.
TEST_F(groups_test, the_event_drain_is_bounded)
{
    scenario("endless events\n" + xid_gpus("", ""));
    start_with({"--health"});
    request(); // registers the GPUs
    EXPECT_EQ(request(), xid_report(host, "31", "64", "0", "0"));
    EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlEventSetWait_v2"), 64);
    EXPECT_EQ(request(), xid_report(host, "31", "128", "0", "0"));
    EXPECT_EQ(finish_agent(agent), 0);
}

// One report of the drain table: the scenario, what each GPU writes of its
// Xids ("LAST/COUNT", "" for no Xid lines, "-" for a failed handle query:
// no lines at all), and calls of the report counted by their prefix.
struct drain_step {
    std::string scenario;
    const char *gpu0, *gpu1;
    std::vector<std::pair<std::string, int>> calls;
};

struct drain_case {
    const char *what;
    std::vector<drain_step> steps;
};

// Two GPUs after the global lines, with lines of their own each.
std::string drain_gpus(const std::string &global, const std::string &gpu0 = "",
                       const std::string &gpu1 = "")
{
    return global + "gpu 0\nname a\nfail nvmlDeviceGetFanSpeed 999\n" + gpu0 +
           "gpu 1\nname b\nfail nvmlDeviceGetFanSpeed 999\n" + gpu1;
}

std::string xid_lines(const std::string &host, unsigned int gpu, const char *name,
                      const std::string &xids)
{
    if (xids == "-")
        return "";
    std::string lines = metric(host, gpu, "name", name);
    size_t slash = xids.find('/');
    if (slash != std::string::npos)
        lines += metric(host, gpu, "xid", xids.substr(0, slash)) +
                 metric(host, gpu, "xidcount", xids.substr(slash + 1));
    return lines + metric(host, gpu, "health", "0");
}

// Every answer of the event wait, registration and create, report by report:
// no wait ever longer than 1 ms nor more than the bound, every event of a
// registered GPU counted, and a drain that failed never written as a clean one.
TEST_F(groups_test, each_drain_answer_keeps_every_event_and_never_writes_a_failed_drain)
{
    const std::string wait = "nvmlEventSetWait_v2 ";
    const std::string register0 = "nvmlDeviceRegisterEvents gpu=0 types=0x8 rc=0";
    const std::string register1 = "nvmlDeviceRegisterEvents gpu=1 types=0x8 rc=0";
    std::string xids_65;
    for (int i = 1; i <= 65; i++)
        xids_65 += "xid " + std::to_string(i) + "\n";
    const drain_case cases[] = {
        {"nothing to drain before the first registration, then none waiting",
         {{drain_gpus(""), "0/0", "0/0", {{wait, 0}}},
          {drain_gpus(""), "0/0", "0/0", {{wait + "timeout=1 rc=10", 1}, {wait, 1}}}}},
        {"success naming no device, for ever: the bound counts every call",
         {{drain_gpus("endless blank events\n"), "0/0", "0/0", {{wait, 0}}},
          {drain_gpus("endless blank events\n"), "0/0", "0/0", {{wait + "timeout=1 rc=0", 64}}},
          {drain_gpus("endless blank events\n"), "0/0", "0/0", {{wait, 64}}}}},
        {"more events than the bound: the rest at the next report",
         {{drain_gpus(""), "0/0", "0/0", {}},
          {drain_gpus("", xids_65), "64/64", "0/0", {{wait, 64}}},
          {drain_gpus("", xids_65), "65/65", "0/0", {{wait, 2}}}}},
        {"the wait answers 15 after an event: no Xid lines, the event kept, the set made anew",
         {{drain_gpus(""), "0/0", "0/0", {}},
          {drain_gpus("fail nvmlEventSetWait_v2 15\n", "xid 79\n"),
           "",
           "",
           {{wait + "gpu=0 timeout=1 rc=0", 1},
            {wait + "timeout=1 rc=15", 1},
            {"nvmlEventSetFree rc=0", 1}}},
          {drain_gpus("", "xid 79\n"),
           "79/1",
           "0/0",
           {{"nvmlEventSetCreate rc=0", 1}, {register0, 1}, {register1, 1}, {wait, 0}}},
          {drain_gpus("", "xid 79\nxid 94\n"), "94/2", "0/0", {{wait, 2}}}}},
        {"the last Xid is the most recent, not the largest",
         {{drain_gpus(""), "0/0", "0/0", {}},
          {drain_gpus("", "xid 79\nxid 13\n"), "13/2", "0/0", {{wait, 3}}}}},
        {"the wait answers 999: the set freed at once, made anew, every GPU registered again",
         {{drain_gpus(""), "0/0", "0/0", {}},
          {drain_gpus("fail nvmlEventSetWait_v2 999\n", "xid 79\n"),
           "",
           "",
           {{wait + "timeout=1 rc=999", 1}, {"nvmlEventSetFree rc=0", 1}}},
          {drain_gpus("", "xid 79\n"),
           "79/1",
           "0/0",
           {{"nvmlEventSetCreate rc=0", 1}, {register0, 1}, {register1, 1}, {wait, 0}}},
          {drain_gpus("", "xid 79\nxid 94\n"), "94/2", "0/0", {{wait, 2}}}}},
        {"a registration answers 999: the set freed, every GPU registered again next time",
         {{drain_gpus("", "", "fail nvmlDeviceRegisterEvents 999\n"),
           "0/0",
           "",
           {{"nvmlEventSetFree rc=0", 1}}},
          {drain_gpus(""), "0/0", "0/0", {{register0, 1}, {register1, 1}, {wait, 0}}},
          {drain_gpus("", "xid 48\n"), "48/1", "0/0", {{wait, 2}}}}},
        {"the create answers success and writes no handle: a set all the same",
         {{drain_gpus("blank eventset\n"), "0/0", "0/0", {}},
          {drain_gpus("blank eventset\n", "", "xid 63\n"), "0/0", "63/1", {{wait, 2}}}}},
        {"the create fails, then succeeds at the next report",
         {{drain_gpus("fail nvmlEventSetCreate 999\n"),
           "",
           "",
           {{"nvmlEventSetCreate rc=999", 1}, {"nvmlDeviceRegisterEvents", 0}}},
          {drain_gpus(""), "0/0", "0/0", {{"nvmlEventSetCreate rc=0", 1}, {register0, 1}}}}},
        {"a handle query fails while an event waits: counted at its next report",
         {{drain_gpus(""), "0/0", "0/0", {}},
          {drain_gpus("", "xid 79\nfail nvmlDeviceGetHandleByIndex_v2 999\n"), "-", "0/0", {}},
          {drain_gpus("", "xid 79\n"), "79/1", "0/0", {{wait, 1}}}}},
    };
    for (const drain_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir + "/calls", "");
        scenario(c.steps[0].scenario);
        start_with({"--health"});
        std::string diagnostics;
        for (size_t step = 0; step < c.steps.size(); step++) {
            SCOPED_TRACE("report " + std::to_string(step + 1));
            const drain_step &s = c.steps[step];
            scenario(s.scenario);
            EXPECT_EQ(request(),
                      report_of(xid_lines(host, 0, "a", s.gpu0) + xid_lines(host, 1, "b", s.gpu1)));
            for (const auto &[prefix, count] : s.calls)
                EXPECT_EQ(count_calls(calls_of_last_report(), prefix), count) << prefix;
            if (std::string(s.gpu0) == "-")
                diagnostics += "nvmlDeviceGetHandleByIndex err: 999\n";
        }
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(count_calls(calls(), wait + "timeout=0"), 0);
        EXPECT_EQ(stderr_text(), diagnostics);
    }
}

struct library_case {
    const char *what;
    const char *library;      // the variant's folder under SIMNVML_DIR, or ""
    const char *global_fault; // a fail line for the whole library, or ""
    std::vector<std::string> absent;
    std::vector<std::string> calls_expected; // prefixes each found once in the log
    std::vector<std::string> calls_absent;   // prefixes found nowhere in it
};

// A library without a group's operations, or whose event set cannot be made,
// leaves out only the lines that need them; where an older name does the same
// work, it is asked instead.
TEST_F(groups_test, an_operation_the_library_lacks_leaves_out_only_its_lines)
{
    const std::string processes = "nvmlDeviceGetComputeRunningProcesses";
    const library_case cases[] = {
        {"no nvmlDeviceGetFieldValues",
         "without/nvmlDeviceGetFieldValues",
         "",
         {"recoveryaction"},
         {},
         {"nvmlDeviceGetFieldValues"}},
        {"no nvmlEventSetWait_v2: no set made",
         "without/nvmlEventSetWait_v2",
         "",
         {"xid", "xidcount"},
         {},
         {"nvmlEventSetCreate", "nvmlDeviceRegisterEvents"}},
        {"the set cannot be made",
         "",
         "fail nvmlEventSetCreate 999\n",
         {"xid", "xidcount"},
         {"nvmlEventSetCreate rc=999"},
         {"nvmlEventSetWait_v2 ", "nvmlDeviceRegisterEvents", "nvmlEventSetFree"}},
        {"no nvmlDeviceGetCurrentClocksEventReasons: the older name",
         "without/nvmlDeviceGetCurrentClocksEventReasons",
         "",
         {},
         {"nvmlDeviceGetCurrentClocksThrottleReasons gpu=0 rc=0"},
         {"nvmlDeviceGetCurrentClocksEventReasons "}},
        {"no _v3 process count: _v2",
         "only/nvmlDeviceGetComputeRunningProcesses_v2",
         "",
         {},
         {processes + "_v2 gpu=0 count=0 infos=null rc=7"},
         {processes + "_v3 "}},
        {"neither _v3 nor _v2: the unversioned name",
         "only/nvmlDeviceGetComputeRunningProcesses",
         "",
         {},
         {processes + " gpu=0 count=0 infos=null rc=7"},
         {processes + "_v3 ", processes + "_v2 "}},
    };
    for (const library_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(c.global_fault + std::string(full_gpu));
        write_file(dir + "/calls", "");
        agent_options o = options();
        o.args = {"--health", "--use"};
        if (*c.library != '\0')
            o.library_dir = std::string(SIMNVML_DIR) + "/" + c.library;
        start(o);
        readings expected = health_readings;
        expected.insert(expected.end(), use_readings.begin(), use_readings.end());
        for (const std::string &key : c.absent)
            expected.erase(std::remove_if(expected.begin(), expected.end(),
                                          [&](const auto &kv) { return kv.first == key; }),
                           expected.end());
        EXPECT_EQ(request(),
                  report_of(metric(host, 0, "name", "NVIDIA H100 80GB HBM3") +
                            metric(host, 0, "temperature", "40") + lines_of(host, expected)));
        EXPECT_EQ(finish_agent(agent), 0);
        for (const std::string &call : c.calls_expected)
            EXPECT_EQ(count_calls(calls(), call), 1) << call;
        for (const std::string &call : c.calls_absent)
            EXPECT_EQ(count_calls(calls(), call), 0) << call;
    }
}

// A GPU that falls off the bus in the middle of a report: its later readings
// are left out, and its health says reboot. It was registered for Xid events
// before it fell: its counts stand.
TEST_F(groups_test, a_gpu_lost_in_the_middle_of_a_report_shows_health_2)
{
    // The 4th call naming it: the node's handle and registration, the name, then PCI.
    scenario(std::string(full_gpu) + "lost_from_call 4\n");
    start_with({"--health"});
    EXPECT_EQ(request(), report_of(metric(host, 0, "name", "NVIDIA H100 80GB HBM3") +
                                   metric(host, 0, "xid", "0") + metric(host, 0, "xidcount", "0") +
                                   metric(host, 0, "health", "2")));
    EXPECT_EQ(finish_agent(agent), 0);
}

} // namespace

namespace {

// The first run a newcomer makes (scripts/run.sh --health --use): the built-in
// GPUs show every reading of both groups, the A100 with its pending row remap
// shows health 1, and the Ampere boards no retired pages, as such boards do.
// The H100 in MIG mode has no memory, utilisation or remapped rows through its
// parent.
TEST_F(groups_test, the_built_in_gpus_show_every_reading_with_one_at_health_1)
{
    agent_options o = options();
    o.args = {"--health", "--use"};
    set_env(o, "SIMNVML_SCENARIO="); // the built-in GPUs
    start(o);
    request(); // arms the account and registers for events
    const std::string report = request();
    // 14 standard, 8 health, 8 use; under MIG 9 standard, 6 health, 8 use.
    for (const auto &[gpu, expected] : {std::pair{0u, 30}, {1u, 30}, {2u, 23}}) {
        SCOPED_TRACE(gpu);
        const std::string prefix = host + ":gpu." + std::to_string(gpu) + ".";
        int lines = 0;
        for (size_t at = report.find(prefix); at != std::string::npos;
             at = report.find(prefix, at + 1))
            lines++;
        EXPECT_EQ(lines, expected) << report;
    }
    EXPECT_EQ(report.find(".retiredpagespending:"), std::string::npos) << report;
    EXPECT_NE(report.find(metric(host, 0, "health", "0")), std::string::npos);
    EXPECT_NE(report.find(metric(host, 1, "health", "1")), std::string::npos);
    EXPECT_NE(report.find(metric(host, 1, "recoveryaction", "0")), std::string::npos);
    EXPECT_NE(report.find(metric(host, 1, "clockevents", "1")), std::string::npos);
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "");
}

} // namespace

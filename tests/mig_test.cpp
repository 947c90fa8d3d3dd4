// The --mig group: each MIG device of a MIG-enabled GPU, read afresh at every
// report, keyed by its slot.
#include <algorithm>

#include "agent_harness.h"

namespace {

class mig_test : public agent_test {
protected:
    void start_with(const std::vector<std::string> &args)
    {
        agent_options o = options();
        o.args = args;
        start(o);
    }
};

// An A100 in MIG mode, its parent readings as a MIG parent gives them (no
// utilisation, no memory for a non-root caller), and seven slots.
const char mig_parent[] = "gpu 0\nname NVIDIA A100-SXM4-40GB\nfail nvmlDeviceGetFanSpeed 999\n"
                          "memory 3 2 1\nutilization 9 9\nmigmode 1 1\nmigslots 7\n";

// One MIG device's scenario lines: a 3g.20gb instance in slot S, GPU instance
// GI, busy with two processes; its compute instance uses one of the GPU
// instance's three slices, so that the two slice counts differ.
std::string mig_device(unsigned int slot, unsigned int gi, const std::string &extra = "")
{
    return "mig " + std::to_string(slot) + "\nuuid MIG-0c1d2e3f-0000-4000-8000-00000000000" +
           std::to_string(slot) + "\nname NVIDIA A100-SXM4-40GB MIG 3g.20gb\ngi " +
           std::to_string(gi) + "\nci 0\nattributes 42 3 1\n" +
           "memory 21474836480 20401094656 1073741824\nprocesses 2\n" + extra;
}

using readings = std::vector<std::pair<std::string, std::string>>;

readings mig_readings(unsigned int slot, unsigned int gi)
{
    return {{"uuid", "MIG-0c1d2e3f-0000-4000-8000-00000000000" + std::to_string(slot)},
            {"name", "NVIDIA A100-SXM4-40GB MIG 3g.20gb"},
            {"gi", std::to_string(gi)},
            {"ci", "0"},
            {"sms", "42"},
            {"slices", "3"},
            {"memfree", "20401094656"},
            {"memused", "1073741824"},
            {"memtotal", "21474836480"},
            {"processes", "2"}};
}

std::string mig_lines(const std::string &host, unsigned int gpu, unsigned int slot,
                      const readings &values, const std::vector<std::string> &absent = {})
{
    std::string lines;
    for (const auto &[key, value] : values)
        if (std::find(absent.begin(), absent.end(), key) == absent.end())
            lines += metric(host, gpu, "mig." + std::to_string(slot) + "." + key, value);
    return lines;
}

// The parent's standard lines: with MIG on, no memory or utilisation.
std::string parent_lines(const std::string &host, unsigned int gpu, bool mig_on = true)
{
    std::string lines = metric(host, gpu, "name", "NVIDIA A100-SXM4-40GB");
    if (!mig_on)
        lines += metric(host, gpu, "memfree", "2") + metric(host, gpu, "memused", "1") +
                 metric(host, gpu, "memtotal", "3") + metric(host, gpu, "utilgpu", "9") +
                 metric(host, gpu, "utilmem", "9");
    return lines;
}

struct slot_case {
    const char *what;
    std::string scenario_lines; // after mig_parent's
    const char *devices;        // the migdevices value; nullptr: no MIG line at all
    std::vector<unsigned int> slots;
    std::vector<std::string> absent; // in every device found
};

// The slots a GPU answers (empty, failing, present, with gaps) and each
// device's readings failing on their own.
TEST_F(mig_test, slots_and_readings_follow_their_answers)
{
    const std::string two = mig_device(0, 1) + mig_device(2, 2);
    const slot_case cases[] = {
        {"two devices, a gap between them", two, "2", {0, 2}, {}},
        {"a slot whose handle query fails: the others written, no count that may be short",
         two + "mig 4\nfail nvmlDeviceGetMigDeviceHandleByIndex 999\n",
         nullptr,
         {0, 2},
         {}},
        {"13 from an exported handle call is a failed slot, not an older library",
         two + "mig 4\nfail nvmlDeviceGetMigDeviceHandleByIndex 13\n",
         nullptr,
         {0, 2},
         {}},
        {"no device in any slot", "", "0", {}, {}},
        {"a count of 0", "migslots 0\n" + two, "0", {}, {}},
        {"the count fails", "fail nvmlDeviceGetMaxMigDeviceCount 999\n" + two, nullptr, {}, {}},
        {"MIG mode pending only", "migmode 0 1\n" + two, nullptr, {}, {}},
        {"the MIG mode fails", "fail nvmlDeviceGetMigMode 3\n" + two, nullptr, {}, {}},
        {"uuid fails",
         mig_device(0, 1, "fail nvmlDeviceGetUUID 999\n") + mig_device(2, 2,
                                                                       "fail nvmlDeviceGetUUID "
                                                                       "999\n"),
         "2",
         {0, 2},
         {"uuid"}},
        {"empty uuids",
         mig_device(0, 1, "uuid \\x00\n") + mig_device(2, 2, "uuid \\x00\n"),
         "2",
         {0, 2},
         {"uuid"}},
        {"names with a line feed",
         mig_device(0, 1, "name a\\nb\n") + mig_device(2, 2, "name a\\nb\n"),
         "2",
         {0, 2},
         {"name"}},
        {"instance ids fail",
         mig_device(0, 1,
                    "fail nvmlDeviceGetGpuInstanceId 3\nfail nvmlDeviceGetComputeInstanceId "
                    "3\n") +
             mig_device(2, 2,
                        "fail nvmlDeviceGetGpuInstanceId 3\nfail "
                        "nvmlDeviceGetComputeInstanceId 3\n"),
         "2",
         {0, 2},
         {"gi", "ci"}},
        {"attributes fail",
         mig_device(0, 1, "fail nvmlDeviceGetAttributes_v2 999\n") +
             mig_device(2, 2, "fail nvmlDeviceGetAttributes_v2 999\n"),
         "2",
         {0, 2},
         {"sms", "slices"}},
        {"memory fails",
         mig_device(0, 1, "fail nvmlDeviceGetMemoryInfo 4\n") +
             mig_device(2, 2, "fail nvmlDeviceGetMemoryInfo 4\n"),
         "2",
         {0, 2},
         {"memfree", "memused", "memtotal"}},
        {"processes fail",
         mig_device(0, 1, "fail nvmlDeviceGetComputeRunningProcesses_v3 4\n") +
             mig_device(2, 2, "fail nvmlDeviceGetComputeRunningProcesses_v3 4\n"),
         "2",
         {0, 2},
         {"processes"}},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(mig_parent + c.scenario_lines);
        start_with({"--mig"});
        const bool mig_on = c.scenario_lines.find("migmode 0") == std::string::npos;
        std::string expected = parent_lines(host, 0, mig_on);
        if (c.devices != nullptr)
            expected += metric(host, 0, "migdevices", c.devices);
        for (unsigned int slot : c.slots)
            expected += mig_lines(host, 0, slot, mig_readings(slot, slot == 0 ? 1 : 2), c.absent);
        EXPECT_EQ(request(), report_of(expected));
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

// At most 64 slots are asked, whatever count the library gives; a library
// without the handle query writes no MIG lines at all.
TEST_F(mig_test, slots_are_bounded_and_an_older_library_writes_none)
{
    scenario(std::string(mig_parent) + "migslots 1000\n" + mig_device(0, 1));
    write_file(dir + "/calls", "");
    start_with({"--mig"});
    EXPECT_EQ(request(), report_of(parent_lines(host, 0) + metric(host, 0, "migdevices", "1") +
                                   mig_lines(host, 0, 0, mig_readings(0, 1))));
    EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlDeviceGetMigDeviceHandleByIndex gpu=0"), 64);
    EXPECT_EQ(finish_agent(agent), 0);

    scenario(std::string(mig_parent) + mig_device(0, 1));
    agent_options o = options();
    o.args = {"--mig"};
    o.library_dir = std::string(SIMNVML_DIR) + "/without/nvmlDeviceGetMigDeviceHandleByIndex";
    start(o);
    EXPECT_EQ(request(), report_of(parent_lines(host, 0)));
    EXPECT_EQ(finish_agent(agent), 0);
}

// A GPU with MIG off beside one with MIG on, both groups of the others given
// too: MIG lines after every other group, for the MIG-enabled GPU only; a MIG
// query answering GPU_IS_LOST leaves the parent's health as it was.
TEST_F(mig_test, a_gpu_with_mig_off_beside_one_with_mig_on)
{
    scenario("gpu 0\nname plain\nfail nvmlDeviceGetFanSpeed 999\nmigmode 0\n"
             "gpu 1\nname NVIDIA A100-SXM4-40GB\nfail nvmlDeviceGetFanSpeed 999\nmigmode 1\n" +
             mig_device(0, 1, "fail nvmlDeviceGetComputeInstanceId 15\n"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--mig", "--use", "--health"},
          std::vector<std::string>{"--health", "--mig", "--use"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        start_with(args);
        request(); // registers for events
        auto others = [&](unsigned int gpu, const char *name, const char *mig) {
            return metric(host, gpu, "name", name) + metric(host, gpu, "xid", "0") +
                   metric(host, gpu, "xidcount", "0") + metric(host, gpu, "health", "0") +
                   metric(host, gpu, "migmode", mig);
        };
        EXPECT_EQ(request(),
                  report_of(others(0, "plain", "0") + others(1, "NVIDIA A100-SXM4-40GB", "1") +
                            metric(host, 1, "migdevices", "1") +
                            mig_lines(host, 1, 0, mig_readings(0, 1), {"ci"})));
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

// Instances are made and destroyed while the agent runs: each report asks
// again, and the lines follow.
TEST_F(mig_test, instances_made_and_destroyed_between_reports_are_followed)
{
    scenario(std::string(mig_parent) + mig_device(0, 1));
    start_with({"--mig"});
    EXPECT_EQ(request(), report_of(parent_lines(host, 0) + metric(host, 0, "migdevices", "1") +
                                   mig_lines(host, 0, 0, mig_readings(0, 1))));
    scenario(std::string(mig_parent) + mig_device(1, 5) + mig_device(6, 6));
    EXPECT_EQ(request(), report_of(parent_lines(host, 0) + metric(host, 0, "migdevices", "2") +
                                   mig_lines(host, 0, 1, mig_readings(1, 5)) +
                                   mig_lines(host, 0, 6, mig_readings(6, 6))));
    scenario(std::string(mig_parent) + "migmode 0 0\n");
    EXPECT_EQ(request(), report_of(parent_lines(host, 0, /*mig_on=*/false)))
        << "MIG off again: the parent's own readings are back";
    EXPECT_EQ(finish_agent(agent), 0);
}

// Without --mig nothing of the group is looked up, and no MIG handle is asked
// about; --mig alone resolves the process and MIG mode calls it shares with --use.
TEST_F(mig_test, without_the_option_nothing_of_the_group_is_resolved_or_asked)
{
    if (agent_emulated)
        GTEST_SKIP() << "the loader's trace would be the emulated one's, in another format";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--health", "--use"},
          std::vector<std::string>{"--mig"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const bool mig = !args.empty() && args[0] == "--mig";
        scenario(std::string(mig_parent) + mig_device(0, 1));
        write_file(dir + "/calls", "");
        agent_options o = options();
        o.args = args;
        trace_lookups(o);
        start(o);
        const std::string report = request();
        EXPECT_EQ(report.find(".mig.") != std::string::npos, mig) << report;
        EXPECT_EQ(finish_agent(agent), 0);
        const std::string trace = lookups();
        ASSERT_TRUE(looked_up(trace, "nvmlDeviceGetCount_v2")) << "no trace";
        for (const char *symbol :
             {"nvmlDeviceGetMaxMigDeviceCount", "nvmlDeviceGetMigDeviceHandleByIndex",
              "nvmlDeviceGetGpuInstanceId", "nvmlDeviceGetComputeInstanceId",
              "nvmlDeviceGetAttributes_v2"})
            EXPECT_EQ(looked_up(trace, symbol), mig) << symbol;
        if (mig) {
            for (const char *symbol :
                 {"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetMigMode"})
                EXPECT_TRUE(looked_up(trace, symbol)) << symbol;
        }
        int mig_handle_calls = 0;
        for (const std::string &call : calls())
            mig_handle_calls += call.find(" mig=") != std::string::npos;
        EXPECT_EQ(mig_handle_calls > 0, mig);
    }
}

} // namespace

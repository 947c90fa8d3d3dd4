// The --mig group: each MIG device of a MIG-enabled GPU, read afresh at every
// report, keyed by its slot.
#include <algorithm>
#include <sstream>

#include "agent_harness.h"

namespace {

// Runs the agent against a simulated NVML library whose answers come from a scenario text, then
// compares its report with text built here from the same values. The helpers come in pairs: one
// writes a device into the scenario, another the lines that device should produce, so a value
// changed in one must change in the other. The order is scenario, start, request, finish_agent,
// and the scenario may be replaced between two requests of one running agent. The second fixture
// follows the same order for Xid events, where the xid lines alone are compared and what earlier
// reports saw decides the counts.
class mig_test : public agent_test {
protected:
    // Changes nothing but the arguments in the harness's options; the scenario has to be written
    // before this call, so that the agent starts on the state under test.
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
    // The slot is the last character of the UUID, so a slot of one digit keeps the UUID at its
    // normal length. Memory is written as total, free, used, and the three agree: 20401094656 +
    // 1073741824 = 21474836480. Because extra comes last, it still falls in this device's block
    // and overrides what stands above it: a second uuid or name line replaces the first, and a
    // fail line makes that query fail for this device.
    return "mig " + std::to_string(slot) + "\nuuid MIG-0c1d2e3f-0000-4000-8000-00000000000" +
           std::to_string(slot) + "\nname NVIDIA A100-SXM4-40GB MIG 3g.20gb\ngi " +
           std::to_string(gi) + "\nci 0\nattributes 42 3 1\n" +
           "memory 21474836480 20401094656 1073741824\nprocesses 2\n" + extra;
}

using readings = std::vector<std::pair<std::string, std::string>>;

// Gives what the agent should print for mig_device with the same slot and gi, in the order of the
// report's lines. It is a vector of pairs and not a map, since sorted keys would no longer match
// the exact text compared.
readings mig_readings(unsigned int slot, unsigned int gi)
{
    // Memory goes in as total, free, used but comes out as free, used, total. Of attributes 42 3
    // 1, the 42 is sms and the 3 is slices; the trailing 1 must not appear.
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

// Builds one device's lines under the prefix mig.SLOT., such as mig.2.gi for slot 2. Keys named in
// absent are dropped and the rest keep their order, which is how a failed query should look: the
// line is missing, not empty or zero.
std::string mig_lines(const std::string &host, unsigned int gpu, unsigned int slot,
                      const readings &values, const std::vector<std::string> &absent = {})
{
    std::string lines;
    // A name in absent that matches no key has no effect, so a misspelt one leaves its line
    // expected and the comparison fails.
    for (const auto &[key, value] : values)
        if (std::find(absent.begin(), absent.end(), key) == absent.end())
            lines += metric(host, gpu, "mig." + std::to_string(slot) + "." + key, value);
    return lines;
}

// The parent's standard lines: with MIG on, no memory or utilisation.
std::string parent_lines(const std::string &host, unsigned int gpu, bool mig_on = true)
{
    std::string lines = metric(host, gpu, "name", "NVIDIA A100-SXM4-40GB");
    // The scenario carries memory 3 2 1 and utilization 9 9 in both modes; with MIG off they come
    // through as total 3, free 2, used 1, and 9 for both utilisations.
    if (!mig_on)
        lines += metric(host, gpu, "memfree", "2") + metric(host, gpu, "memused", "1") +
                 metric(host, gpu, "memtotal", "3") + metric(host, gpu, "utilgpu", "9") +
                 metric(host, gpu, "utilmem", "9");
    return lines;
}

struct slot_case {
    const char *what;
    // Later lines win over mig_parent's, so a row can give migslots 0 or migmode 0 1 and replace
    // the 7 slots or the enabled mode.
    std::string scenario_lines; // after mig_parent's
    // "0" and nullptr differ: "0" is a count that was made and found nothing, while nullptr means
    // that the count could not be completed or does not apply, and the line must be missing.
    const char *devices;        // the migdevices value; nullptr: no MIG line at all
    // Ascending, as the report has them. It may be filled while devices is nullptr, when one slot
    // failed and the others were still read.
    std::vector<unsigned int> slots;
    // Holds for both devices of a row, so the rows that break a query break it in slots 0 and 2
    // alike.
    std::vector<std::string> absent; // in every device found
};

// The slots a GPU answers (empty, failing, present, with gaps) and each
// device's readings failing on their own.
TEST_F(mig_test, slots_and_readings_follow_their_answers)
{
    // Slot 0 holds GPU instance 1 and slot 2 GPU instance 2. Slot 1 stays empty, so an agent that
    // stopped at the first empty slot would miss the second device.
    const std::string two = mig_device(0, 1) + mig_device(2, 2);
    // Where a line stands decides whom it concerns: migslots, migmode and the parent's fail lines
    // come before the first mig line, while a fail line after mig 4 belongs to that slot. In the
    // two rows with slot 4 the devices in 0 and 2 are still expected, but a count of 2 could be
    // one too low, so none is. In the rows with failing readings the count stays 2, because a
    // device that cannot be read in full is still a device.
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
    // Each row gets an agent of its own, so nothing learnt from one library state reaches the next
    // row.
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(mig_parent + c.scenario_lines);
        start_with({"--mig"});
        // Looks at the scenario text, not at a reported mode. The row where nvmlDeviceGetMigMode
        // fails counts as on: the simulated GPU still has MIG enabled and withholds memory and
        // utilisation, whether or not the agent can learn the mode.
        const bool mig_on = c.scenario_lines.find("migmode 0") == std::string::npos;
        std::string expected = parent_lines(host, 0, mig_on);
        // With nullptr nothing is added, and because the whole report is compared, a stray
        // migdevices line fails the row.
        if (c.devices != nullptr)
            expected += metric(host, 0, "migdevices", c.devices);
        // The GPU instance follows from the slot as the rows set it up: 1 in slot 0, 2 in slot 2.
        for (unsigned int slot : c.slots)
            expected += mig_lines(host, 0, slot, mig_readings(slot, slot == 0 ? 1 : 2), c.absent);
        EXPECT_EQ(request(), report_of(expected));
        // A failed query shows as missing lines and nothing else: the agent still exits with 0 and
        // writes no message.
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

// At most 64 slots are asked, whatever count the library gives; a library
// without the handle query writes no MIG lines at all.
TEST_F(mig_test, slots_are_bounded_and_an_older_library_writes_none)
{
    // The second migslots line replaces the 7. Slot 0 alone is filled, so 63 of the 64 slots asked
    // are empty, and they must not spoil the count of 1.
    scenario(std::string(mig_parent) + "migslots 1000\n" + mig_device(0, 1));
    write_file(dir + "/calls", "");
    start_with({"--mig"});
    EXPECT_EQ(request(), report_of(parent_lines(host, 0) + metric(host, 0, "migdevices", "1") +
                                   mig_lines(host, 0, 0, mig_readings(0, 1))));
    // The report cannot show where the asking stops, since the slots after 0 are empty either way;
    // the logged calls can.
    EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlDeviceGetMigDeviceHandleByIndex gpu=0"), 64);
    EXPECT_EQ(finish_agent(agent), 0);

    scenario(std::string(mig_parent) + mig_device(0, 1));
    agent_options o = options();
    o.args = {"--mig"};
    // The library in this directory lacks the named symbol, so the lookup itself fails. That
    // differs from the row in the test above where the symbol exists and the call returns 13.
    o.library_dir = std::string(SIMNVML_DIR) + "/without/nvmlDeviceGetMigDeviceHandleByIndex";
    start(o);
    // Not even migdevices 0 is expected, since that would claim that the slots had been asked.
    EXPECT_EQ(request(), report_of(parent_lines(host, 0)));
    EXPECT_EQ(finish_agent(agent), 0);
}

// A GPU with MIG off beside one with MIG on, both groups of the others given
// too: MIG lines after every other group, for the MIG-enabled GPU only; a MIG
// query answering GPU_IS_LOST leaves the parent's health as it was.
TEST_F(mig_test, a_gpu_with_mig_off_beside_one_with_mig_on)
{
    // mig_device comes after gpu 1, so the device belongs to that GPU. Return code 15 is
    // NVML_ERROR_GPU_IS_LOST, given here for the compute instance id alone: it must cost the ci
    // line and nothing more.
    scenario("gpu 0\nname plain\nfail nvmlDeviceGetFanSpeed 999\nmigmode 0\n"
             "gpu 1\nname NVIDIA A100-SXM4-40GB\nfail nvmlDeviceGetFanSpeed 999\nmigmode 1\n" +
             mig_device(0, 1, "fail nvmlDeviceGetComputeInstanceId 15\n"));
    // The same three options in two orders must give the same report, so the order of the lines
    // cannot depend on the order of the arguments.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--mig", "--use", "--health"},
          std::vector<std::string>{"--health", "--mig", "--use"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        start_with(args);
        request(); // registers for events
        // One GPU's lines apart from the MIG group. Memory and utilisation are not among them, as
        // this scenario gives none, and health is 0 even for the GPU whose MIG query says it is
        // lost.
        auto others = [&](unsigned int gpu, const char *name, const char *mig) {
            return metric(host, gpu, "name", name) + metric(host, gpu, "xid", "0") +
                   metric(host, gpu, "xidcount", "0") + metric(host, gpu, "health", "0") +
                   metric(host, gpu, "migmode", mig);
        };
        // GPU 0 shows migmode 0 but no migdevices line, not even a 0. GPU 1's count and device
        // lines follow its other lines, without ci.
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
    // Swapped under the running agent: slot 0 empties, slots 1 and 6 fill, and 6 is the last of
    // the 7 slots. Anything remembered from the first report would show as a stale mig.0 line or a
    // missing new one.
    scenario(std::string(mig_parent) + mig_device(1, 5) + mig_device(6, 6));
    EXPECT_EQ(request(), report_of(parent_lines(host, 0) + metric(host, 0, "migdevices", "2") +
                                   mig_lines(host, 0, 1, mig_readings(1, 5)) +
                                   mig_lines(host, 0, 6, mig_readings(6, 6))));
    // The later migmode line overrides mig_parent's 1 1. The report must then lose migdevices
    // altogether, not turn it to 0.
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
    // The second set has options that make NVML calls of their own, which shows that they do not
    // pull in the MIG group's symbols.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--health", "--use"},
          std::vector<std::string>{"--mig"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // True for the last set alone; the empty check keeps args[0] from being read on the first
        // set.
        const bool mig = !args.empty() && args[0] == "--mig";
        scenario(std::string(mig_parent) + mig_device(0, 1));
        write_file(dir + "/calls", "");
        agent_options o = options();
        o.args = args;
        // Tracing has to be in the options before the start, because the lookups happen in the
        // agent's own process; the trace is read once that process has ended.
        trace_lookups(o);
        start(o);
        const std::string report = request();
        EXPECT_EQ(report.find(".mig.") != std::string::npos, mig) << report;
        EXPECT_EQ(finish_agent(agent), 0);
        const std::string trace = lookups();
        // Guards the checks that follow: with an empty trace every symbol would count as not
        // looked up, and the runs without --mig would pass for no reason.
        ASSERT_TRUE(looked_up(trace, "nvmlDeviceGetCount_v2")) << "no trace";
        // These five belong to the group alone, so being looked up and having --mig must agree in
        // both directions.
        for (const char *symbol :
             {"nvmlDeviceGetMaxMigDeviceCount", "nvmlDeviceGetMigDeviceHandleByIndex",
              "nvmlDeviceGetGpuInstanceId", "nvmlDeviceGetComputeInstanceId",
              "nvmlDeviceGetAttributes_v2"})
            EXPECT_EQ(looked_up(trace, symbol), mig) << symbol;
        // Checked one way only, since --use needs the same two symbols without --mig.
        if (mig) {
            for (const char *symbol :
                 {"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetMigMode"})
                EXPECT_TRUE(looked_up(trace, symbol)) << symbol;
        }
        // Adds 1 for each logged call with mig= among its arguments, the mark of a call made on a
        // MIG handle. The check below asks for zero without --mig and accepts whatever number
        // above zero with it.
        int mig_handle_calls = 0;
        for (const std::string &call : calls())
            mig_handle_calls += call.find(" mig=") != std::string::npos;
        EXPECT_EQ(mig_handle_calls > 0, mig);
    }
}

} // namespace

namespace {

// Adds nothing to agent_test; it gives the Xid cases a suite name of their own.
class mig_xid_test : public agent_test {};

// One MIG instance of the xid cases: a 1c.3g.20gb compute instance in slot S.
std::string instance(unsigned int slot, unsigned int gi, unsigned int ci, const std::string &uuid,
                     const std::string &extra = "")
{
    // Memory, attributes and processes are not given, since these tests keep the xid lines alone.
    // The UUID is a parameter because the counts are tied to it. extra goes last, inside this
    // instance's block, so a fail line there hits this instance and not its neighbours.
    return "mig " + std::to_string(slot) + "\nuuid " + uuid + "\nname 1c.3g.20gb\ngi " +
           std::to_string(gi) + "\nci " + std::to_string(ci) + "\n" + extra;
}

// Slot 0 GPU instance 1 alone; slots 1 and 2 two compute instances of GPU instance 2.
std::string three_instances(const std::string &slot0_extra = "", const std::string &uuid0 = "MIG-a")
{
    // Slots 1 and 2 share gi 2 and differ in ci, while slots 0 and 1 share ci 0 and differ in gi.
    // Matching on one id alone would therefore credit a wrong instance.
    return instance(0, 1, 0, uuid0, slot0_extra) + instance(1, 2, 0, "MIG-b") +
           instance(2, 2, 1, "MIG-c");
}

// A report of the cases: the parent's events (cumulative), its instances, and
// the xid lines expected, parent first, as "KEY:VALUE" after "gpu.0.".
struct xid_step {
    // A later step repeats the earlier events and adds its own. With xid 13 1 0 in steps 2 and 3
    // the event is delivered once, and the count stays 1.
    std::string events, instances;
    // Empty means that the report must hold no xid line at all, not that the step goes unchecked.
    std::vector<std::string> lines;
    std::string others = ""; // GPUs after gpu 0
};

struct xid_case {
    const char *what;
    // One agent serves all steps of a case, so counts carry over from report to report.
    std::vector<xid_step> steps;
    // "0" is root. Another value makes the agent act as an unprivileged caller, whose reports
    // should have no xid lines for instances.
    const char *effective_user = "0";
};

// The report's xid lines, without the host.
std::vector<std::string> xid_lines_of(const std::string &report, const std::string &host)
{
    std::vector<std::string> lines;
    std::istringstream in(report);
    // The search takes both xid and xidcount lines. The cut removes the host and the 5 characters
    // of ":gpu." but keeps the GPU index: HOST:gpu.0.mig.1.xid:13 becomes 0.mig.1.xid:13, so lines
    // of different GPUs stay apart.
    for (std::string line; std::getline(in, line);)
        if (line.find(".xid") != std::string::npos)
            lines.push_back(line.substr(host.size() + 5)); // past "HOST:gpu."
    return lines;
}

// Each argument is "XID/COUNT" for one owner: "13/2" as mig1 becomes 0.mig.1.xid:13 and
// 0.mig.1.xidcount:2. An empty argument means no lines for that owner, unlike "0/0", where both
// lines are present with 0.
std::vector<std::string> xids(const std::string &parent, const std::string &mig0,
                              const std::string &mig1, const std::string &mig2)
{
    std::vector<std::string> lines;
    auto add = [&](const std::string &prefix, const std::string &counts) {
        if (counts.empty())
            return;
        // A non-empty text needs its slash: without one, find gives npos and npos + 1 is 0, so the
        // whole text would land in both lines.
        size_t slash = counts.find('/');
        lines.push_back(prefix + "xid:" + counts.substr(0, slash));
        lines.push_back(prefix + "xidcount:" + counts.substr(slash + 1));
    };
    add("0.", parent);
    add("0.mig.0.", mig0);
    add("0.mig.1.", mig1);
    add("0.mig.2.", mig2);
    return lines;
}

// lines is taken by value, so the caller's vector stays as it was. The cases use this to put GPU
// 1's lines after all of GPU 0's, its instances included.
std::vector<std::string> concat(std::vector<std::string> lines,
                                const std::vector<std::string> &more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Under --health --mig each instance counts the Xids NVML attributes to it,
// by its gi and ci, kept by its UUID; the parent counts every event as before.
TEST_F(mig_xid_test, xids_go_to_the_instances_they_hit)
{
    // This is 2^32 - 1, all bits set, which NVML gives in place of an instance id when an event
    // has none.
    const std::string none = "4294967295";
    // The usual opening: no event yet and all four owners at 0, so the instances are known before
    // the first event arrives.
    const xid_step first = {"", three_instances(), xids("0/0", "0/0", "0/0", "0/0")};
    const std::string another = "gpu 1\nname other\nfail nvmlDeviceGetFanSpeed 999\n";
    auto other_gpu = [](const std::string &counts) {
        size_t slash = counts.find('/');
        return std::vector<std::string>{"1.xid:" + counts.substr(0, slash),
                                        "1.xidcount:" + counts.substr(slash + 1)};
    };
    // Two things decide an instance's count: whether the event's ids cover it, and whether its
    // UUID was seen without a break. For xid 43 with gi 2 and no ci, slots 1 and 2 go to 43/1 and
    // slot 0 stays 0/0. A report where the instance is missing or unreadable breaks the run, so it
    // returns at 0/0 with the parent still at 13/1. A failed drain does not: the 94 taken in the
    // failing report counts, and the next report gives the parent 94/3 and slot 0 94/2.
    const xid_case cases[] = {
        {"both ids: that instance alone",
         {first, {"xid 13 1 0\n", three_instances(), xids("13/1", "13/1", "0/0", "0/0")}}},
        {"a GPU instance and no compute instance: every instance of it",
         {first,
          {"xid 43 2 " + none + "\n", three_instances(), xids("43/1", "0/0", "43/1", "43/1")}}},
        {"no ids: the whole GPU's, every instance's",
         {first, {"xid 79\n", three_instances(), xids("79/1", "79/1", "79/1", "79/1")}}},
        {"no GPU instance, whatever the compute instance: every instance's too",
         {first,
          {"xid 48 " + none + " 0\n", three_instances(), xids("48/1", "48/1", "48/1", "48/1")}}},
        {"a whole-GPU event of a GPU without MIG devices: that GPU's alone",
         {{"", three_instances(), concat(xids("0/0", "0/0", "0/0", "0/0"), other_gpu("0/0")),
           another},
          {"", three_instances(), concat(xids("0/0", "0/0", "0/0", "0/0"), other_gpu("48/1")),
           another + "xid 48\n"}}},
        {"GPU instance 0 is an id like any other",
         {{"", instance(0, 0, 0, "MIG-a") + instance(1, 2, 0, "MIG-b"),
           xids("0/0", "0/0", "0/0", "")},
          {"xid 13 0 0\n", instance(0, 0, 0, "MIG-a") + instance(1, 2, 0, "MIG-b"),
           xids("13/1", "13/1", "0/0", "")}}},
        {"registration refused: no xid lines for the GPU, nor for its instances",
         {{"fail nvmlDeviceRegisterEvents 3\n", three_instances(), {}},
          {"fail nvmlDeviceRegisterEvents 3\nxid 13 1 0\n", three_instances(), {}}}},
        {"not root: the GPU's lines alone, since the library attributes nothing",
         {{"", three_instances(), xids("0/0", "", "", "")},
          {"xid 13 1 0\nxid 79\n", three_instances(), xids("79/2", "", "", "")}},
         "1000"},
        {"ids of no instance of this report: none",
         {first, {"xid 31 5 0\n", three_instances(), xids("31/1", "0/0", "0/0", "0/0")}}},
        {"the most recent, not the largest, in the order drained",
         {first,
          {"xid 79 2 1\nxid 13 2 1\n", three_instances(), xids("13/2", "0/0", "0/0", "13/2")}}},
        {"an instance missing from a report starts again at 0 when it comes back",
         {first,
          {"xid 13 1 0\n", three_instances(), xids("13/1", "13/1", "0/0", "0/0")},
          {"xid 13 1 0\n", instance(1, 2, 0, "MIG-b") + instance(2, 2, 1, "MIG-c"),
           xids("13/1", "", "0/0", "0/0")},
          {"xid 13 1 0\n", three_instances(), xids("13/1", "0/0", "0/0", "0/0")}}},
        {"a report whose handle query for the GPU fails: its instances start again at 0",
         {first,
          {"xid 13 1 0\n", three_instances(), xids("13/1", "13/1", "0/0", "0/0")},
          {"xid 13 1 0\nfail nvmlDeviceGetHandleByIndex_v2 999\n", three_instances(), {}},
          {"xid 13 1 0\n", three_instances(), xids("13/1", "0/0", "0/0", "0/0")}}},
        {"the same ids and slot with a new UUID: a new instance at 0",
         {first,
          {"xid 13 1 0\n", three_instances(), xids("13/1", "13/1", "0/0", "0/0")},
          {"xid 13 1 0\n", three_instances("", "MIG-new"), xids("13/1", "0/0", "0/0", "0/0")}}},
        {"a UUID that cannot be read: no lines, its events to none, then again at 0",
         {first,
          {"xid 13 1 0\n", three_instances(), xids("13/1", "13/1", "0/0", "0/0")},
          {"xid 13 1 0\nxid 48 1 0\n", three_instances("fail nvmlDeviceGetUUID 999\n"),
           xids("48/2", "", "0/0", "0/0")},
          {"xid 13 1 0\nxid 48 1 0\n", three_instances(), xids("48/2", "0/0", "0/0", "0/0")}}},
        {"a UUID with a control character counts as unread",
         {first,
          {"xid 13 1 0\n", three_instances("", "MIG-\\x1f"), xids("13/1", "", "0/0", "0/0")}}},
        {"ids that cannot be read: no lines, its events to none",
         {first,
          {"xid 13 1 0\n", three_instances("fail nvmlDeviceGetGpuInstanceId 3\n"),
           xids("13/1", "", "0/0", "0/0")}}},
        {"another GPU's event with the same ids: not this GPU's instance",
         {{"", three_instances(), concat(xids("0/0", "0/0", "0/0", "0/0"), other_gpu("0/0")),
           another},
          {"", three_instances(), concat(xids("0/0", "0/0", "0/0", "0/0"), other_gpu("13/1")),
           another + "xid 13 1 0\n"}}},
        {"a drain that fails and keeps its set: no instance lines either",
         {first,
          {"fail nvmlEventSetWait_v2 2\nxid 13 1 0\n", three_instances(), {}},
          {"xid 13 1 0\n", three_instances(), xids("13/1", "13/1", "0/0", "0/0")}}},
        {"a failed drain: no xid lines at all; its events count, and present instances keep theirs",
         {first,
          {"xid 13 1 0\nxid 43 2 " + none + "\n", three_instances(),
           xids("43/2", "13/1", "43/1", "43/1")},
          {"fail nvmlEventSetWait_v2 999\nxid 13 1 0\nxid 43 2 " + none + "\nxid 94 1 0\n",
           three_instances(),
           {}},
          {"xid 13 1 0\nxid 43 2 " + none + "\nxid 94 1 0\n", three_instances(),
           xids("94/3", "94/2", "43/1", "43/1")}}},
    };
    for (const xid_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent =
            "gpu 0\nname NVIDIA A100-SXM4-40GB\nfail nvmlDeviceGetFanSpeed 999\n"
            "migmode 1\nmigslots 3\n";
        // The order matters: the events stand in gpu 0's block before the first mig line, and the
        // other GPUs come last because a gpu line starts a new block.
        auto global_and_gpu = [&](const xid_step &s) {
            // A fail line of the library goes before the first gpu line.
            std::string events = s.events, global;
            // From "fail nvmlEventSetWait_v2 2", newline, "xid 13 1 0", the first line moves to
            // the front and the xid line stays behind. A fail line for nvmlDeviceRegisterEvents is
            // not matched and remains in gpu 0's block.
            if (events.rfind("fail nvmlEventSetWait_v2 ", 0) == 0) {
                global = events.substr(0, events.find('\n') + 1);
                events.erase(0, global.size());
            }
            return global + parent + events + s.instances + s.others;
        };
        // The first state has to be in place before the start; the loop writes it again for report
        // 1, which changes nothing.
        scenario(global_and_gpu(c.steps[0]));
        agent_options o = options();
        o.args = {"--health", "--mig"};
        // The agent takes its effective user from this variable, so the case that is not root
        // needs no change of the test's own user.
        set_env(o, std::string("GPU_SENSOR_TEST_EUID=") + c.effective_user);
        start(o);
        for (size_t step = 0; step < c.steps.size(); step++) {
            SCOPED_TRACE("report " + std::to_string(step + 1));
            scenario(global_and_gpu(c.steps[step]));
            EXPECT_EQ(xid_lines_of(request(), host), c.steps[step].lines);
        }
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

// Under --mig alone nothing changes: no event is asked for, and no instance
// writes xid lines.
TEST_F(mig_xid_test, without_health_no_instance_writes_xids)
{
    // The waiting event would hit slot 0 by its ids, so the empty lists below are not due to a
    // lack of events.
    scenario("gpu 0\nname NVIDIA A100-SXM4-40GB\nmigmode 1\nmigslots 3\nxid 13 1 0\n" +
             three_instances());
    write_file(dir + "/calls", "");
    agent_options o = options();
    o.args = {"--mig"};
    start(o);
    EXPECT_EQ(xid_lines_of(request(), host), std::vector<std::string>{});
    // Asked twice, since under --health the first report registers for events and a later one
    // would be the first to show them.
    EXPECT_EQ(xid_lines_of(request(), host), std::vector<std::string>{});
    EXPECT_EQ(finish_agent(agent), 0);
    // Counted after the agent has ended, so its start and its exit are covered as well as the two
    // reports.
    EXPECT_EQ(count_calls(calls(), "nvmlEventSet"), 0);
    EXPECT_EQ(count_calls(calls(), "nvmlDeviceRegisterEvents"), 0);
}

} // namespace

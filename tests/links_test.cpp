// The --links group: how each GPU is joined to the node and to its NVLink
// domain, and the fabric's part in health.
#include <algorithm>

#include "agent_harness.h"

namespace {

// Runs the agent against a simulated NVML library and checks what --links adds to a report: PCIe,
// NVLink, fabric and rack position lines. A test feeds a scenario to the simulator, starts the
// agent with chosen options, sends a request and compares the report, or parts of it, with lines
// built from a case table. The simulator's call log then shows which queries were made and how
// often, and a loader trace shows which symbols were looked up. The scenario and the options must
// be set before the agent starts. The same fabric query is also tested as an input to --health.
class links_test : public agent_test {};

using readings = std::vector<std::pair<std::string, std::string>>;

// A busy GB200 board: Gen5 x16 in a x16 slot, 18 NVLinks, registered with its
// fabric, every field of its health mask false (2).
const char linked_gpu[] = "gpu 0\nname NVIDIA GB200\nfail nvmlDeviceGetFanSpeed 999\n"
                          "clockevents 4\npcie 5 16 5 16\npciereplays 0\nnvlinks 18\n"
                          "fabric 3 0 32766 1\nfabriccluster 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
                          "fabricmask 170\n";

// The lines linked_gpu yields, in the order the agent must write them, since the expected report
// is built by walking this list. Derived values follow from the scenario: width 16 equals the
// maximum 16, so pciedegraded is 0; all 18 links are up, so nvlinksactive is 18; the 32 hex digits
// of the cluster are grouped 8-4-4-4-12.
const readings linked_readings = {
    {"pciegen", "5"},
    {"pciewidth", "16"},
    {"pciemaxgen", "5"},
    {"pciemaxwidth", "16"},
    {"pciereplays", "0"},
    {"pciedegraded", "0"},
    {"nvlinks", "18"},
    {"nvlinksactive", "18"},
    {"fabricstate", "3"},
    {"fabricstatus", "0"},
    {"fabriccluster", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
    {"fabricclique", "32766"},
    {"fabrichealthmask", "170"},
    {"fabrichealth", "1"},
};

// One deviation from linked_gpu. The expected report is linked_readings minus the absent keys,
// with the changed values put in, so a case names just what differs and every other line is still
// checked.
struct link_case {
    const char *what;
    // Put after linked_gpu's lines, where a repeated setting replaces the earlier one: "nvlinks 0"
    // here overrides its "nvlinks 18".
    std::string scenario_lines; // after linked_gpu's
    std::string library;        // a variant's folder under SIMNVML_DIR, or ""
    // Keys whose line must be missing. A key listed here is skipped before the changed values are
    // looked at, so absence wins over a change.
    std::vector<std::string> absent;
    // New values for keys that linked_readings already has. A key it lacks adds no line, so a
    // mistyped one would be ignored without a failure.
    readings changed;
    // A count of 0 means the call must not be made at all. An empty list checks nothing about
    // calls.
    std::vector<std::pair<std::string, int>> calls; // prefixes counted in the report's calls
};

// Every reading of the group and each one failing or missing on its own.
TEST_F(links_test, each_reading_leaves_out_only_its_own_lines)
{
    // The prefix stops before the version, so a case can tell the first request from the retry.
    // The version word holds the number in its top byte and the record's size below: 0x3000028 is
    // version 3 with 0x28 (40) bytes, 0x2000024 is version 2 with 36.
    const std::string fabric_v = "nvmlDeviceGetGpuFabricInfoV gpu=0 ";
    // A width line needs its own query, but pciedegraded needs both widths and the clock event
    // reasons, so one failure can remove two lines. The active count is all or nothing: links 0
    // and 17 down give 18 - 2 = 16, while one link that fails to answer removes the line. After an
    // nvlinks count come the value's type and the field's own result, so 18446744073709551615 with
    // type 4 is read as -1 and refused, and "18 1 3" fails although the call itself succeeded.
    const link_case cases[] = {
        {"every reading", "", "", {}, {}, {{fabric_v + "version=0x3000028 rc=0", 1}}},
        // PCIe
        {"a x16 GPU in a x8 link: degraded",
         "pcie 5 8 5 16\n",
         "",
         {},
         {{"pciewidth", "8"}, {"pciedegraded", "1"}},
         {}},
        {"a generation below the maximum is no fault",
         "pcie 1 16 5 16\n",
         "",
         {},
         {{"pciegen", "1"}},
         {}},
        {"the current width fails",
         "fail nvmlDeviceGetCurrPcieLinkWidth 999\n",
         "",
         {"pciewidth", "pciedegraded"},
         {},
         {}},
        {"the maximum width fails",
         "fail nvmlDeviceGetMaxPcieLinkWidth 3\n",
         "",
         {"pciemaxwidth", "pciedegraded"},
         {},
         {}},
        {"an idle GPU may narrow its link: no degraded line",
         "pcie 5 8 5 16\nclockevents 1\n",
         "",
         {"pciedegraded"},
         {{"pciewidth", "8"}},
         {}},
        {"reasons that cannot be read: no degraded line",
         "pcie 5 8 5 16\nfail nvmlDeviceGetCurrentClocksEventReasons 999\n",
         "",
         {"pciedegraded"},
         {{"pciewidth", "8"}},
         {}},
        {"a driver with the older reasons name only: asked by that name",
         "pcie 5 8 5 16\n",
         "without/nvmlDeviceGetCurrentClocksEventReasons",
         {},
         {{"pciewidth", "8"}, {"pciedegraded", "1"}},
         {{"nvmlDeviceGetCurrentClocksThrottleReasons gpu=0 rc=0", 1}}},
        {"the generation and replays fail",
         "fail nvmlDeviceGetCurrPcieLinkGeneration 3\nfail nvmlDeviceGetPcieReplayCounter 3\n",
         "",
         {"pciegen", "pciereplays"},
         {},
         {}},
        // NVLink
        {"two links down",
         "nvlinkdown 0\nnvlinkdown 17\n",
         "",
         {},
         {{"nvlinksactive", "16"}},
         {{"nvmlDeviceGetNvLinkState gpu=0 ", 18}}},
        {"a link whose state fails is not a link down: no active count",
         "nvlinkdown 0\nnvlinkfail 9 999\n",
         "",
         {"nvlinksactive"},
         {},
         {}},
        {"every link not supported: no active count",
         "nvlinkfail 0 3\nnvlinkfail 1 3\nnvlinkfail 17 3\n",
         "",
         {"nvlinksactive"},
         {},
         {}},
        {"13 from a library that exports the state call is a failure too",
         "nvlinkfail 17 13\n",
         "",
         {"nvlinksactive"},
         {},
         {}},
        {"a MIG-enabled GPU, whose links NVML reads as down: no active count",
         "migmode 1\n",
         "",
         {"nvlinksactive"},
         {},
         {{"nvmlDeviceGetNvLinkState", 0}, {"nvmlDeviceGetMigMode gpu=0 rc=0", 1}}},
        {"a MIG mode that cannot be read counts as not enabled",
         "fail nvmlDeviceGetMigMode 3\n",
         "",
         {},
         {},
         {{"nvmlDeviceGetNvLinkState gpu=0 ", 18}}},
        {"no NVLink",
         "nvlinks 0\n",
         "",
         {},
         {{"nvlinks", "0"}, {"nvlinksactive", "0"}},
         {{"nvmlDeviceGetNvLinkState", 0}}},
        {"a count above 64 is 64",
         "nvlinks 100\n",
         "",
         {},
         {{"nvlinks", "64"}, {"nvlinksactive", "64"}},
         {{"nvmlDeviceGetNvLinkState gpu=0 ", 64}}},
        {"an unsigned 64-bit count above 2^63 is 64, not a negative one",
         "nvlinks 9223372036854775808 3\n",
         "",
         {},
         {{"nvlinks", "64"}, {"nvlinksactive", "64"}},
         {{"nvmlDeviceGetNvLinkState gpu=0 ", 64}}},
        {"a negative signed count: no NVLink line",
         "nvlinks 18446744073709551615 4\n",
         "",
         {"nvlinks", "nvlinksactive"},
         {},
         {{"nvmlDeviceGetNvLinkState", 0}}},
        {"the count as an unsigned short",
         "nvlinks 12 6\n",
         "",
         {},
         {{"nvlinks", "12"}, {"nvlinksactive", "12"}},
         {}},
        {"the count's own result fails",
         "nvlinks 18 1 3\n",
         "",
         {"nvlinks", "nvlinksactive"},
         {},
         {{"nvmlDeviceGetNvLinkState", 0}}},
        {"the field call fails",
         "fail nvmlDeviceGetFieldValues 999\n",
         "",
         {"nvlinks", "nvlinksactive"},
         {},
         {}},
        {"a library without the link state: no active count, 0 would read as all down",
         "",
         "without/nvmlDeviceGetNvLinkState",
         {"nvlinksactive"},
         {},
         {}},
        // The fabric
        {"a library that knows only v2: asked again, its mask, no health summary",
         "fabricversion 2\nfabricmask 16\n",
         "",
         {"fabrichealth"},
         {{"fabrichealthmask", "16"}},
         {{fabric_v + "version=0x3000028 rc=25", 1}, {fabric_v + "version=0x2000024 rc=0", 1}}},
        {"no V call: the first record, which has no mask",
         "",
         "without/nvmlDeviceGetGpuFabricInfoV",
         {"fabrichealthmask", "fabrichealth"},
         {},
         {{"nvmlDeviceGetGpuFabricInfo gpu=0 rc=0", 1}}},
        {"the V call removed (26): the first record",
         "fail nvmlDeviceGetGpuFabricInfoV 26\n",
         "",
         {"fabrichealthmask", "fabrichealth"},
         {},
         {{"nvmlDeviceGetGpuFabricInfo gpu=0 rc=0", 1}}},
        {"no fabric call at all",
         "",
         "without/fabric",
         {"fabricstate", "fabricstatus", "fabriccluster", "fabricclique", "fabrichealthmask",
          "fabrichealth"},
         {},
         {}},
        {"not in a fabric (state 0)",
         "fabric 0 0 0\n",
         "",
         {"fabricstate", "fabricstatus", "fabriccluster", "fabricclique", "fabrichealthmask",
          "fabrichealth"},
         {},
         {}},
        {"the fabric query fails",
         "fail nvmlDeviceGetGpuFabricInfoV 999\n",
         "",
         {"fabricstate", "fabricstatus", "fabriccluster", "fabricclique", "fabrichealthmask",
          "fabrichealth"},
         {},
         {{"nvmlDeviceGetGpuFabricInfo gpu", 0}}},
        {"registration in progress: no status yet, a zero cluster, a zero mask",
         "fabric 2 0 0\nfabriccluster 00000000000000000000000000000000\nfabricmask 0\n",
         "",
         {"fabricstatus", "fabrichealth"},
         {{"fabricstate", "2"},
          {"fabriccluster", "00000000-0000-0000-0000-000000000000"},
          {"fabricclique", "0"},
          {"fabrichealthmask", "0"}},
         {}},
        {"completed with a failure, signed; limited capacity",
         "fabric 3 -5 7 3\n",
         "",
         {},
         {{"fabricstatus", "-5"}, {"fabricclique", "7"}, {"fabrichealth", "3"}},
         {}},
        {"a later state, as given",
         "fabric 4 0 7 0\n",
         "",
         {"fabricstatus", "fabrichealth"},
         {{"fabricstate", "4"}, {"fabricclique", "7"}},
         {}},
    };
    // A new agent is started for each case, because the library folder and the scenario are read
    // by a fresh process.
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(linked_gpu + c.scenario_lines);
        agent_options o = options();
        o.args = {"--links"};
        if (!c.library.empty())
            o.library_dir = std::string(SIMNVML_DIR) + "/" + c.library;
        start(o);
        std::string expected = metric(host, 0, "name", "NVIDIA GB200");
        // The pair is taken by copy, not by reference, because value may be overwritten below and
        // the shared list must stay as it is for the next case.
        for (auto [key, value] : linked_readings) {
            if (std::find(c.absent.begin(), c.absent.end(), key) != c.absent.end())
                continue;
            for (const auto &[changed_key, changed_value] : c.changed)
                if (changed_key == key)
                    value = changed_value;
            expected += metric(host, 0, key, value);
        }
        // The whole report is compared, so an extra line or a wrong order fails as well as a
        // missing or wrong value.
        EXPECT_EQ(request(), report_of(expected));
        // Counted over the last report alone, which keeps calls made by earlier cases out of the
        // number.
        for (const auto &[prefix, count] : c.calls)
            EXPECT_EQ(count_calls(calls_of_last_report(), prefix), count) << prefix;
        EXPECT_EQ(finish_agent(agent), 0);
        // A reading that fails or is missing is left out silently: nothing may be written to
        // stderr for it.
        EXPECT_EQ(stderr_text(), "");
    }
}

// One fabric state and the health value it must lead to, the same with and without --links.
struct fabric_health_case {
    const char *what;
    // The fabric line gives state, status, clique and, optionally, the health summary: "fabric 3 0
    // 1 2" is state 3, status 0, clique 1, summary 2.
    std::string fabric_lines;
    // The value is text because it is compared as a report line. "2" also marks the lost GPU for
    // the check on fabric lines below.
    const char *health;
};

// Under --health, with or without --links, a GPU that its fabric cannot use
// yet, or calls unhealthy, is at least 1; a limited capacity works.
TEST_F(links_test, the_fabric_counts_toward_health)
{
    // The status counts in state 3 alone, so -5 gives 1 there and 0 in state 4. The mask holds
    // two-bit fields, 1 for true and 2 for false, with the route in bits 4 and 5. 16 is 1 << 4, so
    // the route is unhealthy; 101 is 1 + 4 + 2 * 16 + 64, so the route is false and the other
    // three are true. The mask decides for a v2 record, which has no summary; for a v3 record the
    // summary does.
    const fabric_health_case cases[] = {
        {"registration completed", "fabric 3 0 1 1\n", "0"},
        {"not started", "fabric 1 0 0\n", "1"},
        {"in progress", "fabric 2 0 0\n", "1"},
        {"completed with a failure", "fabric 3 -5 1\n", "1"},
        {"unhealthy", "fabric 3 0 1 2\n", "1"},
        {"limited capacity", "fabric 3 0 1 3\n", "0"},
        {"a later state", "fabric 4 0 1\n", "0"},
        {"not in a fabric", "fabric 0 1 0\n", "0"},
        {"no fabric reading", "", "0"},
        {"in progress, from a v2 library", "fabric 2 0 0 2\nfabricversion 2\n", "1"},
        {"a v2 record has no summary to count", "fabric 3 0 1 2\nfabricversion 2\n", "0"},
        {"a v2 record's route unhealthy", "fabric 3 0 1\nfabricversion 2\nfabricmask 16\n", "1"},
        {"a v2 record's route healthy, the others true",
         "fabric 3 0 1\nfabricversion 2\nfabricmask 101\n", "0"},
        {"a v2 record's degraded bandwidth works", "fabric 3 0 1\nfabricversion 2\nfabricmask 1\n",
         "0"},
        {"a v3 record: its summary decides, not the mask", "fabric 3 0 1 1\nfabricmask 16\n", "0"},
        {"a later state's status counts for nothing", "fabric 4 -5 1\n", "0"},
        {"the query answers GPU lost", "fabric 3 0 1 1\nfail nvmlDeviceGetGpuFabricInfoV 15\n",
         "2"},
    };
    // Both passes expect the same health, which shows that --links adds lines without changing the
    // verdict.
    for (bool links : {false, true}) {
        for (const fabric_health_case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (links ? ", with --links" : ""));
            scenario("gpu 0\nname NVIDIA GB200\nfail nvmlDeviceGetFanSpeed 999\n" + c.fabric_lines);
            // Emptied for each case because a check below counts over the whole log, where the
            // calls of earlier cases would add up.
            write_file(dir + "/calls", "");
            agent_options o = options();
            o.args = links ? std::vector<std::string>{"--links", "--health"}
                           : std::vector<std::string>{"--health"};
            start(o);
            const std::string report = request();
            // One line is searched for instead of comparing the whole report, as the other lines
            // differ between the two passes.
            EXPECT_NE(report.find(metric(host, 0, "health", c.health)), std::string::npos)
                << report;
            // Fabric lines must appear exactly when --links is given, the scenario sets a fabric
            // state other than 0, and the GPU is not lost. The search for "fabric 0" works because
            // the state is the first number: "fabric 3 0 1" does not match.
            EXPECT_EQ(report.find(".fabric") != std::string::npos,
                      links && c.fabric_lines.find("fabric 0") == std::string::npos &&
                          !c.fabric_lines.empty() && std::string(c.health) != "2")
                << report;
            // A v2 library refuses the v3 record and is asked again, which makes two calls;
            // otherwise there is one, even when the query fails. With both options given the
            // number stays the same, so the answer is shared.
            EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlDeviceGetGpuFabricInfoV gpu=0 "),
                      c.fabric_lines.find("fabricversion 2") != std::string::npos ? 2 : 1)
                << "one query serves health and the links";
            // The PCIe queries belong to --links: --health alone must not make them, and with
            // --links the width is read once, even for the GPU whose fabric query answers lost.
            EXPECT_EQ(count_calls(calls(), "nvmlDeviceGetCurrPcieLinkWidth"), links ? 1 : 0);
            EXPECT_EQ(finish_agent(agent), 0);
        }
    }
}

// The serial and the position are expected separately: an all-zero serial loses its own line while
// the position stays, but a failed query loses both.
struct platform_case {
    const char *what;
    std::string lines;   // for the GPU
    std::string library; // a variant's folder under SIMNVML_DIR, or ""
    const char *serial;  // the chassisserial line's value; nullptr: none
    bool position;       // the five small fields written
    std::vector<std::pair<std::string, int>> calls;
};

// Where the GPU sits in its rack, from the platform record: its version, and
// its chassis serial as text, as hex, or left out.
TEST_F(links_test, the_rack_position_follows_the_platform_record)
{
    const std::string info = "nvmlDeviceGetPlatformInfo gpu=0 ";
    // The simulator takes slot, tray, host id, peer type and module id in this order, while the
    // report puts the module id before the peer type. The distinct 2 and 5 would expose a swap of
    // those two.
    const std::string position = "platform 3 1 0 2 5\n";
    // The serial is a field of 16 bytes. It is written as text when the bytes before the first NUL
    // are printable and not blank, and otherwise as all 16 bytes in hex: 01 02 fe and 13 zero
    // bytes make 32 digits. A NUL in front with other bytes after it is therefore hex, not an
    // empty text.
    const platform_case cases[] = {
        {"a GB300's serial, 13 bytes of text",
         position + "platformserial 1821324000123\n",
         "",
         "1821324000123",
         true,
         {{info + "version=0x200002C rc=0", 1}}},
        {"16 bytes of text and no NUL",
         position + "platformserial ABCDEFGHIJKLMNOP\n",
         "",
         "ABCDEFGHIJKLMNOP",
         true,
         {}},
        {"a library that knows only v1: asked again, the same bytes",
         position + "platformserial 1821324000123\nplatformversion 1\n",
         "",
         "1821324000123",
         true,
         {{info + "version=0x200002C rc=25", 1}, {info + "version=0x100002C rc=0", 1}}},
        {"a binary serial in hex",
         position + "platformserial \\x01\\x02\\xfe\n",
         "",
         "0102fe00000000000000000000000000",
         true,
         {}},
        {"a DEL (0x7f) is no text either",
         position + "platformserial AB\\x7fCD\n",
         "",
         "41427f43440000000000000000000000",
         true,
         {}},
        {"a blank is no text",
         position + "platformserial AB CD\n",
         "",
         "41422043440000000000000000000000",
         true,
         {}},
        {"a first byte 0 and others not: hex",
         position + "platformserial \\x00ABC\n",
         "",
         "00414243000000000000000000000000",
         true,
         {}},
        {"an all-zero serial: no serial line", position, "", nullptr, true, {}},
        {"before Blackwell (3): none",
         "",
         "",
         nullptr,
         false,
         {{info + "version=0x200002C rc=3", 1}}},
        {"the query fails",
         position + "fail nvmlDeviceGetPlatformInfo 999\n",
         "",
         nullptr,
         false,
         {{info, 1}}},
        {"a library without the call: none",
         position,
         "without/nvmlDeviceGetPlatformInfo",
         nullptr,
         false,
         {{info, 0}}},
    };
    for (const platform_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The failing fan query keeps a fanspeed line out of the report, so the expected text
        // needs just the name and the platform lines.
        scenario("gpu 0\nname NVIDIA GB300\nfail nvmlDeviceGetFanSpeed 999\n" + c.lines);
        write_file(dir + "/calls", "");
        agent_options o = options();
        o.args = {"--links"};
        if (!c.library.empty())
            o.library_dir = std::string(SIMNVML_DIR) + "/" + c.library;
        start(o);
        // The scenario sets no PCIe, NVLink or fabric values, and the exact comparison below
        // demands that the report has no lines for them.
        std::string expected = metric(host, 0, "name", "NVIDIA GB300");
        if (c.serial != nullptr)
            expected += metric(host, 0, "chassisserial", c.serial);
        // The five fields come from one record, so they are expected together or not at all, after
        // the serial. A host id of 0 is a valid reading and still gets its line.
        if (c.position)
            expected += metric(host, 0, "slot", "3") + metric(host, 0, "tray", "1") +
                        metric(host, 0, "hostid", "0") + metric(host, 0, "moduleid", "5") +
                        metric(host, 0, "peertype", "2");
        EXPECT_EQ(request(), report_of(expected));
        for (const auto &[prefix, count] : c.calls)
            EXPECT_EQ(count_calls(calls_of_last_report(), prefix), count) << prefix;
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

// --use gains the energy counter after migmode.
TEST_F(links_test, energy_follows_migmode_under_use)
{
    // The energy value is above 4294967295, so a counter cut to 32 bits on its way to the report
    // would fail the comparison.
    scenario("gpu 0\nname NVIDIA GB200\nfail nvmlDeviceGetFanSpeed 999\nmigmode 0\n"
             "energy 98765432109\n");
    agent_options o = options();
    o.args = {"--use"};
    start(o);
    EXPECT_EQ(request(),
              report_of(metric(host, 0, "name", "NVIDIA GB200") + metric(host, 0, "migmode", "0") +
                        metric(host, 0, "energy", "98765432109")));
    EXPECT_EQ(finish_agent(agent), 0);
}

// The group's lines come after the use group and before the MIG group,
// whatever the order of the options; without --links none of its operations
// is looked up, and without --links or --health not the fabric's either.
TEST_F(links_test, its_lines_and_lookups_belong_to_its_option)
{
    if (agent_emulated)
        GTEST_SKIP() << "the loader's trace would be the emulated one's, in another format";
    // MIG mode is enabled here so that the MIG group has lines to write, and the order of the
    // three groups can be checked. One scenario serves all cases, since just the options change.
    scenario(std::string(linked_gpu) + "migmode 1\nmig 0\ngi 1\n");
    // Which lookups the options must cause. The fabric has a flag of its own because --health
    // needs that query without the rest of the links group.
    struct lookup_case {
        std::vector<std::string> args;
        bool links, fabric;
    };
    // The last case gives the options in an order other than that of the report, so lines that
    // followed the command line would be caught.
    const lookup_case cases[] = {
        {{}, false, false},
        {{"--use", "--mig"}, false, false},
        {{"--health"}, false, true},
        {{"--mig", "--links", "--use"}, true, true},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        agent_options o = options();
        o.args = c.args;
        // Has to come before start, because the tracing is set up through the options the agent is
        // started with.
        trace_lookups(o);
        start(o);
        const std::string report = request();
        // The agent is ended before its trace is read, so that the trace is complete.
        EXPECT_EQ(finish_agent(agent), 0);
        const std::string trace = lookups();
        // This symbol is looked up whatever the options. Without the check an empty trace would
        // satisfy every case that expects no lookup.
        ASSERT_TRUE(looked_up(trace, "nvmlDeviceGetCount_v2")) << "no trace";
        for (const char *symbol :
             {"nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetNvLinkState",
              "nvmlDeviceGetPcieReplayCounter", "nvmlDeviceGetPlatformInfo"})
            EXPECT_EQ(looked_up(trace, symbol), c.links) << symbol;
        EXPECT_EQ(looked_up(trace, "nvmlDeviceGetGpuFabricInfoV"), c.fabric);
        if (c.links) {
            // find gives npos, the largest size_t, for a missing line. A missing migmode or
            // pciegen line then breaks one of the two less-than tests, and a missing migdevices
            // line, which would pass both, is caught by the last condition.
            const size_t use = report.find(".migmode:"), pcie = report.find(".pciegen:"),
                         mig = report.find(".migdevices:");
            EXPECT_TRUE(use < pcie && pcie < mig && mig != std::string::npos) << report;
        }
    }
}

} // namespace

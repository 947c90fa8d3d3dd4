// The body of a report: line order, formats and what each failed query leaves out.
#include <algorithm>
#include <sstream>
#include <utility>

#include "agent_harness.h"

namespace {

// One GPU with every reading. The clear is refused (the agent not running as
// root), so the volatile ECC totals show the scenario's counts.
const char full_gpu[] = "gpu 0\n"
                        "name Tesla V100-SXM2-32GB\n"
                        "busid 0000:3B:00.0\n"
                        "fanspeed 41\n"
                        "clock 1530\n"
                        "memory 34359738368 33285996544 1073741824\n"
                        "utilization 87 40\n"
                        "ecc 1\n"
                        "eccerrors 7 2\n"
                        "temperature 64\n"
                        "fail nvmlDeviceClearEccErrorCounts 4\n";

using readings = std::vector<std::pair<std::string, std::string>>;

// Expected lines for full_gpu, in the order the agent prints them. The order counts, because the
// tests compare whole reports as text. It is not the scenario's order for memory: the scenario
// gives total, free, used (34359738368 33285996544 1073741824), while the report has memfree,
// memused, memtotal. A change to a value in full_gpu needs the same change here.
const readings full_gpu_lines = {
    {"name", "Tesla V100-SXM2-32GB"},
    {"busId", "0000:3B:00.0"},
    {"fanspeed", "41"},
    {"clockspeed", "1530"},
    {"memfree", "33285996544"},
    {"memused", "1073741824"},
    {"memtotal", "34359738368"},
    {"utilgpu", "87"},
    {"utilmem", "40"},
    {"sbiteccerror", "7"},
    {"dbiteccerror", "2"},
    {"temperature", "64"},
};

// Joins one GPU's metric lines in the order of the pairs, without the begin and end lines. Callers
// concatenate the text of several GPUs and wrap the whole once with report_of.
std::string lines_of(const std::string &host, unsigned int gpu, const readings &values)
{
    std::string text;
    for (const auto &[key, value] : values)
        text += metric(host, gpu, key, value);
    return text;
}

class report_test : public agent_test {};

TEST_F(report_test, writes_every_reading_in_order_and_each_report_whole)
{
    // Two GPUs that differ in what they can tell. The second gives no fan speed, which is expected
    // as the value 0 and not as a missing line, and has ECC off, so its two ECC error lines are
    // missing while temperature still follows utilmem.
    scenario(std::string(full_gpu) + "gpu 1\n"
                                     "name NVIDIA A100-SXM4-40GB\n"
                                     "busid 0000:AF:00.0\n" // no fan on this board
                                     "clock 1095\n"
                                     "memory 42949672960 42314694656 634978304\n"
                                     "utilization 0 100\n"
                                     "ecc 0\n"
                                     "temperature 33\n");
    start();
    const std::string expected =
        report_of(lines_of(host, 0, full_gpu_lines) + lines_of(host, 1,
                                                               {{"name", "NVIDIA A100-SXM4-40GB"},
                                                                {"busId", "0000:AF:00.0"},
                                                                {"fanspeed", "0"},
                                                                {"clockspeed", "1095"},
                                                                {"memfree", "42314694656"},
                                                                {"memused", "634978304"},
                                                                {"memtotal", "42949672960"},
                                                                {"utilgpu", "0"},
                                                                {"utilmem", "100"},
                                                                {"temperature", "33"}}));
    // Each report is read whole while the agent's input stays open.
    EXPECT_EQ(request(), expected);
    // The text of a request line does not matter unless it starts with quit, so this report equals
    // the first.
    EXPECT_EQ(request("any text at all\n"), expected);
    std::string rest;
    // Ending the agent also collects whatever it still had to say. An empty rest shows that
    // nothing trailed the two reports, which a comparison of the reports alone would miss.
    EXPECT_EQ(finish_agent(agent, &rest), 0);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(stderr_text(), "");
}

// One change to the full GPU and the lines that must result. The whole report is compared, so a
// case also fails when an unrelated line disappears or moves.
struct suppression_case {
    const char *what;
    std::string scenario_lines; // appended to gpu 0's section; a later line wins
    readings expected;          // gpu 0's lines
};

// Copies full_gpu_lines and drops the named keys; the remaining lines keep their order. A key that
// matches nothing is ignored, so a misspelt one leaves its line in the expectation.
readings without(std::initializer_list<const char *> keys)
{
    readings r = full_gpu_lines;
    for (const char *key : keys)
        r.erase(std::remove_if(r.begin(), r.end(), [&](const auto &kv) { return kv.first == key; }),
                r.end());
    return r;
}

// Replaces the value where the key stands, so the line keeps its place in the report. An unknown
// key changes nothing and adds no line.
readings with(const char *key, const char *value)
{
    readings r = full_gpu_lines;
    for (auto &kv : r)
        if (kv.first == key)
            kv.second = value;
    return r;
}

TEST_F(report_test, a_failed_query_leaves_out_only_its_own_lines)
{
    // The library's guaranteed name buffer is 96 bytes: 95 characters and the NUL.
    const std::string name_95 = "NVIDIA " + std::string(88, 'X');
    // Control bytes are written with a doubled backslash, as in \\n, so that the scenario file
    // holds the escape as plain characters; a real line feed would end the scenario line early.
    // Lines that come from one call vanish together, as the three memory lines do, while the two
    // ECC totals are separate calls and fail separately. Code 3 from the fan query yields 0, but
    // the same code from the utilization query leaves its lines out.
    const suppression_case cases[] = {
        {"name fails", "fail nvmlDeviceGetName 999\n", without({"name"})},
        {"name of 49 characters", "name NVIDIA-GPU-with-a-name-of-forty-nine-characters!!\n",
         with("name", "NVIDIA-GPU-with-a-name-of-forty-nine-characters!!")},
        {"name of 55 characters, a current product",
         "name NVIDIA RTX PRO 6000 Blackwell Max-Q Workstation Edition\n",
         with("name", "NVIDIA RTX PRO 6000 Blackwell Max-Q Workstation Edition")},
        {"name of 95 characters fills the buffer", "name " + name_95 + "\n",
         with("name", name_95.c_str())},
        {"name of 96 characters does not fit", "name " + name_95 + "!\n", without({"name"})},
        {"a name with a line feed would forge a whole report",
         "name A100\\nend\\nbegin\\nnode:gpu.0.temperature:99\n", without({"name"})},
        {"a name with a tab", "name A100\\tSXM4\n", without({"name"})},
        {"a name with DEL", "name A100\\x7f\n", without({"name"})},
        {"a name with 0x1f, the last control byte", "name A100\\x1f\n", without({"name"})},
        {"a name with an escape sequence", "name A100\\x1b[2J\n", without({"name"})},
        {"a name in UTF-8 is printable", "name Ger\\xc3\\xa4t\n", with("name", "Ger\xc3\xa4t")},
        {"a bus id with a carriage return", "busid 0000:3B:00.0\\r\n", without({"busId"})},
        {"PCI query fails", "fail nvmlDeviceGetPciInfo_v2 15\n", without({"busId"})},
        {"no fan reading", "fail nvmlDeviceGetFanSpeed 3\n", with("fanspeed", "0")},
        {"fan query fails otherwise", "fail nvmlDeviceGetFanSpeed 15\n", without({"fanspeed"})},
        {"fan query lacks permission", "fail nvmlDeviceGetFanSpeed 4\n", without({"fanspeed"})},
        {"clock fails", "fail nvmlDeviceGetClockInfo 999\n", without({"clockspeed"})},
        {"memory fails", "fail nvmlDeviceGetMemoryInfo 999\n",
         without({"memfree", "memused", "memtotal"})},
        {"utilization fails", "fail nvmlDeviceGetUtilizationRates 3\n",
         without({"utilgpu", "utilmem"})},
        {"ECC off", "ecc 0\n", without({"sbiteccerror", "dbiteccerror"})},
        {"ECC mode query fails", "fail nvmlDeviceGetEccMode 999\n",
         without({"sbiteccerror", "dbiteccerror"})},
        {"corrected total fails", "fail nvmlDeviceGetTotalEccErrors 999 corrected\n",
         without({"sbiteccerror"})},
        {"uncorrected total fails", "fail nvmlDeviceGetTotalEccErrors 999 uncorrected\n",
         without({"dbiteccerror"})},
        {"temperature fails", "fail nvmlDeviceGetTemperature 15\n", without({"temperature"})},
    };
    for (const suppression_case &c : cases) {
        SCOPED_TRACE(c.what);
        // full_gpu ends inside the section of gpu 0 and with a line feed, so lines appended here
        // belong to that GPU and override its earlier ones.
        scenario(std::string(full_gpu) + c.scenario_lines);
        start();
        EXPECT_EQ(request(), report_of(lines_of(host, 0, c.expected)));
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "") << "a failed reading is not a diagnostic";
    }
}

TEST_F(report_test, a_device_whose_handle_fails_is_skipped_and_later_ones_keep_their_index)
{
    // These sections are kept minimal: readings that the scenario does not give leave no line,
    // except the fan speed, which appears as 0. Only the middle GPU's handle fails, so a GPU
    // before it and one after it are both checked.
    scenario("gpu 0\nname first\nclock 1\n"
             "gpu 1\nname second\nclock 2\nfail nvmlDeviceGetHandleByIndex_v2 15\n"
             "gpu 2\nname third\nclock 3\n");
    start();
    // The third GPU keeps index 2. Numbering the lines by devices served would make it 1 and move
    // its history to another device's name.
    const std::string expected =
        report_of(lines_of(host, 0, {{"name", "first"}, {"fanspeed", "0"}, {"clockspeed", "1"}}) +
                  lines_of(host, 2, {{"name", "third"}, {"fanspeed", "0"}, {"clockspeed", "3"}}));
    EXPECT_EQ(request(), expected);
    EXPECT_EQ(request(), expected);
    EXPECT_EQ(finish_agent(agent), 0);
    // The failure is reported once per report, so two requests give two lines. The text names the
    // call without its _v2 suffix, unlike the scenario's fail line.
    EXPECT_EQ(stderr_text(), "nvmlDeviceGetHandleByIndex err: 15\n"
                             "nvmlDeviceGetHandleByIndex err: 15\n");
}

// Each device is read in one fixed sequence, with the arguments the library expects.
TEST_F(report_test, queries_each_device_in_sequence)
{
    scenario(full_gpu);
    start();
    request();
    // An exact list, including the refused clear with rc=4, so an added, dropped or reordered
    // query fails here. The ECC mode appears twice because the hourly account asks for it before
    // the report's own ECC lines do.
    EXPECT_EQ(calls_of_last_report(), (std::vector<std::string>{
                                          "nvmlDeviceGetHandleByIndex_v2 gpu=0 rc=0",
                                          "nvmlDeviceGetName gpu=0 rc=0",
                                          "nvmlDeviceGetPciInfo_v2 gpu=0 rc=0",
                                          "nvmlDeviceGetFanSpeed gpu=0 rc=0",
                                          "nvmlDeviceGetClockInfo gpu=0 type=0 rc=0",
                                          "nvmlDeviceGetMemoryInfo gpu=0 rc=0",
                                          "nvmlDeviceGetUtilizationRates gpu=0 rc=0",
                                          // the hourly account, arming: the clear is refused
                                          "nvmlDeviceGetEccMode gpu=0 rc=0",
                                          "nvmlDeviceClearEccErrorCounts gpu=0 counter=0 rc=4",
                                          "nvmlDeviceGetEccMode gpu=0 rc=0",
                                          "nvmlDeviceGetTotalEccErrors gpu=0 type=0 counter=0 rc=0",
                                          "nvmlDeviceGetTotalEccErrors gpu=0 type=1 counter=0 rc=0",
                                          "nvmlDeviceGetTemperature gpu=0 sensor=0 rc=0",
                                      }));
}

// A host daemon reads a report with one read: the whole report of 16 GPUs,
// the longest names and host included, leaves the agent in one write.
// A faulty library may hand back a text that fills its buffer with no NUL: the
// agent writes what fits before the buffer's last byte and never reads past it.
TEST_F(report_test, texts_without_their_nul_are_cut_at_the_buffer)
{
    // 120 characters are more than the 96-byte name buffer holds, so gpu 1's buffer is full of the
    // name itself, whereas gpu 0's short texts are padded up to the end.
    const std::string long_name(120, 'N');
    scenario("gpu 0\nname A40\nunterminated name\nbusid 0000:C1:00.0\nunterminated busid\n"
             "fail nvmlDeviceGetFanSpeed 999\n"
             "gpu 1\nname " +
             long_name + "\nunterminated name\nfail nvmlDeviceGetFanSpeed 999\n");
    start();
    // The padding shows as '~'. Name: 3 characters of A40 and 92 of padding make 95, one less than
    // the buffer's 96 bytes. Bus id: 12 characters and 3 of padding make 15, for a buffer of 16.
    // The 120 N's are cut to 95 in the same way.
    EXPECT_EQ(request(), report_of(metric(host, 0, "name", "A40" + std::string(92, '~')) +
                                   metric(host, 0, "busId", "0000:C1:00.0~~~") +
                                   metric(host, 1, "name", std::string(95, 'N'))));
    EXPECT_EQ(finish_agent(agent), 0);
}

// Runs the agent under strace with a 64-character host, asks for two reports
// 10 s apart (the scenario then second_scenario, where not empty), and returns
// the second report, the first in *first and the count of writes to standard
// output in *writes: -1 where a new UTS namespace or strace cannot be had.
std::string traced_reports(agent_options o, const std::string &dir, agent_process &agent,
                           const std::string &second_scenario, std::string *first, int *writes)
{
    o.hostname = std::string(64, 'h');
    // Only write calls are traced, and signal lines are suppressed. The trace goes to its own
    // file, so it mixes with neither the report on standard output nor the agent's diagnostics.
    o.wrapper = {"strace", "-qq", "-e", "trace=write", "-e", "signal=none", "-o", dir + "/writes"};
    set_env(
        o, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"); // no LeakSanitizer under ptrace
    // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_TRUE(start_agent(agent, o, dir + "/stderr"));
    send_line(agent, "\n");
    *first = next_report(agent);
    // The clock and the scenario change after the first report has been read whole and before the
    // second request is sent. Changed earlier, they could already show up in the first report.
    write_file(dir + "/clock", std::to_string(default_clock + 10) + "\n");
    if (!second_scenario.empty())
        write_file(dir + "/scenario", second_scenario);
    send_line(agent, "\n");
    std::string second = next_report(agent);
    send_line(agent, "quit\n");
    const int status = finish_agent(agent);
    *writes = -1;
    // Checked before the exit status is judged, so that a machine without the namespace or strace
    // leads to a skip and not to a failure. The -1 set just above is what tells the caller.
    if (status == namespace_refused || read_file(dir + "/writes").empty())
        return "";
    EXPECT_EQ(status, 0) << read_file(dir + "/stderr");
    *writes = 0;
    // Counts the trace lines that begin with "write(1,"; the comparison gives 1 or 0 for each.
    // Writes to other descriptors, such as standard error, do not count.
    std::istringstream trace(read_file(dir + "/writes"));
    for (std::string line; std::getline(trace, line);)
        *writes += line.rfind("write(1,", 0) == 0;
    return second;
}

TEST_F(report_test, a_report_of_sixteen_gpus_is_one_write)
{
    std::string gpus;
    for (int i = 0; i < 16; i++) {
        std::ostringstream gpu;
        // Numbers take their largest 64-bit or 32-bit value to make the lines as long as they get.
        // The bus number is printed in hex, 10 for gpu 0 up to 1f for gpu 15; std::dec then
        // restores decimal for the rest of the stream.
        gpu << "gpu " << i << "\nname " << std::string(95, 'N') << "\n"
            << "busid 0000:" << std::hex << 0x10 + i << std::dec << ":00.0\n"
            << "fanspeed 100\nclock 4294967295\n"
            << "memory 18446744073709551615 18446744073709551615 18446744073709551615\n"
            << "utilization 100 100\necc 1\neccerrors 18446744073709551615 18446744073709551615\n"
            << "temperature 4294967295\nfail nvmlDeviceClearEccErrorCounts 4\n";
        gpus += gpu.str();
    }
    scenario(gpus);
    std::string first;
    int writes = 0;
    const std::string second = traced_reports(options(), dir, agent, "", &first, &writes);
    // The skip must come before the checks, since the second report is empty in this case and
    // would fail them.
    if (writes < 0)
        GTEST_SKIP() << "no new UTS namespace, or no strace, here: " << stderr_text();
    // Guards the premise of the test: a short report would fit a small buffer and leave in one
    // write whatever the agent did.
    EXPECT_GT(first.size(), 16u * 1024u) << "several times a default stdio buffer";
    EXPECT_EQ(first, second);
    // Two reports were requested, so two writes mean one for each.
    EXPECT_EQ(writes, 2) << read_file(dir + "/writes");
}

// The worst case of every group: 16 GPUs of 7 MIG devices, the longest names
// and UUIDs, every reading at its widest, a 64-character host, and root, which
// the instances' Xid lines need. Its second report, with the activity lines,
// is more than 256 KiB, and still one write.
TEST_F(report_test, a_report_of_sixteen_gpus_of_seven_mig_devices_with_every_group_is_one_write)
{
    // Two scenarios: the first report is made from gpus, the second from gpus_with_xids, which
    // reopens each GPU's section to add an Xid.
    std::string gpus, gpus_with_xids;
    for (int i = 0; i < 16; i++) {
        gpus += widest_gpu(i, 7);
        // An event of the whole GPU, after the first report registered it.
        gpus_with_xids +=
            widest_gpu(i, 7) + "gpu " + std::to_string(i) + "\nxid 18446744073709551615\n";
    }
    scenario(gpus);
    agent_options o = options();
    o.args = {"--health", "--use", "--links", "--mig", "--activity"};
    std::string first;
    int writes = 0;
    const std::string second = traced_reports(o, dir, agent, gpus_with_xids, &first, &writes);
    if (writes < 0)
        GTEST_SKIP() << "no new UTS namespace, or no strace, here: " << stderr_text();
    // Size and content are checked on the second report, since the first has neither the Xid
    // events nor the activity lines. In the searches below, .mig.6 is the last of seven instances,
    // numbered from 0.
    EXPECT_GT(second.size(), 256u * 1024u) << "past a buffer of 256 KiB";
    EXPECT_NE(second.find(".mig.6.xidcount:1\n"), std::string::npos) << "instance Xids, as root";
    EXPECT_NE(second.find(".mig.6.dramactive:"), std::string::npos) << "the activity lines";
    EXPECT_EQ(writes, 2) << read_file(dir + "/writes");
}

// Pairs a way of losing the old call with both results: the lines printed and the calls made. The
// calls show whether a successor was asked, which the lines alone cannot when it fails too.
struct successor_case {
    const char *what;
    std::string scenario_lines;      // for gpu 0
    const char *without;             // an export the library lacks, or ""
    std::string bus_id, temperature; // the lines' values, "" for no line
    std::vector<std::string> calls;  // the report's PCI and temperature calls
};

// Where a driver has removed nvmlDeviceGetPciInfo_v2 or nvmlDeviceGetTemperature
// (the export is gone, or it answers 26), their successors give the same lines;
// any other failure of the old call leaves its line out as before.
TEST_F(report_test, readings_come_from_the_successors_of_removed_calls)
{
    // Log lines up to the return code, which each case appends: v2 + "26" is the old PCI call
    // answering 26.
    const std::string v2 = "nvmlDeviceGetPciInfo_v2 gpu=0 rc=",
                      v3 = "nvmlDeviceGetPciInfo_v3 gpu=0 rc=",
                      t = "nvmlDeviceGetTemperature gpu=0 sensor=0 rc=",
                      tv = "nvmlDeviceGetTemperatureV gpu=0 version=0x100000C sensor=0 rc=";
    // An old call that answers 26 is logged before its successor, while a missing export leaves no
    // entry of its own. With 999 no successor follows. Where _v3 gives no legacy text, the bus id
    // is built from the numbers in upper case: 000a:c1:1f.0 becomes 000A:C1:1F.0.
    const successor_case cases[] = {
        {"old calls answer", "", "", "0000:3B:00.0", "64", {v2 + "0", t + "0"}},
        {"temperature deprecated",
         "fail nvmlDeviceGetTemperature 26\n",
         "",
         "0000:3B:00.0",
         "64",
         {v2 + "0", t + "26", tv + "0"}},
        {"temperature gone",
         "",
         "nvmlDeviceGetTemperature",
         "0000:3B:00.0",
         "64",
         {v2 + "0", tv + "0"}},
        {"a negative temperature from the successor",
         "fail nvmlDeviceGetTemperature 26\ntemperaturev -12\n",
         "",
         "0000:3B:00.0",
         "-12",
         {v2 + "0", t + "26", tv + "0"}},
        {"the successor fails too",
         "fail nvmlDeviceGetTemperature 26\nfail nvmlDeviceGetTemperatureV 3\n",
         "",
         "0000:3B:00.0",
         "",
         {v2 + "0", t + "26", tv + "3"}},
        {"temperature fails otherwise: no successor",
         "fail nvmlDeviceGetTemperature 999\n",
         "",
         "0000:3B:00.0",
         "",
         {v2 + "0", t + "999"}},
        {"PCI _v2 deprecated",
         "fail nvmlDeviceGetPciInfo_v2 26\n",
         "",
         "0000:3B:00.0",
         "64",
         {v2 + "26", v3 + "0", t + "0"}},
        {"PCI _v2 gone", "", "nvmlDeviceGetPciInfo_v2", "0000:3B:00.0", "64", {v3 + "0", t + "0"}},
        {"_v3 without the legacy text: made from the numbers",
         "fail nvmlDeviceGetPciInfo_v2 26\nbusid 000a:c1:1f.0\nblank busidlegacy\n",
         "",
         "000A:C1:1F.0",
         "64",
         {v2 + "26", v3 + "0", t + "0"}},
        {"_v3 fails too",
         "fail nvmlDeviceGetPciInfo_v2 26\nfail nvmlDeviceGetPciInfo_v3 15\n",
         "",
         "",
         "64",
         {v2 + "26", v3 + "15", t + "0"}},
        {"PCI fails otherwise: no successor",
         "fail nvmlDeviceGetPciInfo_v2 999\n",
         "",
         "",
         "64",
         {v2 + "999", t + "0"}},
    };
    for (const successor_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(std::string(full_gpu) + c.scenario_lines);
        // Emptied first, so that the calls read back below come from this case's agent.
        write_file(dir + "/calls", "");
        agent_options o = options();
        if (*c.without != '\0')
            o.library_dir = std::string(SIMNVML_DIR) + "/without/" + c.without;
        start(o);
        // Both lines are taken out and put back only where the case has a value: the bus id at
        // position 1, right after the name, and the temperature at the end, where the agent prints
        // them.
        readings expected = without({"busId", "temperature"});
        if (!c.bus_id.empty())
            expected.insert(expected.begin() + 1, {"busId", c.bus_id});
        if (!c.temperature.empty())
            expected.push_back({"temperature", c.temperature});
        EXPECT_EQ(request(), report_of(lines_of(host, 0, expected)));
        std::vector<std::string> calls;
        // Keeps the PCI and temperature calls in their logged order. The substrings match old and
        // new names alike, so an unexpected successor call is caught, while other queries stay out
        // of the comparison.
        for (const std::string &call : calls_of_last_report())
            if (call.find("PciInfo") != std::string::npos ||
                call.find("Temperature") != std::string::npos)
                calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), "");
    }
}

} // namespace

// GPUs that come and go between reports, or fall off the bus in the middle of
// one: the report follows the enumeration, and each index keeps its own account.
// The real library changes its enumeration only when a GPU is removed and found
// again, after which the agent is to be restarted; until then it must survive.
#include "agent_harness.h"

namespace {

// A GPU with only a temperature and ECC (and no fan line: its query fails), so
// that a report shows the account plainly; extra readings may be added.
std::string gpu(unsigned int index, unsigned long long sb, unsigned long long db,
                const std::string &extra = "")
{
    std::string no_fan =
        extra.find("fanspeed") == std::string::npos ? "fail nvmlDeviceGetFanSpeed 999\n" : "";
    return "gpu " + std::to_string(index) + "\necc 1 0\neccerrors " + std::to_string(sb) + " " +
           std::to_string(db) + "\ntemperature " + std::to_string(40 + index) + "\n" + no_fan +
           extra;
}

// Its lines: the previous hour's counts where given, the volatile totals, the temperature.
std::string lines(const std::string &host, unsigned int index, int prev_sb, int prev_db,
                  unsigned long long sb, unsigned long long db)
{
    std::string text;
    if (prev_sb >= 0) {
        text += metric(host, index, "prevhrsbiteccerror", std::to_string(prev_sb));
        text += metric(host, index, "prevhrdbiteccerror", std::to_string(prev_db));
    }
    return text + metric(host, index, "sbiteccerror", std::to_string(sb)) +
           metric(host, index, "dbiteccerror", std::to_string(db)) +
           metric(host, index, "temperature", std::to_string(40 + index));
}

constexpr int unarmed = -1;

class devices_test : public agent_test {};

TEST_F(devices_test, the_count_shrinks_and_grows_and_each_index_keeps_its_account)
{
    scenario("devices 3\n" + gpu(0, 0, 0) + gpu(1, 0, 0) + gpu(2, 0, 0));
    clock_at(utc(10, 5));
    start();
    EXPECT_EQ(request(),
              report_of(lines(host, 0, unarmed, 0, 0, 0) + lines(host, 1, unarmed, 0, 0, 0) +
                        lines(host, 2, unarmed, 0, 0, 0)));

    // Two GPUs leave the enumeration; nothing is said of them.
    scenario("devices 1\n" + gpu(0, 2, 0) + gpu(1, 5, 0) + gpu(2, 7, 1));
    clock_at(utc(10, 30));
    EXPECT_EQ(request(), report_of(lines(host, 0, 0, 0, 2, 0)));
    clock_at(utc(11, 5)); // gpu 0 alone sees the new hour
    EXPECT_EQ(request(), report_of(lines(host, 0, 2, 0, 0, 0)));

    // They come back with the accounts they had: armed at 10, their errors since then.
    scenario("devices 3\n" + gpu(0, 3, 0) + gpu(1, 5, 0) + gpu(2, 7, 1));
    clock_at(utc(11, 20));
    EXPECT_EQ(request(), report_of(lines(host, 0, 2, 0, 1, 0) + lines(host, 1, 5, 0, 0, 0) +
                                   lines(host, 2, 7, 1, 0, 0)));
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(devices_test, a_handle_that_fails_for_one_report_returns_with_its_account)
{
    scenario(gpu(0, 0, 0) + gpu(1, 0, 0));
    clock_at(utc(10, 5));
    start();
    request();

    scenario(gpu(0, 1, 0) + gpu(1, 4, 2, "fail nvmlDeviceGetHandleByIndex_v2 15\n"));
    clock_at(utc(11, 5));
    EXPECT_EQ(request(), report_of(lines(host, 0, 1, 0, 0, 0)));
    EXPECT_EQ(stderr_text(), "nvmlDeviceGetHandleByIndex err: 15\n");

    scenario(gpu(0, 1, 0) + gpu(1, 4, 2));
    clock_at(utc(11, 10)); // a new hour for gpu 1, still armed at 10
    EXPECT_EQ(request(), report_of(lines(host, 0, 1, 0, 0, 0) + lines(host, 1, 4, 2, 0, 0)));
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "nvmlDeviceGetHandleByIndex err: 15\n");
}

TEST_F(devices_test, a_gpu_that_falls_off_the_bus_in_a_report_is_left_out_from_then_on)
{
    // gpu 0 makes 13 calls in its first report (arming included). In its second it
    // falls off the bus at its 18th call, the clock, after handle, name, PCI and fan:
    // from then on every query about it answers 15.
    const std::string full = "name NVIDIA A40\nbusid 0000:C1:00.0\nfanspeed 30\nclock 1740\n"
                             "memory 48305799168 48000000000 305799168\nutilization 8 1\n";
    scenario(gpu(0, 0, 0, full + "lost_from_call 18\n") + gpu(1, 0, 0));
    clock_at(utc(10, 5));
    start();
    const std::string head = metric(host, 0, "name", "NVIDIA A40") +
                             metric(host, 0, "busId", "0000:C1:00.0") +
                             metric(host, 0, "fanspeed", "30");
    EXPECT_EQ(request(),
              report_of(head + metric(host, 0, "clockspeed", "1740") +
                        metric(host, 0, "memfree", "48000000000") +
                        metric(host, 0, "memused", "305799168") +
                        metric(host, 0, "memtotal", "48305799168") +
                        metric(host, 0, "utilgpu", "8") + metric(host, 0, "utilmem", "1") +
                        lines(host, 0, unarmed, 0, 0, 0) + lines(host, 1, unarmed, 0, 0, 0)));

    // Lost after the fan reading: the account's stored lines need no call, the rest fail.
    clock_at(utc(10, 30));
    EXPECT_EQ(request(),
              report_of(head + metric(host, 0, "prevhrsbiteccerror", "0") +
                        metric(host, 0, "prevhrdbiteccerror", "0") + lines(host, 1, 0, 0, 0, 0)));
    // From then on the handle answers 15 too; gpu 1 goes on with its own account.
    scenario(gpu(0, 0, 0, full + "lost_from_call 18\n") + gpu(1, 3, 1));
    for (long long t : {utc(11, 5), utc(11, 30)}) {
        clock_at(t);
        EXPECT_EQ(request(), report_of(lines(host, 1, 3, 1, 0, 0)));
    }
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "nvmlDeviceGetHandleByIndex err: 15\n"
                             "nvmlDeviceGetHandleByIndex err: 15\n");
}

} // namespace

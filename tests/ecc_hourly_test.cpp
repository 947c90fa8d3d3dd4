// The hourly ECC account, through the real agent on a clock moved by libfaketime.
#include <sstream>

#include "agent_harness.h"

namespace {

std::string counts(const std::string &host, unsigned int gpu, const char *key_sb,
                   const char *key_db, unsigned long long sb, unsigned long long db)
{
    return metric(host, gpu, key_sb, std::to_string(sb)) +
           metric(host, gpu, key_db, std::to_string(db));
}

// Lines 10 and 11: the previous hour's counts.
std::string previous_hour(const std::string &host, unsigned int gpu, unsigned long long sb,
                          unsigned long long db)
{
    return counts(host, gpu, "prevhrsbiteccerror", "prevhrdbiteccerror", sb, db);
}

// Lines 12 and 13: the volatile totals, counting since the last clear.
std::string volatile_totals(const std::string &host, unsigned int gpu, unsigned long long sb,
                            unsigned long long db)
{
    return counts(host, gpu, "sbiteccerror", "dbiteccerror", sb, db);
}

// The ECC lines of a report, in their order.
std::string ecc_lines(const std::string &report)
{
    std::istringstream lines(report);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find("eccerror:") != std::string::npos)
            kept += line + "\n";
    return kept;
}

// ECC on now, to be off after the next reboot: only the current mode counts.
std::string ecc_gpu(unsigned int gpu, unsigned long long sb, unsigned long long db,
                    const std::string &extra = "")
{
    return "gpu " + std::to_string(gpu) + "\necc 1 0\neccerrors " + std::to_string(sb) + " " +
           std::to_string(db) + "\nfail nvmlDeviceGetFanSpeed 999\n" + extra;
}

const std::string clear0 = "nvmlDeviceClearEccErrorCounts gpu=0";

class ecc_hourly_test : public agent_test {
protected:
    void start_in(const char *tz)
    {
        agent_options o = options();
        set_env(o, std::string("TZ=") + tz);
        start(o);
    }
    // Starts the agent on one GPU with ECC on and no errors, armed by a report at 10:05.
    void start_armed_at_ten(void)
    {
        scenario(ecc_gpu(0, 0, 0));
        clock_at(utc(10, 5));
        start();
        request();
    }
};

TEST_F(ecc_hourly_test, arms_at_the_first_report_then_accounts_each_new_hour)
{
    // Errors from before the agent started are not this hour's.
    scenario(ecc_gpu(0, 7, 2, "utilization 5 6\ntemperature 40\n"));
    clock_at(utc(10, 5));
    start();
    EXPECT_EQ(ecc_lines(request()), volatile_totals(host, 0, 0, 0))
        << "armed: no previous hour yet";
    EXPECT_EQ(calls_of_last_report(), (std::vector<std::string>{
                                          "nvmlDeviceGetHandleByIndex_v2 gpu=0 rc=0",
                                          "nvmlDeviceGetName gpu=0 rc=3",
                                          "nvmlDeviceGetPciInfo_v2 gpu=0 rc=3",
                                          "nvmlDeviceGetFanSpeed gpu=0 rc=999",
                                          "nvmlDeviceGetClockInfo gpu=0 type=0 rc=3",
                                          "nvmlDeviceGetMemoryInfo gpu=0 rc=3",
                                          "nvmlDeviceGetUtilizationRates gpu=0 rc=0",
                                          "nvmlDeviceGetEccMode gpu=0 rc=0",
                                          "nvmlDeviceClearEccErrorCounts gpu=0 counter=0 rc=0",
                                          "nvmlDeviceGetEccMode gpu=0 rc=0",
                                          "nvmlDeviceGetTotalEccErrors gpu=0 type=0 counter=0 rc=0",
                                          "nvmlDeviceGetTotalEccErrors gpu=0 type=1 counter=0 rc=0",
                                          "nvmlDeviceGetTemperature gpu=0 sensor=0 rc=0",
                                      }));

    // Same hour: the stored counts, after the utilization lines; no accounting calls.
    scenario(ecc_gpu(0, 10, 3, "utilization 5 6\ntemperature 40\n"));
    clock_at(utc(10, 59));
    EXPECT_EQ(request(),
              report_of(metric(host, 0, "utilgpu", "5") + metric(host, 0, "utilmem", "6") +
                        previous_hour(host, 0, 0, 0) + volatile_totals(host, 0, 3, 1) +
                        metric(host, 0, "temperature", "40")));
    std::vector<std::string> calls = calls_of_last_report();
    EXPECT_EQ(count_calls(calls, clear0), 0);
    EXPECT_EQ(count_calls(calls, "nvmlDeviceGetEccMode"), 1) << "the report's own query only";
    EXPECT_EQ(count_calls(calls, "nvmlDeviceGetTotalEccErrors"), 2);

    // The next hour: the totals since the clear become the previous hour's, and are cleared.
    scenario(ecc_gpu(0, 15, 3));
    clock_at(utc(11, 2));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 8, 1) + volatile_totals(host, 0, 0, 0));
    calls = calls_of_last_report();
    ASSERT_GE(calls.size(), 11u) << "a whole device's calls";
    const std::vector<std::string> accounting(calls.begin() + 7, calls.begin() + 11);
    EXPECT_EQ(accounting, (std::vector<std::string>{
                              "nvmlDeviceGetEccMode gpu=0 rc=0",
                              "nvmlDeviceGetTotalEccErrors gpu=0 type=0 counter=0 rc=0",
                              "nvmlDeviceGetTotalEccErrors gpu=0 type=1 counter=0 rc=0",
                              "nvmlDeviceClearEccErrorCounts gpu=0 counter=0 rc=0",
                          }));

    clock_at(utc(11, 30));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 8, 1) + volatile_totals(host, 0, 0, 0));
    EXPECT_EQ(count_calls(calls_of_last_report(), clear0), 0);
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "");
}

struct two_reports_case {
    const char *what;
    const char *tz;
    long long first, second;
    bool new_hour;
};

// Only the local hour of day counts: not the date, not the hour in UTC.
TEST_F(ecc_hourly_test, a_new_hour_is_a_different_local_hour_of_day)
{
    const two_reports_case cases[] = {
        {"10:05, then 13:20 the same day", "UTC", utc(10, 5), utc(13, 20), true},
        {"10:05, then 10:40 the next day", "UTC", utc(10, 5), utc(10, 40, 1), false},
        {"23:30, then 00:10 the next day: a lower hour is new too", "UTC", utc(23, 30),
         utc(0, 10, 1), true},
        {"armed in hour 0, then 01:05", "UTC", utc(0, 10), utc(1, 5), true},
        {"armed in hour 0, then 00:50", "UTC", utc(0, 10), utc(0, 50), false},
        {"10:05 and 10:40 UTC are 15:35 and 16:10 in Kolkata", "Asia/Kolkata", utc(10, 5),
         utc(10, 40), true},
        {"the autumn hour that repeats: 02:30 CEST, then 02:30 CET", "Europe/Berlin", 1792888200,
         1792891800, false},
        {"the autumn hour that repeats, then 03:05 CET", "Europe/Berlin", 1792891800, 1792893900,
         true},
        {"the skipped spring hour: 01:30 CET, then 03:10 CEST", "Europe/Berlin", 1774744200,
         1774746600, true},
    };
    for (const two_reports_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(ecc_gpu(0, 100, 10));
        write_file(dir + "/calls", "");
        clock_at(c.first);
        start_in(c.tz);
        EXPECT_EQ(ecc_lines(request()), volatile_totals(host, 0, 0, 0));
        scenario(ecc_gpu(0, 104, 10));
        clock_at(c.second);
        if (c.new_hour) {
            // The counts written cover the whole time since the first report.
            EXPECT_EQ(ecc_lines(request()),
                      previous_hour(host, 0, 4, 0) + volatile_totals(host, 0, 0, 0));
            EXPECT_EQ(count_calls(calls_of_last_report(), clear0), 1);
        } else {
            EXPECT_EQ(ecc_lines(request()),
                      previous_hour(host, 0, 0, 0) + volatile_totals(host, 0, 4, 0));
            EXPECT_EQ(count_calls(calls_of_last_report(), clear0), 0);
        }
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

struct unarmed_case {
    const char *what;
    const char *gpu;
    int clears_tried; // over the three reports
};

// A device that cannot be armed never gets previous-hour lines, and is tried again each report.
TEST_F(ecc_hourly_test, a_device_that_cannot_be_armed_has_no_previous_hour)
{
    const unarmed_case cases[] = {
        {"ECC off", "gpu 0\necc 0\n", 0},
        {"ECC off, to be on after the next reboot", "gpu 0\necc 0 1\neccerrors 4 1\n", 0},
        {"ECC mode query fails", "gpu 0\necc 1\nfail nvmlDeviceGetEccMode 999\n", 0},
        {"clear refused", "gpu 0\necc 1\neccerrors 4 1\nfail nvmlDeviceClearEccErrorCounts 4\n", 3},
    };
    for (const unarmed_case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario(c.gpu);
        write_file(dir + "/calls", "");
        clock_at(utc(10, 5));
        start();
        for (long long t : {utc(10, 5), utc(10, 30), utc(11, 5)}) {
            clock_at(t);
            EXPECT_EQ(request().find("prevhr"), std::string::npos);
        }
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(count_calls(calls(), clear0), c.clears_tried);
    }
}

TEST_F(ecc_hourly_test, a_failed_clear_in_a_new_hour_is_retried_until_it_succeeds)
{
    start_armed_at_ten();

    scenario(ecc_gpu(0, 5, 1, "fail nvmlDeviceClearEccErrorCounts 4\n"));
    clock_at(utc(11, 5));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 5, 1) + volatile_totals(host, 0, 5, 1));
    EXPECT_EQ(count_calls(calls_of_last_report(), clear0 + " counter=0 rc=4"), 1);

    // Still armed at 10: each report outside it captures again and retries the clear.
    scenario(ecc_gpu(0, 6, 1, "fail nvmlDeviceClearEccErrorCounts 4\n"));
    clock_at(utc(11, 30));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 6, 1) + volatile_totals(host, 0, 6, 1));
    EXPECT_EQ(count_calls(calls_of_last_report(), clear0 + " counter=0 rc=4"), 1);

    scenario(ecc_gpu(0, 7, 1));
    clock_at(utc(11, 40));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 7, 1) + volatile_totals(host, 0, 0, 0));
    EXPECT_EQ(count_calls(calls_of_last_report(), clear0 + " counter=0 rc=0"), 1);

    // Armed at 11 now.
    clock_at(utc(11, 50));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 7, 1) + volatile_totals(host, 0, 0, 0));
    EXPECT_EQ(count_calls(calls_of_last_report(), clear0), 0);
}

struct failed_capture_case {
    const char *what;
    const char *fault;
    std::string own_totals; // the report's own volatile lines, 5 and 1 errors counted
};

// A capture that cannot be read at a new hour is left whole for the next report:
// no previous-hour lines, no clear, so that the errors the counters hold are
// neither lost nor written as another hour's.
TEST_F(ecc_hourly_test, a_capture_that_cannot_be_read_is_taken_at_the_next_report)
{
    const failed_capture_case cases[] = {
        {"the ECC mode query fails", "fail nvmlDeviceGetEccMode 999\n", ""},
        {"the corrected total fails", "fail nvmlDeviceGetTotalEccErrors 15 corrected\n",
         metric(host, 0, "dbiteccerror", "1")},
        {"the uncorrected total fails", "fail nvmlDeviceGetTotalEccErrors 999 uncorrected\n",
         metric(host, 0, "sbiteccerror", "5")},
    };
    for (const failed_capture_case &c : cases) {
        SCOPED_TRACE(c.what);
        start_armed_at_ten();
        scenario(ecc_gpu(0, 5, 1, c.fault));
        clock_at(utc(11, 5));
        EXPECT_EQ(ecc_lines(request()), c.own_totals);
        EXPECT_EQ(count_calls(calls_of_last_report(), clear0), 0);

        scenario(ecc_gpu(0, 6, 1));
        clock_at(utc(11, 30));
        EXPECT_EQ(ecc_lines(request()),
                  previous_hour(host, 0, 6, 1) + volatile_totals(host, 0, 0, 0));
        EXPECT_EQ(count_calls(calls_of_last_report(), clear0 + " counter=0 rc=0"), 1);
        EXPECT_EQ(finish_agent(agent), 0);
        write_file(dir + "/calls", "");
    }
}

// One report of a scripted run: the time, the cumulative hardware counts, and
// what fails at that report.
struct scripted_report {
    long long time;
    unsigned long long sb, db;
    const char *fault;
};

struct conservation_case {
    const char *what;
    std::vector<scripted_report> reports;
};

// The value of a key's line in a report; -1 when the line is absent.
long long value_of(const std::string &report, const std::string &key)
{
    size_t at = report.find("." + key + ":");
    return at == std::string::npos ? -1 : std::stoll(report.substr(at + key.size() + 2));
}

// Whatever fails, no error is lost and none is counted twice: every error
// counted after arming is in exactly one previous-hour count that a report
// delivered (the count written in a report whose clear then succeeded), or
// still in the volatile totals of the last report. Clears that fail and ECC
// switched off repeat a count by design, so they are not scripted here.
TEST_F(ecc_hourly_test, every_error_is_delivered_once_or_still_counted)
{
    const char *mode = "fail nvmlDeviceGetEccMode 999\n";
    const char *corrected = "fail nvmlDeviceGetTotalEccErrors 15 corrected\n";
    const char *uncorrected = "fail nvmlDeviceGetTotalEccErrors 999 uncorrected\n";
    const conservation_case cases[] = {
        {"no fault",
         {{utc(10, 5), 2, 0, ""},
          {utc(10, 40), 5, 1, ""},
          {utc(11, 5), 6, 1, ""},
          {utc(13, 20), 9, 4, ""},
          {utc(13, 30), 10, 4, ""}}},
        {"the mode query fails once at a new hour",
         {{utc(10, 5), 0, 0, ""},
          {utc(10, 40), 5, 1, ""},
          {utc(11, 5), 5, 1, mode},
          {utc(11, 30), 7, 2, ""},
          {utc(12, 10), 9, 2, ""},
          {utc(12, 20), 10, 3, ""}}},
        {"the corrected total fails at a new hour after an hour with errors",
         {{utc(10, 5), 0, 0, ""},
          {utc(11, 5), 5, 1, ""},
          {utc(11, 40), 9, 1, ""},
          {utc(12, 5), 9, 1, corrected},
          {utc(12, 6), 9, 2, ""},
          {utc(12, 30), 11, 2, ""}}},
        {"the uncorrected total fails two new hours running",
         {{utc(10, 5), 1, 1, ""},
          {utc(11, 5), 2, 3, uncorrected},
          {utc(12, 5), 4, 5, uncorrected},
          {utc(13, 5), 4, 6, ""},
          {utc(13, 10), 5, 6, ""}}},
        {"every report of an hour fails, across midnight",
         {{utc(23, 10), 0, 0, ""},
          {utc(23, 50), 1, 0, ""},
          {utc(0, 5, 1), 3, 1, mode},
          {utc(0, 30, 1), 3, 1, corrected},
          {utc(0, 55, 1), 4, 2, uncorrected},
          {utc(1, 5, 1), 6, 2, ""},
          {utc(1, 6, 1), 6, 3, ""}}},
    };
    for (const conservation_case &c : cases) {
        SCOPED_TRACE(c.what);
        const scripted_report &first = c.reports.front(), &last = c.reports.back();
        write_file(dir + "/calls", "");
        scenario(ecc_gpu(0, first.sb, first.db, first.fault));
        clock_at(first.time);
        start();
        unsigned long long delivered[2] = {0, 0};
        std::string report;
        for (const scripted_report &r : c.reports) {
            scenario(ecc_gpu(0, r.sb, r.db, r.fault));
            clock_at(r.time);
            report = request();
            const bool cleared =
                count_calls(calls_of_last_report(), clear0 + " counter=0 rc=0") == 1;
            const long long previous[2] = {value_of(report, "prevhrsbiteccerror"),
                                           value_of(report, "prevhrdbiteccerror")};
            for (int type = 0; type < 2; type++)
                if (cleared && previous[type] >= 0)
                    delivered[type] += static_cast<unsigned long long>(previous[type]);
        }
        EXPECT_EQ(delivered[0] + static_cast<unsigned long long>(value_of(report, "sbiteccerror")),
                  last.sb - first.sb);
        EXPECT_EQ(delivered[1] + static_cast<unsigned long long>(value_of(report, "dbiteccerror")),
                  last.db - first.db);
        EXPECT_EQ(finish_agent(agent), 0);
    }
}

TEST_F(ecc_hourly_test, ecc_switched_off_after_arming_keeps_the_stored_counts)
{
    start_armed_at_ten();
    scenario(ecc_gpu(0, 3, 2));
    clock_at(utc(11, 5));
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 3, 2) + volatile_totals(host, 0, 0, 0));

    scenario("gpu 0\necc 0\neccerrors 9 9\n");
    for (long long t : {utc(12, 5), utc(12, 30)}) {
        clock_at(t);
        EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 3, 2))
            << "no current totals with ECC off";
        EXPECT_EQ(count_calls(calls_of_last_report(), clear0 + " counter=0 rc=3"), 1)
            << "the clear is tried, and fails, at every report outside hour 11";
        EXPECT_EQ(count_calls(calls_of_last_report(), "nvmlDeviceGetTotalEccErrors"), 0);
    }
    clock_at(utc(11, 10, 1)); // hour 11 again, a day later: the armed hour
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 3, 2));
    EXPECT_EQ(count_calls(calls_of_last_report(), clear0), 0);
}

TEST_F(ecc_hourly_test, each_gpu_has_its_own_hour_and_counts)
{
    // gpu 1 cannot be cleared at first; gpu 199 shows that any index works.
    auto gpus = [](unsigned long long sb0, unsigned long long sb1, unsigned long long db1,
                   const char *gpu1_extra) {
        return "devices 200\n" + ecc_gpu(0, sb0, 0) + ecc_gpu(1, sb1, db1, gpu1_extra) +
               ecc_gpu(199, sb0 * 2, 0);
    };
    scenario(gpus(0, 0, 0, "fail nvmlDeviceClearEccErrorCounts 4\n"));
    clock_at(utc(10, 5));
    start();
    EXPECT_EQ(ecc_lines(request()), volatile_totals(host, 0, 0, 0) +
                                        volatile_totals(host, 1, 0, 0) +
                                        volatile_totals(host, 199, 0, 0));

    scenario(gpus(5, 1, 0, ""));
    clock_at(utc(11, 10)); // gpu 0 and 199: a new hour; gpu 1: armed now, at 11
    EXPECT_EQ(ecc_lines(request()), previous_hour(host, 0, 5, 0) + volatile_totals(host, 0, 0, 0) +
                                        volatile_totals(host, 1, 0, 0) +
                                        previous_hour(host, 199, 10, 0) +
                                        volatile_totals(host, 199, 0, 0));

    scenario(gpus(6, 3, 3, ""));
    clock_at(utc(11, 40));
    EXPECT_EQ(ecc_lines(request()),
              previous_hour(host, 0, 5, 0) + volatile_totals(host, 0, 1, 0) +
                  previous_hour(host, 1, 0, 0) + volatile_totals(host, 1, 2, 3) +
                  previous_hour(host, 199, 10, 0) + volatile_totals(host, 199, 2, 0));

    clock_at(utc(12, 5));
    EXPECT_EQ(ecc_lines(request()),
              previous_hour(host, 0, 1, 0) + volatile_totals(host, 0, 0, 0) +
                  previous_hour(host, 1, 2, 3) + volatile_totals(host, 1, 0, 0) +
                  previous_hour(host, 199, 2, 0) + volatile_totals(host, 199, 0, 0));
    std::vector<std::string> calls = calls_of_last_report();
    for (const char *gpu : {"gpu=0 ", "gpu=1 ", "gpu=199 "})
        EXPECT_EQ(count_calls(calls, std::string("nvmlDeviceClearEccErrorCounts ") + gpu), 1)
            << gpu;
    EXPECT_EQ(finish_agent(agent), 0);
}

// With no memory for a GPU's account (each takes 24 bytes; the table grows in
// blocks of 1, 1, 2, 4... accounts, and a malloc above 24 bytes fails here:
// GPUs 2 and 3 share the first block refused), the GPUs past it stay
// unarmed: all their readings, no previous-hour lines, never a clear; the
// others keep their accounts, and the agent serves on.
TEST_F(ecc_hourly_test, no_memory_for_an_account_leaves_that_gpu_unarmed)
{
#if AGENT_SANITIZED
    GTEST_SKIP() << "the sanitizers' own malloc would be bypassed";
#endif
    auto gpus = [](unsigned long long sb) {
        return ecc_gpu(0, sb, 0) + ecc_gpu(1, sb, 0) + ecc_gpu(2, sb, 0) + ecc_gpu(3, sb, 0);
    };
    scenario(gpus(0));
    clock_at(utc(10, 5));
    agent_options o = options();
    set_env(o, std::string("LD_PRELOAD=") + FAKETIME_LIBRARY + ":" + FAILING_MALLOC);
    set_env(o, "FAILING_MALLOC_ABOVE=24");
    start(o);
    EXPECT_EQ(ecc_lines(request()),
              volatile_totals(host, 0, 0, 0) + volatile_totals(host, 1, 0, 0) +
                  volatile_totals(host, 2, 0, 0) + volatile_totals(host, 3, 0, 0));
    scenario(gpus(2));
    clock_at(utc(11, 5));
    EXPECT_EQ(ecc_lines(request()),
              previous_hour(host, 0, 2, 0) + volatile_totals(host, 0, 0, 0) +
                  previous_hour(host, 1, 2, 0) + volatile_totals(host, 1, 0, 0) +
                  volatile_totals(host, 2, 2, 0) + volatile_totals(host, 3, 2, 0));
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "");
    for (const char *gpu : {"gpu=2 ", "gpu=3 "})
        EXPECT_EQ(count_calls(calls(), std::string("nvmlDeviceClearEccErrorCounts ") + gpu), 0)
            << gpu;
}

} // namespace

// Every library fault, one at a time: each per-device operation answering each
// result on one GPU of two, and the start, count and shutdown failing. The
// expected reports, diagnostics and clears come from a model of the agent built
// from the table's row, never from the agent's own output.
#include <map>
#include <sstream>

#include "agent_harness.h"

namespace {

struct gpu_readings {
    const char *name, *busid;
    unsigned int fan, clock;
    unsigned long long total, free, used;
    unsigned int util_gpu, util_mem, temperature;
};

const gpu_readings readings[2] = {
    {"NVIDIA H100 80GB HBM3", "0000:19:00.0", 35, 1980, 85520809984ULL, 85000000000ULL,
     520809984ULL, 12, 3, 41},
    {"NVIDIA A100-SXM4-40GB", "0000:3B:00.0", 50, 1410, 42949672960ULL, 42314694656ULL,
     634978304ULL, 99, 47, 66},
};

// Five reports over three local hours, the errors growing between them.
struct moment {
    long long time;
    int hour;
    unsigned long long errors[2][2]; // cumulative, by GPU and error type
};

const moment moments[] = {
    {utc(10, 5), 10, {{1, 0}, {2, 1}}},   {utc(10, 40), 10, {{3, 1}, {5, 2}}},
    {utc(11, 5), 11, {{4, 1}, {9, 4}}},   {utc(11, 30), 11, {{6, 2}, {12, 4}}},
    {utc(12, 10), 12, {{6, 2}, {20, 7}}},
};

// The GPU that fails; the other comes after it, so that a fault on the first
// must not spill into the second.
constexpr unsigned int faulty = 0;

// What fails: an operation ("" for nothing), on the faulty GPU unless it is a
// library-wide one, with a result, from a report on.
struct fault {
    std::string op; // as the library names it; "...TotalEccErrors corrected" for one type
    int code;
    int from_report;
};

// A fault of a successor comes with its predecessor answering 26 (deprecated),
// as on a driver that has removed it: otherwise the successor is never asked.
const std::map<std::string, std::string> predecessor = {
    {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2"},
    {"nvmlDeviceGetTemperatureV", "nvmlDeviceGetTemperature"},
};

// The cue to ask a successor: the old call missing (13) or removed (26).
bool removed(int code)
{
    return code == 13 || code == 26;
}

bool is_global(const std::string &op)
{
    return op == "nvmlInit_v2" || op == "nvmlDeviceGetCount_v2" || op == "nvmlShutdown" ||
           op == "nvmlEventSetCreate" || op == "nvmlEventSetWait_v2" || op == "nvmlEventSetFree" ||
           op == "nvmlGpmSampleAlloc" || op == "nvmlGpmMetricsGet" || op == "nvmlGpmSampleFree";
}

// The model: the agent's rules, written from the report's table and the hourly
// account's steps.
struct account {
    int hour = -1;
    unsigned long long previous[2] = {0, 0};
    unsigned long long cleared_at[2] = {0, 0}; // the simulated library's volatile base
    bool registered = false;                   // for Xid events
    bool generation_asked = false;             // once per identity, under --links
    bool generation = false;                   // it answered (Hopper)
};

// A GPU's starting points under --activity, each valid where the previous
// report read it.
struct activity_starts {
    bool known = false; // its UUID read
    long long time = 0;
    bool samples[2] = {false, false};
    bool energy = false;
    bool fields = false;    // the four throttle counters, asked in one call
    bool link_sums = false; // the three NVLink error sums
    int support = -1;       // GPM: not asked yet, 0 no (or failed), 1 yes
    bool allocated = false;
    bool gpm = false;
    bool instances[2] = {false, false}; // the GPU instances of MIG slots 0 and 2
    bool instances_allocated[2] = {false, false};
};

struct model {
    fault f;
    unsigned int groups; // of --health (1), --use (2), --mig (4), --links (8), --activity (16)
    account gpus[2];
    std::string stderr_text;
    std::vector<std::string> clears; // the call log's clear lines
    bool lost = false;               // a query about the GPU at hand answered 15 in this report
    bool set_made = false;           // the Xid event set
    bool drain_failed = false;       // in this report
    activity_starts starts[2] = {};
    std::string mig_activity[3] = {}; // this report's GPM lines of each MIG slot of the GPU at hand
    std::string nvlink_lines = {};    // this report's NVLink and C2C lines of the GPU at hand
    bool link_sums = false;           // and whether its NVLink error sums were read

    int failing(const std::string &op, unsigned int gpu, int report) const
    {
        if (report < f.from_report || f.op.empty())
            return 0;
        if (!is_global(op) && gpu != faulty)
            return 0;
        if (f.op == op)
            return f.code;
        auto successor = predecessor.find(f.op);
        if (successor != predecessor.end() && successor->second == op)
            return 26;
        // Both totals fail when the operation fails as a whole.
        if (op.rfind("nvmlDeviceGetTotalEccErrors", 0) == 0 &&
            f.op == "nvmlDeviceGetTotalEccErrors")
            return f.code;
        return 0;
    }

    std::string report(const std::string &host, int r, bool started)
    {
        std::string body;
        if (!started) {
            stderr_text += "nvmlDeviceGetCount err: 1\n";
            return report_of("");
        }
        if (int code = failing("nvmlDeviceGetCount_v2", 0, r)) {
            stderr_text += "nvmlDeviceGetCount err: " + std::to_string(code) + "\n";
            return report_of("");
        }
        if ((groups & 1) != 0)
            drain(r);
        for (unsigned int g = 0; g < 2; g++)
            body += device(host, g, r);
        return report_of(body);
    }

    // After NVML_ERROR_UNKNOWN the set is freed, and made anew at the next report.
    void drop_set(void)
    {
        set_made = false;
        for (account &a : gpus)
            a.registered = false;
    }

    // No event is ever queued: the drain's one wait answers 10, or the fault.
    void drain(int r)
    {
        drain_failed = false;
        if (!set_made)
            set_made = failing("nvmlEventSetCreate", 0, r) == 0;
        if (!set_made || (!gpus[0].registered && !gpus[1].registered))
            return;
        int code = failing("nvmlEventSetWait_v2", 0, r);
        drain_failed = code != 0 && code != 10;
        if (code == 999 || code == 15)
            drop_set();
    }

    std::string device(const std::string &host, unsigned int g, int r)
    {
        lost = false;
        auto fails = [&](const char *op) {
            int code = failing(op, g, r);
            lost = lost || code == 15;
            return code;
        };
        if (int code = fails("nvmlDeviceGetHandleByIndex_v2")) {
            stderr_text += "nvmlDeviceGetHandleByIndex err: " + std::to_string(code) + "\n";
            return (groups & 1) != 0 && code == 15 ? metric(host, g, "health", "2") : "";
        }
        const gpu_readings &v = readings[g];
        std::string lines;
        auto line = [&](const char *key, const std::string &value) {
            lines += metric(host, g, key, value);
        };
        if (!fails("nvmlDeviceGetName"))
            line("name", v.name);
        int pci = fails("nvmlDeviceGetPciInfo_v2");
        if (pci == 0 || (removed(pci) && !fails("nvmlDeviceGetPciInfo_v3")))
            line("busId", v.busid);
        int fan = fails("nvmlDeviceGetFanSpeed");
        if (fan == 0 || fan == 3)
            line("fanspeed", fan == 0 ? std::to_string(v.fan) : "0");
        if (!fails("nvmlDeviceGetClockInfo"))
            line("clockspeed", std::to_string(v.clock));
        // A MIG-enabled GPU gives neither, as to a non-root caller.
        const bool mig_on = mig_enabled(g);
        if (!fails("nvmlDeviceGetMemoryInfo") && !mig_on) {
            line("memfree", std::to_string(v.free));
            line("memused", std::to_string(v.used));
            line("memtotal", std::to_string(v.total));
        }
        if (!fails("nvmlDeviceGetUtilizationRates") && !mig_on) {
            line("utilgpu", std::to_string(v.util_gpu));
            line("utilmem", std::to_string(v.util_mem));
        }

        account &a = gpus[g];
        const unsigned long long *errors = moments[r].errors[g];
        auto volatile_total = [&](int type) {
            return errors[type] > a.cleared_at[type] ? errors[type] - a.cleared_at[type] : 0;
        };
        const bool ecc_on = !fails("nvmlDeviceGetEccMode");
        const int hour = moments[r].hour;
        const char *const total_ops[2] = {"nvmlDeviceGetTotalEccErrors corrected",
                                          "nvmlDeviceGetTotalEccErrors uncorrected"};
        auto clear = [&]() {
            int code = fails("nvmlDeviceClearEccErrorCounts");
            clears.push_back("nvmlDeviceClearEccErrorCounts gpu=" + std::to_string(g) +
                             " counter=0 rc=" + std::to_string(code));
            if (code == 0) {
                a.cleared_at[0] = errors[0];
                a.cleared_at[1] = errors[1];
                a.hour = hour;
            }
        };
        auto previous_lines = [&]() {
            line("prevhrsbiteccerror", std::to_string(a.previous[0]));
            line("prevhrdbiteccerror", std::to_string(a.previous[1]));
        };
        if (a.hour == hour) {
            previous_lines();
        } else if (a.hour != -1) {
            // ECC is on throughout: a capture that cannot be read (the mode or
            // either total) is left whole for the next report.
            if (ecc_on && !fails(total_ops[0]) && !fails(total_ops[1])) {
                for (int type = 0; type < 2; type++)
                    a.previous[type] = volatile_total(type);
                previous_lines();
                clear();
            }
        } else if (ecc_on) {
            clear();
        }

        if (ecc_on) {
            if (!fails(total_ops[0]))
                line("sbiteccerror", std::to_string(volatile_total(0)));
            if (!fails(total_ops[1]))
                line("dbiteccerror", std::to_string(volatile_total(1)));
        }
        int temperature = fails("nvmlDeviceGetTemperature");
        if (temperature == 0 || (removed(temperature) && !fails("nvmlDeviceGetTemperatureV")))
            line("temperature", std::to_string(v.temperature));
        // One fabric query, for the health rule and the link lines alike; the
        // NVLinks too, before the health line.
        fabric_version = (groups & (1 | 8)) != 0 ? fabric(fails) : 0;
        nvlink_lines.clear();
        link_sums = false;
        if ((groups & 8) != 0)
            nvlinks(host, g, fails);
        if ((groups & 1) != 0)
            lines += health_lines(host, g, r);
        if ((groups & 2) != 0)
            lines += use_lines(host, g, r);
        if ((groups & 8) != 0)
            lines += link_lines(host, g, r);
        for (std::string &slot_lines : mig_activity)
            slot_lines.clear();
        if ((groups & 16) != 0)
            lines += activity_lines(host, g, r);
        if ((groups & 4) != 0)
            lines += mig_lines(host, g, r);
        return lines;
    }

    // Under --activity every GPU draws 200 W, is held at its power cap a
    // quarter of the time and by hardware slowdown all of it; its samples
    // read 40 and 10, its GPM 50 and 25 and each MIG instance's 70. The first
    // report, and one after a reading failed, takes the starting points.
    std::string activity_lines(const std::string &host, unsigned int g, int r)
    {
        auto fails = [&](const char *op) { return failing(op, g, r); };
        activity_starts &a = starts[g];
        // Another GPU, or none that can be told: every start goes, the
        // library's samples stay allocated.
        auto forget = [&a](bool known) {
            activity_starts fresh;
            fresh.known = known;
            fresh.allocated = a.allocated;
            fresh.instances_allocated[0] = a.instances_allocated[0];
            fresh.instances_allocated[1] = a.instances_allocated[1];
            a = fresh;
        };
        if (fails("nvmlDeviceGetUUID")) {
            forget(false);
            return "";
        }
        const long long interval_ms = (moments[r].time - a.time) * 1000;
        if (!a.known)
            forget(true);
        a.time = moments[r].time;
        std::string lines;
        auto line = [&](const char *key, const std::string &value) {
            lines += metric(host, g, key, value);
        };
        const char *const sample_keys[2] = {"utilgpuavg", "utilmemavg"};
        const char *const sample_values[2] = {"40", "10"};
        for (int t = 0; t < 2; t++) {
            const bool read = !fails("nvmlDeviceGetSamples") && !mig_enabled(g);
            if (read && a.samples[t])
                line(sample_keys[t], sample_values[t]);
            a.samples[t] = read;
        }
        const bool energy = !fails("nvmlDeviceGetTotalEnergyConsumption");
        if (energy && a.energy)
            line("poweravg", "200000");
        a.energy = energy;
        const bool fields = !fails("nvmlDeviceGetFieldValues");
        if (fields && a.fields) {
            line("powercapped", "25");
            line("swthermal", "0");
            line("hwthermal", "100");
            line("powerbrake", "0");
        }
        a.fields = fields;
        if (link_sums && a.link_sums) {
            line("nvlinkreplaysnew", "0");
            line("nvlinkrecoveriesnew", "0");
            line("nvlinkcrcerrorsnew", "0");
        }
        a.link_sums = link_sums;

        if (a.support < 0)
            a.support = fails("nvmlGpmQueryDeviceSupport") ? 0 : 1;
        a.allocated = a.allocated || (a.support == 1 && !fails("nvmlGpmSampleAlloc"));
        const bool gpm = a.support == 1 && a.allocated;
        const bool metrics = !fails("nvmlGpmMetricsGet");
        if (gpm) {
            const bool taken = !fails("nvmlGpmSampleGet");
            if (taken && a.gpm && metrics) {
                line("gractive", "50");
                line("dramactive", "25");
            }
            a.gpm = taken;
        }
        // Each GPU instance of the MIG devices found, where its device's UUID
        // and instance id are read; one not met has no start at the next report.
        const bool found = gpm && (groups & 4) != 0 && mig_enabled(g) &&
                           !fails("nvmlDeviceGetMigMode") &&
                           !fails("nvmlDeviceGetMaxMigDeviceCount") &&
                           !fails("nvmlDeviceGetMigDeviceHandleByIndex") &&
                           !fails("nvmlDeviceGetUUID") && !fails("nvmlDeviceGetGpuInstanceId");
        bool instance_lines = false;
        for (int i = 0; i < 2; i++) {
            bool &allocated = a.instances_allocated[i];
            allocated = allocated || (found && !fails("nvmlGpmSampleAlloc"));
            const bool taken = found && allocated && !fails("nvmlGpmMigSampleGet");
            if (taken && a.instances[i] && metrics) {
                const std::string slot = "mig." + std::to_string(i * 2) + ".";
                mig_activity[i * 2] = metric(host, g, slot + "gractive", "70");
                instance_lines = true;
            }
            a.instances[i] = taken;
        }
        if (lines.empty() && !instance_lines)
            return "";
        return metric(host, g, "activityms", std::to_string(interval_ms)) + lines;
    }

    int fabric_version = 0;    // of this GPU's fabric record in this report; 0 for none
    bool xids_written = false; // this GPU's own xid lines, in this report

    // The record the fabric query gets: v3; after 25, v2 (which fails the
    // same); where the V call is removed, the first record.
    template <typename F> int fabric(F &fails)
    {
        int code = fails("nvmlDeviceGetGpuFabricInfoV");
        if (code == 25)
            code = fails("nvmlDeviceGetGpuFabricInfoV");
        if (removed(code))
            return fails("nvmlDeviceGetGpuFabricInfo") == 0 ? 1 : 0;
        return code == 0 ? 3 : 0;
    }

    // Gen5 x8 in a x16 slot, 4 NVLinks, registered with its fabric.
    std::string link_lines(const std::string &host, unsigned int g, int r)
    {
        auto fails = [&](const char *op) { return failing(op, g, r); };
        std::string lines;
        auto line = [&](const char *key, const std::string &value) {
            lines += metric(host, g, key, value);
        };
        const char *const pcie_ops[] = {
            "nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetCurrPcieLinkWidth",
            "nvmlDeviceGetMaxPcieLinkGeneration", "nvmlDeviceGetMaxPcieLinkWidth",
            "nvmlDeviceGetPcieReplayCounter"};
        const char *const pcie_keys[] = {"pciegen", "pciewidth", "pciemaxgen", "pciemaxwidth",
                                         "pciereplays"};
        const char *const pcie_values[] = {"5", "8", "5", "16", "2"};
        for (int i = 0; i < 5; i++)
            if (!fails(pcie_ops[i]))
                line(pcie_keys[i], pcie_values[i]);
        // Busy (clocks event reasons 0): a narrow link is degraded.
        if (!fails(pcie_ops[1]) && !fails(pcie_ops[3]) &&
            !fails("nvmlDeviceGetCurrentClocksEventReasons"))
            line("pciedegraded", "1");
        lines += nvlink_lines;
        if (fabric_version != 0) {
            line("fabricstate", "3");
            line("fabricstatus", "0");
            line("fabriccluster", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
            line("fabricclique", "7");
            if (fabric_version >= 2)
                line("fabrichealthmask", "0");
            if (fabric_version == 3)
                line("fabrichealth", "1");
        }
        if (!fails("nvmlDeviceGetPlatformInfo")) {
            line("chassisserial", "1821324000123");
            line("slot", "3");
            line("tray", "1");
            line("hostid", "0");
            line("moduleid", "5");
            line("peertype", "2");
        }
        return lines;
    }

    // 4 NVLinks of a Hopper GPU, its per-link error counters 0, and a C2C
    // link: read before the health line, so that a lost answer counts there.
    template <typename F> void nvlinks(const std::string &host, unsigned int g, F &fails)
    {
        auto line = [&](const char *key, const char *value) {
            nvlink_lines += metric(host, g, key, value);
        };
        account &a = gpus[g];
        const bool known = !fails("nvmlDeviceGetUUID");
        if (!known)
            a.generation_asked = false;
        if (fails("nvmlDeviceGetFieldValues"))
            return;
        line("nvlinks", "4");
        // Every link told, on a GPU not known to be MIG-enabled: the states are
        // not asked of one that is.
        const bool mode_read = !fails("nvmlDeviceGetMigMode");
        const bool mig_on = mig_enabled(g) && mode_read;
        if (!mig_on && !fails("nvmlDeviceGetNvLinkState")) {
            line("nvlinksactive", "4");
            // The generation, asked once while the UUID is read.
            bool hopper = a.generation;
            if (!a.generation_asked) {
                hopper = !fails("nvmlDeviceGetArchitecture");
                a.generation_asked = known;
                a.generation = hopper;
            }
            if (hopper && !fails("nvmlDeviceGetNvLinkErrorCounter")) {
                line("nvlinkreplays", "0");
                line("nvlinkrecoveries", "0");
                line("nvlinkcrcerrors", "0");
                link_sums = true;
            }
        }
        line("c2clinks", "1");
        line("c2cactive", "1");
        line("c2ccrcerrors", "0");
        line("c2creplays", "0");
    }

    // Under --mig the faulty GPU is MIG-enabled, with devices in slots 0 and 2
    // of 3; the other GPU is not.
    bool mig_enabled(unsigned int g) const { return (groups & 4) != 0 && g == faulty; }

    std::string mig_lines(const std::string &host, unsigned int g, int r)
    {
        auto fails = [&](const char *op) { return failing(op, g, r); };
        if (fails("nvmlDeviceGetMigMode") || !mig_enabled(g) ||
            fails("nvmlDeviceGetMaxMigDeviceCount"))
            return "";
        // Every slot failing, 13 too (the library exports the call): no count
        // that would read as no instance.
        const int handle = fails("nvmlDeviceGetMigDeviceHandleByIndex");
        std::string lines = handle == 0 ? metric(host, g, "migdevices", "2") : "";
        for (unsigned int slot : {0u, 2u}) {
            if (handle != 0)
                break;
            auto line = [&](const char *key, const std::string &value) {
                lines += metric(host, g, "mig." + std::to_string(slot) + "." + key, value);
            };
            if (!fails("nvmlDeviceGetUUID"))
                line("uuid", "MIG-" + std::to_string(slot));
            if (!fails("nvmlDeviceGetName"))
                line("name", "3g.20gb");
            if (!fails("nvmlDeviceGetGpuInstanceId"))
                line("gi", std::to_string(slot + 1));
            if (!fails("nvmlDeviceGetComputeInstanceId"))
                line("ci", "0");
            if (!fails("nvmlDeviceGetAttributes_v2")) {
                line("sms", "42");
                line("slices", "3");
            }
            if (!fails("nvmlDeviceGetMemoryInfo")) {
                line("memfree", "20");
                line("memused", "10");
                line("memtotal", "30");
            }
            if (!fails("nvmlDeviceGetComputeRunningProcesses_v3"))
                line("processes", "1");
            // Under --health, where the parent writes its own and the
            // instance's identity was read.
            if ((groups & 1) != 0 && xids_written && !fails("nvmlDeviceGetUUID") &&
                !fails("nvmlDeviceGetGpuInstanceId") && !fails("nvmlDeviceGetComputeInstanceId")) {
                line("xid", "0");
                line("xidcount", "0");
            }
            lines += mig_activity[slot];
        }
        return lines;
    }

    // The health and use lines, written from the groups' tables; every
    // reading's value is 0 but the uuid, processes and the power figures.
    std::string health_lines(const std::string &host, unsigned int g, int r)
    {
        auto fails = [&](const char *op) {
            int code = failing(op, g, r);
            lost = lost || code == 15;
            return code;
        };
        std::string lines;
        auto line = [&](const char *key, const std::string &value) {
            lines += metric(host, g, key, value);
        };
        if (!fails("nvmlDeviceGetUUID"))
            line("uuid", "GPU-" + std::to_string(g));
        if (!fails("nvmlDeviceGetSerial"))
            line("serial", "132000000" + std::to_string(g));
        // Not supported through a MIG-enabled GPU.
        if (!fails("nvmlDeviceGetRemappedRows") && !mig_enabled(g)) {
            line("remappedrowspending", "0");
            line("remappedrowsfailure", "0");
        }
        if (!fails("nvmlDeviceGetRetiredPagesPendingStatus"))
            line("retiredpagespending", "0");
        if (!fails("nvmlDeviceGetFieldValues"))
            line("recoveryaction", "0");
        account &a = gpus[g];
        if (!a.registered && set_made) {
            int code = fails("nvmlDeviceRegisterEvents");
            a.registered = code == 0;
            if (code == 999)
                drop_set();
        }
        xids_written = a.registered && !drain_failed;
        if (xids_written) {
            line("xid", "0");
            line("xidcount", "0");
        }
        line("health", lost ? "2" : "0");
        return lines;
    }

    std::string use_lines(const std::string &host, unsigned int g, int r)
    {
        auto fails = [&](const char *op) { return failing(op, g, r); };
        std::string lines;
        auto line = [&](const char *key, const std::string &value) {
            lines += metric(host, g, key, value);
        };

        int processes = fails("nvmlDeviceGetComputeRunningProcesses_v3");
        if (processes == 0)
            line("processes", "2");
        if (!fails("nvmlDeviceGetPowerUsage"))
            line("powerdraw", std::to_string(200000 + g));
        if (!fails("nvmlDeviceGetEnforcedPowerLimit"))
            line("powerlimit", "700000");
        if (!fails("nvmlDeviceGetPerformanceState"))
            line("pstate", "0");
        if (!fails("nvmlDeviceGetCurrentClocksEventReasons")) {
            line("clockevents", "0");
            line("slowdown", "0");
        }
        if (!fails("nvmlDeviceGetMigMode"))
            line("migmode", mig_enabled(g) ? "1" : "0");
        // Under --activity it grows by 200 J a second from the library's start.
        const long long energy =
            5000 + ((groups & 16) != 0 ? 200000 * (moments[r].time - moments[0].time) : 0);
        if (!fails("nvmlDeviceGetTotalEnergyConsumption"))
            line("energy", std::to_string(energy));
        return lines;
    }
};

// The operations a MIG device answers through its own handle.
bool asked_of_mig_devices(const std::string &op)
{
    for (const char *mig_op :
         {"nvmlDeviceGetUUID", "nvmlDeviceGetName", "nvmlDeviceGetMemoryInfo",
          "nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetGpuInstanceId",
          "nvmlDeviceGetComputeInstanceId", "nvmlDeviceGetAttributes_v2"})
        if (op == mig_op)
            return true;
    return false;
}

std::string scenario_at(int r, const fault &f, unsigned int groups)
{
    std::ostringstream s;
    bool active = !f.op.empty() && r >= f.from_report;
    if (active && is_global(f.op))
        s << "fail " << f.op << " " << f.code << "\n";
    for (unsigned int g = 0; g < 2; g++) {
        const gpu_readings &v = readings[g];
        s << "gpu " << g << "\nname " << v.name << "\nbusid " << v.busid << "\nfanspeed " << v.fan
          << "\nclock " << v.clock << "\nmemory " << v.total << " " << v.free << " " << v.used
          << "\nutilization " << v.util_gpu << " " << v.util_mem << "\necc 1 0\neccerrors "
          << moments[r].errors[g][0] << " " << moments[r].errors[g][1] << "\ntemperature "
          << v.temperature << "\n"
          << "uuid GPU-" << g << "\nserial 132000000" << g
          << "\nremappedrows 0 0 0 0\nretiredpagespending 0\n"
          << "recoveryaction 0\nprocesses 2\npowerdraw " << 200000 + g
          << "\npowerlimit 700000\npstate 0\nclockevents 0\nmigmode 0\nenergy 5000\n"
          << "pcie 5 8 5 16\npciereplays 2\nnvlinks 4\nfabric 3 0 7 1\n"
          << "fabriccluster 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
          << "platform 3 1 0 2 5\nplatformserial 1821324000123\n"
          << "architecture 9\nnvlinkcounter 0 0\nnvlinkcounter 1 0\nnvlinkcounter 2 0\n"
          << "nvlinkcounter 3 0\nfield 170 1\nfield 171 1\nfield 231 0 3\nfield 232 0 3\n";
        if ((groups & 16) != 0)
            s << "energyrate 200000\nsamples 1 60000 100 40\nsamples 2 60000 100 10\n"
              << "field 74 0 3\nfieldrate 74 250000000\nfield 269 0 3\nfield 270 0 3\n"
              << "fieldrate 270 1000000000\nfield 271 0 3\ngpm 1\ngpmmetric 1 50\n"
              << "gpmmetric 10 25\n";
        if (active && g == faulty && !is_global(f.op)) {
            std::string op = f.op, type;
            size_t space = op.find(' ');
            if (space != std::string::npos) {
                type = op.substr(space);
                op.erase(space);
            }
            s << "fail " << op << " " << f.code << type << "\n";
            auto successor = predecessor.find(op);
            if (successor != predecessor.end())
                s << "fail " << successor->second << " 26\n";
        }
        if ((groups & 4) != 0 && g == faulty) {
            s << "migmode 1 1\nmigslots 3\n";
            for (unsigned int slot : {0u, 2u}) {
                s << "mig " << slot << "\nuuid MIG-" << slot << "\nname 3g.20gb\ngi " << slot + 1
                  << "\nci 0\nattributes 42 3\nmemory 30 20 10\nprocesses 1\ngpmmetric 1 70\n";
                if (active && asked_of_mig_devices(f.op))
                    s << "fail " << f.op << " " << f.code << "\n";
            }
        }
    }
    return s.str();
}

std::vector<std::string> clear_calls(const std::vector<std::string> &calls)
{
    std::vector<std::string> kept;
    for (const std::string &call : calls)
        if (call.rfind("nvmlDeviceClearEccErrorCounts", 0) == 0)
            kept.push_back(call);
    return kept;
}

class fault_matrix_test : public agent_test {
protected:
    // Runs every fault of the table through five reports and checks them
    // against the model, with the groups' options or without.
    void run(const std::vector<fault> &table, unsigned int groups)
    {
        for (const fault &f : table) {
            SCOPED_TRACE("fault: " + (f.op.empty() ? "none" : f.op) + " answers " +
                         std::to_string(f.code) + " from report " + std::to_string(f.from_report) +
                         ", groups " + std::to_string(groups));
            model m{f, groups, {}, {}, {}};
            const bool started = !(f.op == "nvmlInit_v2");
            if (!started)
                m.stderr_text = "init_gpuapi error\n";
            write_file(dir + "/calls", "");
            scenario(scenario_at(0, f, groups));
            clock_at(moments[0].time);
            agent_options o = options();
            if ((groups & 1) != 0)
                o.args.push_back("--health");
            if ((groups & 2) != 0)
                o.args.push_back("--use");
            if ((groups & 4) != 0)
                o.args.push_back("--mig");
            if ((groups & 8) != 0)
                o.args.push_back("--links");
            if ((groups & 16) != 0)
                o.args.push_back("--activity");
            start(o);
            for (int r = 0; r < static_cast<int>(std::size(moments)); r++) {
                SCOPED_TRACE("report " + std::to_string(r));
                scenario(scenario_at(r, f, groups));
                clock_at(moments[r].time);
                std::string expected = m.report(host, r, started);
                ASSERT_EQ(request(), expected);
            }
            send_line(agent, "quit\n");
            EXPECT_EQ(finish_agent(agent), 0);
            EXPECT_EQ(stderr_text(), m.stderr_text);
            EXPECT_EQ(clear_calls(calls()), m.clears);
        }
    }
};

const int codes[] = {1, 2, 3, 4, 7, 13, 15, 18, 26, 999};

TEST_F(fault_matrix_test, every_fault_leaves_out_only_its_lines_and_the_agent_serves_on)
{
    const char *const device_ops[] = {
        "nvmlDeviceGetHandleByIndex_v2",
        "nvmlDeviceGetName",
        "nvmlDeviceGetPciInfo_v2",
        "nvmlDeviceGetFanSpeed",
        "nvmlDeviceGetClockInfo",
        "nvmlDeviceGetMemoryInfo",
        "nvmlDeviceGetUtilizationRates",
        "nvmlDeviceGetEccMode",
        "nvmlDeviceGetTotalEccErrors",
        "nvmlDeviceGetTotalEccErrors corrected",
        "nvmlDeviceGetTotalEccErrors uncorrected",
        "nvmlDeviceClearEccErrorCounts",
        "nvmlDeviceGetTemperature",
        "nvmlDeviceGetPciInfo_v3",
        "nvmlDeviceGetTemperatureV",
    };
    std::vector<fault> table = {{"", 0, 0}};
    for (int code : codes) {
        for (const char *op : device_ops)
            for (int from : {0, 1})
                table.push_back({op, code, from});
        table.push_back({"nvmlInit_v2", code, 0});
        table.push_back({"nvmlDeviceGetCount_v2", code, 0});
        table.push_back({"nvmlDeviceGetCount_v2", code, 2});
        table.push_back({"nvmlShutdown", code, 0});
    }
    run(table, 0);
}

// Under --health, --use and both: each of the groups' operations failing, and the
// standard ones whose GPU_IS_LOST the health line reports.
TEST_F(fault_matrix_test, under_the_groups_every_fault_leaves_out_only_its_lines)
{
    const char *const device_ops[] = {
        "nvmlDeviceGetUUID",
        "nvmlDeviceGetSerial",
        "nvmlDeviceGetRemappedRows",
        "nvmlDeviceGetRetiredPagesPendingStatus",
        "nvmlDeviceGetFieldValues",
        "nvmlDeviceRegisterEvents",
        "nvmlDeviceGetComputeRunningProcesses_v3",
        "nvmlDeviceGetPowerUsage",
        "nvmlDeviceGetEnforcedPowerLimit",
        "nvmlDeviceGetPerformanceState",
        "nvmlDeviceGetCurrentClocksEventReasons",
        "nvmlDeviceGetMigMode",
    };
    std::vector<fault> table = {{"", 0, 0}};
    for (int code : codes) {
        for (const char *op : device_ops)
            for (int from : {0, 1})
                table.push_back({op, code, from});
        for (const char *op : {"nvmlEventSetCreate", "nvmlEventSetWait_v2"})
            for (int from : {0, 2})
                table.push_back({op, code, from});
        table.push_back({"nvmlEventSetFree", code, 0});
    }
    for (const char *op : {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetName",
                           "nvmlDeviceGetTotalEccErrors uncorrected",
                           "nvmlDeviceClearEccErrorCounts", "nvmlDeviceGetTemperatureV"})
        for (int from : {0, 1})
            table.push_back({op, 15, from});
    for (unsigned int groups : {1u, 2u, 3u})
        run(table, groups);
}

// Under --mig, alone and with the other groups: the MIG operations and the
// ones MIG devices share with the GPU failing, on a MIG-enabled GPU beside one
// that is not.
TEST_F(fault_matrix_test, under_mig_every_fault_leaves_out_only_its_lines)
{
    const char *const device_ops[] = {
        "nvmlDeviceGetMigMode",
        "nvmlDeviceGetMaxMigDeviceCount",
        "nvmlDeviceGetMigDeviceHandleByIndex",
        "nvmlDeviceGetGpuInstanceId",
        "nvmlDeviceGetComputeInstanceId",
        "nvmlDeviceGetAttributes_v2",
        "nvmlDeviceGetUUID",
        "nvmlDeviceGetName",
        "nvmlDeviceGetMemoryInfo",
        "nvmlDeviceGetComputeRunningProcesses_v3",
    };
    std::vector<fault> table = {{"", 0, 0}};
    for (int code : codes)
        for (const char *op : device_ops)
            for (int from : {0, 1})
                table.push_back({op, code, from});
    for (unsigned int groups : {4u, 7u})
        run(table, groups);
}

// Under --links, and under --health for the fabric query and the NVLinks it
// shares: every operation of the group failing, with the energy of --use
// beside them.
TEST_F(fault_matrix_test, under_links_every_fault_leaves_out_only_its_lines)
{
    const char *const device_ops[] = {
        "nvmlDeviceGetCurrPcieLinkGeneration",
        "nvmlDeviceGetCurrPcieLinkWidth",
        "nvmlDeviceGetMaxPcieLinkGeneration",
        "nvmlDeviceGetMaxPcieLinkWidth",
        "nvmlDeviceGetPcieReplayCounter",
        "nvmlDeviceGetNvLinkState",
        "nvmlDeviceGetFieldValues",
        "nvmlDeviceGetUUID",
        "nvmlDeviceGetArchitecture",
        "nvmlDeviceGetNvLinkErrorCounter",
        "nvmlDeviceGetGpuFabricInfoV",
        "nvmlDeviceGetGpuFabricInfo",
        "nvmlDeviceGetPlatformInfo",
        "nvmlDeviceGetCurrentClocksEventReasons",
        "nvmlDeviceGetMigMode",
        "nvmlDeviceGetTotalEnergyConsumption",
    };
    std::vector<fault> table = {{"", 0, 0}};
    for (int code : {1, 2, 3, 4, 7, 13, 15, 18, 25, 26, 999})
        for (const char *op : device_ops)
            for (int from : {0, 1})
                table.push_back({op, code, from});
    for (unsigned int groups : {8u, 1u | 8u, 15u})
        run(table, groups);
}

// Under --activity, alone, with --mig and with every group: each of its
// operations failing, and those it shares.
TEST_F(fault_matrix_test, under_activity_every_fault_leaves_out_only_its_lines)
{
    const char *const ops[] = {
        "nvmlDeviceGetUUID",
        "nvmlDeviceGetSamples",
        "nvmlDeviceGetTotalEnergyConsumption",
        "nvmlDeviceGetFieldValues",
        "nvmlGpmQueryDeviceSupport",
        "nvmlGpmSampleAlloc",
        "nvmlGpmSampleGet",
        "nvmlGpmMigSampleGet",
        "nvmlGpmMetricsGet",
        "nvmlGpmSampleFree",
        "nvmlDeviceGetMigMode",
        "nvmlDeviceGetMigDeviceHandleByIndex",
        "nvmlDeviceGetGpuInstanceId",
    };
    std::vector<fault> table = {{"", 0, 0}};
    for (int code : codes)
        for (const char *op : ops)
            for (int from : {0, 1})
                table.push_back({op, code, from});
    for (unsigned int groups : {16u, 16u | 4u, 31u})
        run(table, groups);
}

} // namespace

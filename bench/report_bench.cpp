// report_bench: the agent's cost per report against the plainest code that
// makes the same report, in one run, for 1 to 1024 GPUs. Both go through the
// same loaded library, constnvml, which answers at once, so the times are the
// callers' own; reports go to /dev/null. Run it as it is: it points the loader
// at constnvml itself. Prints the ratios after Google Benchmark's table.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

#include "device_report.h"
#include "gpuapi.h"
#include "plain_report.h"

namespace {

const char host[] = "node0001.cluster.example.org";
char report_buffer[64 * 1024]; // as the agent's own standard output

void set_devices(int count)
{
    void *library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto set = reinterpret_cast<void (*)(unsigned int)>(dlsym(library, "constnvml_set_devices"));
    set(static_cast<unsigned int>(count));
    dlclose(library);
}

void count_gpus(benchmark::State &state, int gpus)
{
    state.counters["gpus"] = gpus;
    state.counters["per_gpu"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * gpus,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void agent(benchmark::State &state)
{
    int gpus = static_cast<int>(state.range(0));
    set_devices(gpus);
    listdevices(stdout, host); // arms the hourly account of every GPU
    for (auto _ : state)
        listdevices(stdout, host);
    fflush(stdout);
    count_gpus(state, gpus);
}

// The report with a group of readings added, as --health or --use give it.
void agent_with(benchmark::State &state, unsigned int groups)
{
    int gpus = static_cast<int>(state.range(0));
    set_devices(gpus);
    listdevices_with(stdout, host, groups); // arms the account, registers for events
    for (auto _ : state)
        listdevices_with(stdout, host, groups);
    fflush(stdout);
    count_gpus(state, gpus);
}

void agent_health(benchmark::State &state)
{
    agent_with(state, group_health);
}

void agent_use(benchmark::State &state)
{
    agent_with(state, group_use);
}

void agent_links(benchmark::State &state)
{
    agent_with(state, group_links);
}

// --mig at 8 GPUs with 7 MIG devices each, against the plain loop that makes
// the same calls and writes the same lines.
void set_mig_devices(unsigned int count)
{
    void *library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto set =
        reinterpret_cast<void (*)(unsigned int)>(dlsym(library, "constnvml_set_mig_devices"));
    set(count);
    dlclose(library);
}

void agent_mig(benchmark::State &state)
{
    set_mig_devices(7);
    agent_with(state, group_mig);
    set_mig_devices(0);
}

void plain_mig(benchmark::State &state)
{
    int gpus = static_cast<int>(state.range(0));
    set_devices(gpus);
    set_mig_devices(7);
    for (auto _ : state)
        plain_report_with(host, 1);
    fflush(stdout);
    set_mig_devices(0);
    count_gpus(state, gpus);
}

void plain(benchmark::State &state)
{
    int gpus = static_cast<int>(state.range(0));
    set_devices(gpus);
    for (auto _ : state)
        plain_report(host);
    fflush(stdout);
    count_gpus(state, gpus);
}

// The fastest of the repetitions: what the code costs when nothing else on the
// machine gets in the way, which is steadier than a mean or median on a shared host.
double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}

BENCHMARK(agent)->Arg(1)->Arg(8)->Arg(64)->Arg(1024)->ComputeStatistics("min", fastest);
BENCHMARK(plain)->Arg(1)->Arg(8)->Arg(64)->Arg(1024)->ComputeStatistics("min", fastest);
BENCHMARK(agent_health)->Arg(8)->ComputeStatistics("min", fastest);
BENCHMARK(agent_use)->Arg(8)->ComputeStatistics("min", fastest);
BENCHMARK(agent_links)->Arg(8)->ComputeStatistics("min", fastest);
BENCHMARK(agent_mig)->Arg(8)->ComputeStatistics("min", fastest);
BENCHMARK(plain_mig)->Arg(8)->ComputeStatistics("min", fastest);

// Keeps each run's time per report (the fastest where there are repetitions).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<int, double>> ns; // name -> gpus -> ns per report

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min")
                continue;
            std::string name = run.run_name.function_name;
            int gpus = std::atoi(run.run_name.args.c_str());
            ns[name][gpus] = run.GetAdjustedRealTime();
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    // The loader reads LD_LIBRARY_PATH only at start, so set it and start again.
    const char *path = getenv("LD_LIBRARY_PATH");
    if (path == nullptr || strcmp(path, CONSTNVML_DIR) != 0) {
        setenv("LD_LIBRARY_PATH", CONSTNVML_DIR, 1);
        execv("/proc/self/exe", argv);
        perror("report_bench: execv");
        return 1;
    }
    // Every group's operations resolved: the report without groups calls none.
    if (init_gpuapi_with(group_health | group_use | group_mig | group_links) != 0 ||
        plain_load() != 0) {
        fputs("report_bench: constnvml did not start\n", stderr);
        return 1;
    }
    // Reports go to /dev/null; the benchmark's own table goes to standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    shutdown_gpuapi();

    // gpus, agent ns, plain ns, agent/plain, agent ns per GPU: one line each,
    // for bench/run.sh to check and plot.
    std::map<int, double> &a = reporter.ns["agent"], &p = reporter.ns["plain"];
    std::cerr << "\ngpus agent_ns plain_ns ratio agent_ns_per_gpu\n";
    for (const auto &[gpus, agent_ns] : a) {
        if (p.count(gpus) == 0)
            continue;
        fprintf(stderr, "%d %.0f %.0f %.3f %.1f\n", gpus, agent_ns, p[gpus], agent_ns / p[gpus],
                agent_ns / gpus);
    }
    // What each group adds to a report of 8 GPUs.
    std::map<int, double> &health = reporter.ns["agent_health"], &use = reporter.ns["agent_use"],
                          &links = reporter.ns["agent_links"];
    if (health.count(8) != 0 && use.count(8) != 0 && links.count(8) != 0 && a.count(8) != 0)
        fprintf(stderr, "\ngroup_gpus agent_ns health_ns use_ns links_ns\n%d %.0f %.0f %.0f %.0f\n",
                8, a[8], health[8], use[8], links[8]);
    // --mig with 7 MIG devices a GPU, against the plain loop making the same calls.
    std::map<int, double> &mig = reporter.ns["agent_mig"], &plain_mig = reporter.ns["plain_mig"];
    if (mig.count(8) != 0 && plain_mig.count(8) != 0)
        fprintf(stderr, "\nmig_gpus agent_ns plain_ns ratio\n%d %.0f %.0f %.3f\n", 8, mig[8],
                plain_mig[8], mig[8] / plain_mig[8]);
    return 0;
}

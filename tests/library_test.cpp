// Nodes without a working GPU library: the agent still serves every request.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace {

class library_test : public agent_test {};

const std::string variants = std::string(SIMNVML_DIR) + "/without/";

struct empty_report_case {
    const char *what;
    std::string library_dir;
    const char *scenario;
    const char *start_error; // once, at start-up
    const char *per_report;  // once per report
};

TEST_F(library_test, every_request_gets_a_framed_report_whatever_the_library_does)
{
    const empty_report_case cases[] = {
        {"no GPUs", SIMNVML_DIR, "devices 0\n", "", ""},
        {"library absent", dir, "gpu 0\n", "init_gpuapi error\n", "nvmlDeviceGetCount err: 1\n"},
        {"library start fails", SIMNVML_DIR, "fail nvmlInit_v2 18\ngpu 0\n", "init_gpuapi error\n",
         "nvmlDeviceGetCount err: 1\n"},
        {"library lacks nvmlInit_v2", variants + "nvmlInit_v2", "gpu 0\n", "init_gpuapi error\n",
         "nvmlDeviceGetCount err: 1\n"},
        {"library with a reference nothing resolves", UNRESOLVED_NVML_DIR, "",
         "init_gpuapi error\n", "nvmlDeviceGetCount err: 1\n"},
        {"count query fails", SIMNVML_DIR, "fail nvmlDeviceGetCount_v2 999\ngpu 0\n", "",
         "nvmlDeviceGetCount err: 999\n"},
        {"library lacks nvmlDeviceGetCount_v2", variants + "nvmlDeviceGetCount_v2", "gpu 0\n", "",
         "nvmlDeviceGetCount err: 13\n"},
    };
    // On a host with the NVIDIA driver the real library would be found instead.
    void *system_library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    for (const empty_report_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (system_library != nullptr && c.library_dir == dir)
            continue;
        scenario(c.scenario);
        agent_options o = options();
        o.library_dir = c.library_dir;
        start(o);
        EXPECT_EQ(request(), "begin\nend\n");
        EXPECT_EQ(request("Quit\n"), "begin\nend\n"); // quit is case-sensitive
        send_line(agent, "quit\n");
        EXPECT_EQ(finish_agent(agent), 0);
        EXPECT_EQ(stderr_text(), std::string(c.start_error) + c.per_report + c.per_report);
    }
    if (system_library != nullptr)
        dlclose(system_library);
}

// Memcheck over a whole run: reports across a new hour, a GPU whose handle fails,
// texts without their NUL, and quit. Memory still reachable at exit (the hourly
// account, the loader's own) is no leak.
TEST_F(library_test, under_valgrind_the_agent_has_no_memory_error_and_no_leak)
{
#if AGENT_SANITIZED
    GTEST_SKIP() << "valgrind does not run a sanitizer build";
#endif
    if (agent_emulated)
        GTEST_SKIP() << "valgrind would check the emulator, not the agent inside it";
    if (system("valgrind --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    // With the groups too: their texts, the event set and the Xid table.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--health", "--use"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        scenario("devices 3\ngpu 0\nname A40\nunterminated name\nbusid 0000:C1:00.0\n"
                 "unterminated busid\nfanspeed 30\nclock 1740\nmemory 3 2 1\nutilization 1 2\n"
                 "ecc 1 1\neccerrors 4 1\ntemperature 40\nuuid GPU-1\nserial 1654922\n"
                 "remappedrows 0 0 1 0\nrecoveryaction 3 6\nprocesses 2\nxid 79\n"
                 "gpu 1\nfail nvmlDeviceGetHandleByIndex_v2 15\ngpu 2\necc 1\ntemperature 41\n");
        write_file(dir + "/valgrind", "");
        agent_options o = options();
        o.args = args;
        o.wrapper = {"valgrind",
                     "-q",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--show-leak-kinds=definite,indirect,possible",
                     "--errors-for-leak-kinds=definite,indirect,possible",
                     "--log-file=" + dir + "/valgrind"};
        start(o);
        for (long long t : {default_clock, default_clock + 600, default_clock + 3600}) {
            clock_at(t);
            const std::string report = request();
            EXPECT_NE(report.find("gpu.2.temperature:41"), std::string::npos);
            EXPECT_EQ(report.find("gpu.0.serial:1654922") != std::string::npos, !args.empty());
        }
        send_line(agent, "quit\n");
        EXPECT_EQ(finish_agent(agent), 0) << read_file(dir + "/valgrind");
        EXPECT_EQ(read_file(dir + "/valgrind"), "");
    }
}

// A library that cannot be started is not kept loaded for the life of the agent.
TEST_F(library_test, a_library_that_fails_to_start_is_unloaded_at_once)
{
    scenario("fail nvmlInit_v2 18\ngpu 0\n");
    start();
    EXPECT_EQ(request(), "begin\nend\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{"nvmlInit_v2 rc=18", "simnvml unloaded"}));
    EXPECT_EQ(finish_agent(agent), 0);
}

// An older driver without one operation: its lines go, the rest stays, nothing crashes.
TEST_F(library_test, an_operation_the_library_lacks_leaves_out_only_its_lines)
{
    scenario("gpu 0\nname old driver\nfanspeed 20\necc 1\neccerrors 3 1\ntemperature 50\n");
    agent_options o = options();
    o.library_dir = variants + "nvmlDeviceGetEccMode";
    start(o);
    const std::string expected =
        report_of(metric(host, 0, "name", "old driver") + metric(host, 0, "fanspeed", "20") +
                  metric(host, 0, "temperature", "50"));
    EXPECT_EQ(request(), expected);
    clock_at(default_clock + 3600); // the next hour: still nothing to account
    EXPECT_EQ(request(), expected);
    EXPECT_EQ(finish_agent(agent), 0);
    EXPECT_EQ(stderr_text(), "");
}

// A function of the agent's under one of the library's names could be called
// instead of the library's own.
TEST(agent_symbols_test, the_agent_defines_none_of_the_library_names)
{
    FILE *symbols = popen("nm --defined-only '" AGENT_PATH "'", "r");
    ASSERT_NE(symbols, nullptr);
    int listed = 0;
    char line[4096];
    while (fgets(line, sizeof line, symbols) != nullptr) {
        listed++;
        const char *name = strrchr(line, ' ');
        EXPECT_NE(strncmp(name ? name + 1 : line, "nvml", 4), 0) << line;
    }
    EXPECT_EQ(pclose(symbols), 0);
    EXPECT_GT(listed, 10) << "nm listed the agent's symbols";
}

// Every symbol in the agent's list of operations, and each fallback's, is one
// that the simulated library exports: a name mistyped there would otherwise
// only make its reading vanish, as a missing export does.
TEST(agent_symbols_test, every_operation_in_the_list_is_spelled_as_the_library_exports_it)
{
    const std::vector<std::string> symbols = {
#define NVML_LIFECYCLE(ret, name, params) #name,
#define NVML_OPERATION(group, ret, name, params, args) #name,
#define NVML_FALLBACK(name, symbol) #symbol,
#include "nvml_operations.def"
    };
    void *library = dlopen(NATIVE_SIMNVML_DIR "/libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string &symbol : symbols)
        EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
    EXPECT_EQ(dlsym(library, "nvmlDeviceGetUUDI"), nullptr) << "a typo would be seen";
    EXPECT_GT(symbols.size(), 30u);
    dlclose(library);
}

// A node loads nothing for the agent but the C library: no C++ runtime, and
// never the GPU library at link time (it is loaded when the agent starts). On
// arm64 the stack protector's guard lives in the dynamic loader, which is then
// named too.
TEST(agent_symbols_test, the_agent_needs_only_the_c_library)
{
#if AGENT_SANITIZED
    GTEST_SKIP() << "a sanitizer build needs the sanitizers' runtimes";
#endif
    FILE *dynamic = popen("readelf -d '" AGENT_PATH "'", "r");
    ASSERT_NE(dynamic, nullptr);
    std::vector<std::string> needed;
    char line[4096];
    while (fgets(line, sizeof line, dynamic) != nullptr) {
        const char *open = strstr(line, "(NEEDED)") ? strchr(line, '[') : nullptr;
        const char *close = open ? strchr(open, ']') : nullptr;
        if (close != nullptr)
            needed.emplace_back(open + 1, close);
    }
    EXPECT_EQ(pclose(dynamic), 0);
    ASSERT_FALSE(needed.empty()) << "readelf listed the agent's libraries";
    for (const std::string &library : needed)
        EXPECT_TRUE(library == "libc.so.6" || library.rfind("ld-linux-", 0) == 0) << library;
}

} // namespace

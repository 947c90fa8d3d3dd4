// request_fuzzer: libFuzzer over the request loop (reading, the quit test, the
// framing) and the report body, against fuzznvml, whose answers come from the
// same input. The input's first two bytes give the length of the requests that
// follow them; the rest is the library's answers.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_sensor.h"
#include "gpuapi.h"

namespace {

void (*set_answers)(const uint8_t *, size_t);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Kept loaded by us, so that the agent's own load and unload at every run
    // finds the same library, and its setter stays valid.
    void *library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(stderr, "request_fuzzer: %s\n", dlerror());
        abort();
    }
    set_answers =
        reinterpret_cast<void (*)(const uint8_t *, size_t)>(dlsym(library, "fuzznvml_set_answers"));
    if (set_answers == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t request_length = (data[0] | data[1] << 8) % (size - 2) + 1;
    const uint8_t *requests = data + 2;
    set_answers(requests + request_length, size - 2 - request_length);

    init_gpuapi(); // as the agent: a failed start still serves (empty) reports
    // A copy, so that a read past the requests is the sanitizer's to see.
    char *copy = static_cast<char *>(malloc(request_length));
    memcpy(copy, requests, request_length);
    FILE *input = fmemopen(copy, request_length, "r");
    if (input != nullptr) {
        serve_requests(input, "fuzz-node");
        fclose(input);
    }
    free(copy);
    shutdown_gpuapi(); // at end of input the loop leaves the library started
    return 0;
}

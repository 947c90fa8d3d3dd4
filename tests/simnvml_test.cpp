// The simulated library's own contract, where the agent never exercises it:
// the tests of the agent are only as good as this double.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../src/nvml_abi.h"

namespace {

// Loads the simulated library, looks up its entry points by name and drives them in order: a count
// before init, then init, handles, names, PCI records and fan speeds. Later steps use the handles
// fetched earlier, so a failed ASSERT ends the test while a failed EXPECT lets it go on. The type
// given to symbol must match the entry point's real signature, since dlsym returns only an untyped
// address.
template <typename F> F symbol(void *library, const char *name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(simnvml_test, answers_as_the_real_library_would)
{
    // Set before dlopen, so that even code run at load sees it; the 1 replaces any value inherited
    // from the environment.
    setenv("SIMNVML_SCENARIO", "", 1); // the built-in GPUs
    void *library = dlopen(NATIVE_SIMNVML_DIR "/libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = symbol<nvmlReturn_t (*)()>(library, "nvmlInit_v2");
    auto count_of = symbol<nvmlReturn_t (*)(unsigned int *)>(library, "nvmlDeviceGetCount_v2");
    auto handle_of = symbol<nvmlReturn_t (*)(unsigned int, nvmlDevice_t *)>(
        library, "nvmlDeviceGetHandleByIndex_v2");
    auto name_of =
        symbol<nvmlReturn_t (*)(nvmlDevice_t, char *, unsigned int)>(library, "nvmlDeviceGetName");
    auto pci_of =
        symbol<nvmlReturn_t (*)(nvmlDevice_t, nvmlPciInfo_t *)>(library, "nvmlDeviceGetPciInfo_v2");
    auto fan_of =
        symbol<nvmlReturn_t (*)(nvmlDevice_t, unsigned int *)>(library, "nvmlDeviceGetFanSpeed");
    ASSERT_TRUE(init && count_of && handle_of && name_of && pci_of && fan_of);

    // Not started: 1, and the out-argument is left alone.
    unsigned int count = 77;
    EXPECT_EQ(count_of(&count), NVML_ERROR_UNINITIALIZED);
    EXPECT_EQ(count, 77u);

    ASSERT_EQ(init(), NVML_SUCCESS);
    EXPECT_EQ(count_of(nullptr), NVML_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(count_of(&count), NVML_SUCCESS);
    EXPECT_EQ(count, 4u);

    nvmlDevice_t gpu0 = nullptr, gpu1 = nullptr, past_end = nullptr;
    ASSERT_EQ(handle_of(0, &gpu0), NVML_SUCCESS);
    ASSERT_EQ(handle_of(1, &gpu1), NVML_SUCCESS);
    // Four GPUs take indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(handle_of(4, &past_end), NVML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(past_end, nullptr);

    char name[50];
    EXPECT_EQ(name_of(gpu0, name, sizeof name), NVML_SUCCESS);
    EXPECT_STREQ(name, "NVIDIA RTX A6000");
    // The name has 16 characters and needs 17 bytes with its NUL: 16 must fail, 17 just fits.
    EXPECT_EQ(name_of(gpu0, name, 16), NVML_ERROR_INSUFFICIENT_SIZE)
        << "16 bytes hold 15 characters";
    EXPECT_EQ(name_of(gpu0, name, 17), NVML_SUCCESS);
    EXPECT_EQ(name_of(reinterpret_cast<nvmlDevice_t>(name), name, sizeof name),
              NVML_ERROR_INVALID_ARGUMENT)
        << "not a handle of the library's";

    // The whole record is written; busId, which _v2 need not fill, as poison
    // without a NUL.
    nvmlPciInfo_t pci;
    memset(&pci, 0xAB, sizeof pci);
    ASSERT_EQ(pci_of(gpu1, &pci), NVML_SUCCESS);
    EXPECT_STREQ(pci.busIdLegacy, "0000:3B:00.0");
    EXPECT_EQ(pci.bus, 0x3Bu);
    EXPECT_EQ(pci.pciSubSystemId, 0u);
    // The buffer held 0xAB before the call, so '#' in every byte shows the library wrote them all.
    // The explicit length is needed because no NUL ends the field.
    EXPECT_EQ(std::string(pci.busId, sizeof pci.busId), std::string(sizeof pci.busId, '#'));

    unsigned int fan = 0;
    EXPECT_EQ(fan_of(gpu0, &fan), NVML_SUCCESS);
    EXPECT_EQ(fan, 30u);
    EXPECT_EQ(fan_of(gpu1, &fan), NVML_ERROR_NOT_SUPPORTED) << "the datacenter board has no fan";
    dlclose(library);
}

} // namespace

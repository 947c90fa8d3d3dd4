// nvml_abi.h: our own declarations of the few NVML types and constants the agent uses.
// The library writes whole records into our memory, so every size and offset here must
// match its ABI exactly; the static_asserts below refuse to build a wrong declaration.
// The declarations are C as well as C++, so that the plain C baselines in bench/
// use the same ones.
#pragma once

#ifdef __cplusplus
#include <cstddef>
// int underneath, as in C: the library may hand back any int, and in C++ a value
// outside an enum's own range would otherwise be undefined.
#define NVML_ENUM(name) enum name : int
#define NVML_ALIGNOF(type) alignof(type)
#else
#include <assert.h> // static_assert
#include <stddef.h>
#define NVML_ENUM(name) enum name
#define NVML_ALIGNOF(type) _Alignof(type)
#endif

// Library result codes: int-sized. Only the ones we name are listed; the
// library may return others, which the agent writes as plain numbers.
typedef NVML_ENUM(nvmlReturn_enum){
    NVML_SUCCESS = 0,
    NVML_ERROR_UNINITIALIZED = 1,
    NVML_ERROR_INVALID_ARGUMENT = 2,
    NVML_ERROR_NOT_SUPPORTED = 3,
    NVML_ERROR_NO_PERMISSION = 4,
    NVML_ERROR_NOT_FOUND = 6, // nvmlDeviceGetMigDeviceHandleByIndex: an empty slot
    NVML_ERROR_INSUFFICIENT_SIZE = 7,
    NVML_ERROR_DRIVER_NOT_LOADED = 9,
    NVML_ERROR_TIMEOUT = 10, // nvmlEventSetWait_v2: no event waiting
    NVML_ERROR_FUNCTION_NOT_FOUND = 13,
    NVML_ERROR_GPU_IS_LOST = 15,
    NVML_ERROR_LIB_RM_VERSION_MISMATCH = 18,
    NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25, // a versioned record of the wrong version
    NVML_ERROR_DEPRECATED = 26,                // a removed function, from CUDA 14.0 on
    NVML_ERROR_UNKNOWN = 999,
} nvmlReturn_t;

// The handle is a pointer to a record the library never shows us.
typedef struct nvml_device_record *nvmlDevice_t;

typedef NVML_ENUM(nvmlClockType_enum){NVML_CLOCK_GRAPHICS = 0} nvmlClockType_t;
typedef NVML_ENUM(nvmlTemperatureSensors_enum){NVML_TEMPERATURE_GPU = 0} nvmlTemperatureSensors_t;
typedef NVML_ENUM(nvmlEnableState_enum){NVML_FEATURE_DISABLED = 0,
                                        NVML_FEATURE_ENABLED = 1} nvmlEnableState_t;
typedef NVML_ENUM(nvmlMemoryErrorType_enum){
    NVML_MEMORY_ERROR_TYPE_CORRECTED = 0,   // single-bit
    NVML_MEMORY_ERROR_TYPE_UNCORRECTED = 1, // double-bit
} nvmlMemoryErrorType_t;
typedef NVML_ENUM(nvmlEccCounterType_enum){NVML_VOLATILE_ECC = 0,
                                           NVML_AGGREGATE_ECC = 1} nvmlEccCounterType_t;

// nvmlDeviceGetName's guaranteed-large-enough buffer: with less, a long name
// (over 49 characters in current products) is refused with
// NVML_ERROR_INSUFFICIENT_SIZE.
#define NVML_DEVICE_NAME_V2_BUFFER_SIZE 96

// nvmlDeviceGetPciInfo_v2 fills the older record of 52 bytes: busIdLegacy, the
// five ids, and four reserved words (reserved0 to reserved3) where busId begins
// here; busId itself came with _v3. So with _v2 only busIdLegacy holds the text.
// _v3, which newer drivers keep when _v2 goes, fills this whole record.
typedef struct {
    char busIdLegacy[16]; // "dddd:bb:dd.f", NUL-terminated: the text the report writes
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    char busId[32]; // eight-digit domain form, filled by _v3 only: not to be used with _v2
} nvmlPciInfo_t;

// nvmlDeviceGetTemperatureV's record (R570 on), which replaces
// nvmlDeviceGetTemperature: the caller sets version and sensorType.
typedef struct {
    unsigned int version; // sizeof the record | 1 << 24
    nvmlTemperatureSensors_t sensorType;
    int temperature; // degrees Celsius, signed
} nvmlTemperature_v1_t;
#define nvmlTemperature_v1 ((unsigned int)(sizeof(nvmlTemperature_v1_t) | (1 << 24)))

typedef struct {
    unsigned long long total; // bytes
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;

typedef struct {
    unsigned int gpu;    // percent
    unsigned int memory; // percent
} nvmlUtilization_t;

// ---- the readings of --health and --use -----------------------------------

// nvmlDeviceGetUUID's guaranteed-large-enough buffer.
#define NVML_DEVICE_UUID_V2_BUFFER_SIZE 96
// nvmlDeviceGetSerial's: the number printed on the board.
#define NVML_DEVICE_SERIAL_BUFFER_SIZE 30

// The fields of nvmlDeviceGetFieldValues that the agent asks, and the driver
// branches each id holds on, are listed in nvml_fields.def.

typedef NVML_ENUM(nvmlValueType_enum){
    NVML_VALUE_TYPE_DOUBLE = 0,           NVML_VALUE_TYPE_UNSIGNED_INT = 1,
    NVML_VALUE_TYPE_UNSIGNED_LONG = 2,    NVML_VALUE_TYPE_UNSIGNED_LONG_LONG = 3,
    NVML_VALUE_TYPE_SIGNED_LONG_LONG = 4, NVML_VALUE_TYPE_SIGNED_INT = 5, // R535 on
    NVML_VALUE_TYPE_UNSIGNED_SHORT = 6,                                   // R560 on
} nvmlValueType_t;

typedef union {
    double dVal;
    int siVal;
    unsigned int uiVal;
    unsigned long ulVal;
    unsigned long long ullVal;
    long long sllVal;
    unsigned short usVal;
} nvmlValue_t;

// One field asked of nvmlDeviceGetFieldValues: the caller sets fieldId and
// scopeId; the library the rest, with a result of the field's own.
typedef struct {
    unsigned int fieldId;
    unsigned int scopeId;
    long long timestamp;
    long long latencyUsec;
    nvmlValueType_t valueType;
    nvmlReturn_t nvmlReturn;
    nvmlValue_t value;
} nvmlFieldValue_t;

// Events: a set the library queues them in, for the devices registered to it.
typedef struct nvml_event_set_record *nvmlEventSet_t;
#define nvmlEventTypeXidCriticalError 0x0000000000000008ULL

typedef struct {
    nvmlDevice_t device;
    unsigned long long eventType;
    unsigned long long eventData; // for an Xid event, the Xid
    unsigned int gpuInstanceId;
    unsigned int computeInstanceId;
} nvmlEventData_t;

// Never read: the agent asks for the count of processes only, with no array.
typedef struct nvml_process_info_record nvmlProcessInfo_t;

typedef NVML_ENUM(nvmlPstates_enum){NVML_PSTATE_0 = 0, NVML_PSTATE_15 = 15,
                                    NVML_PSTATE_UNKNOWN = 32} nvmlPstates_t;

// ---- the readings of --mig ---------------------------------------------------

#define NVML_DEVICE_MIG_DISABLE 0
#define NVML_DEVICE_MIG_ENABLE 1

// nvmlDeviceGetAttributes_v2's record, for MIG handles only. The unversioned
// call of older headers filled only the first six fields: never call it.
typedef struct {
    unsigned int multiprocessorCount;
    unsigned int sharedCopyEngineCount;
    unsigned int sharedDecoderCount;
    unsigned int sharedEncoderCount;
    unsigned int sharedJpegCount;
    unsigned int sharedOfaCount;
    unsigned int gpuInstanceSliceCount;
    unsigned int computeInstanceSliceCount;
    unsigned long long memorySizeMB;
} nvmlDeviceAttributes_t;

// ---- the readings of --links -------------------------------------------------

// A GPU's generation: an unsigned int, Kepler 2 to Hopper 9, Blackwell 10
// (12.5 on), Rubin 13 (13.3 on); other values (11 and 12 DLA, 15) are no GPU's
// NVLink, and UNKNOWN is none the driver knows.
typedef unsigned int nvmlDeviceArchitecture_t;
#define NVML_DEVICE_ARCH_HOPPER 9
#define NVML_DEVICE_ARCH_BLACKWELL 10
#define NVML_DEVICE_ARCH_RUBIN 13
#define NVML_DEVICE_ARCH_UNKNOWN 0xffffffff

// Each link's error counters of nvmlDeviceGetNvLinkErrorCounter, which hold
// to Hopper; Blackwell counts in fields instead (nvml_fields.def).
typedef NVML_ENUM(nvmlNvLinkErrorCounter_enum){
    NVML_NVLINK_ERROR_DL_REPLAY = 0,
    NVML_NVLINK_ERROR_DL_RECOVERY = 1,
    NVML_NVLINK_ERROR_DL_CRC_FLIT = 2,
    NVML_NVLINK_ERROR_DL_CRC_DATA = 3,
} nvmlNvLinkErrorCounter_t;

// A GPU's registration with its NVSwitch fabric. The first record (R525 on, of
// nvmlDeviceGetGpuFabricInfo) has no version; nvmlDeviceGetGpuFabricInfoV's
// (R550 on) carry one, sizeof | n << 24: v2 to R575, v3 since.
typedef struct {
    unsigned char clusterUuid[16];
    nvmlReturn_t status; // the registration's result, once the state is completed
    unsigned int cliqueId;
    unsigned char state;
} nvmlGpuFabricInfo_t;

typedef struct {
    unsigned int version;
    unsigned char clusterUuid[16];
    nvmlReturn_t status;
    unsigned int cliqueId;
    unsigned char state;
    unsigned int healthMask;
    unsigned char healthSummary; // v3 only
} nvmlGpuFabricInfoV_t;
#define nvmlGpuFabricInfo_v2 0x02000024U // 36 bytes: up to healthMask
#define nvmlGpuFabricInfo_v3 0x03000028U // 40 bytes: the whole record

#define NVML_GPU_FABRIC_STATE_NOT_SUPPORTED 0
#define NVML_GPU_FABRIC_STATE_NOT_STARTED 1
#define NVML_GPU_FABRIC_STATE_IN_PROGRESS 2
#define NVML_GPU_FABRIC_STATE_COMPLETED 3
#define NVML_GPU_FABRIC_HEALTH_SUMMARY_UNHEALTHY 2
// The health mask's two-bit fields (v2 on), each 0 not supported, 1 true, 2
// false: degraded bandwidth at bit 0, route recovery at 2, route unhealthy at
// 4, access timeout recovery at 6.
#define NVML_GPU_FABRIC_HEALTH_MASK_SHIFT_ROUTE_UNHEALTHY 4
#define NVML_GPU_FABRIC_HEALTH_MASK_ROUTE_UNHEALTHY_TRUE 1

// nvmlDeviceGetPlatformInfo's record (R570 on, Blackwell): where the GPU sits
// in a rack-scale system. v1 has the same size and offsets, and names the
// fields rackGuid, chassisPhysicalSlotNumber, computeSlotIndex, nodeIndex,
// peerType and moduleId.
typedef struct {
    unsigned int version;
    unsigned char ibGuid[16];
    unsigned char chassisSerialNumber[16]; // 13 bytes used on Blackwell, the rest 0
    unsigned char slotNumber;              // counts switch trays too
    unsigned char trayIndex;               // counts compute trays only
    unsigned char hostId;                  // within the tray
    unsigned char peerType;
    unsigned char moduleId; // within the host: not in PCI order on a GB300 tray
} nvmlPlatformInfo_v2_t;
typedef nvmlPlatformInfo_v2_t nvmlPlatformInfo_t;
#define nvmlPlatformInfo_v1 0x0100002CU
#define nvmlPlatformInfo_v2 0x0200002CU

// The GPU is idle: its clocks, and its PCIe link, may be lowered to save power.
#define nvmlClocksEventReasonGpuIdle 0x0000000000000001ULL

// Clocks event reasons that mean a slowdown by a fault, not a GPU working as
// configured (at its power cap, 0x4, say). nvml.h keeps the three hardware bits
// under their older Throttle names alone.
#define nvmlClocksThrottleReasonHwSlowdown 0x0000000000000008ULL
#define nvmlClocksEventReasonSwThermalSlowdown 0x0000000000000020ULL
#define nvmlClocksThrottleReasonHwThermalSlowdown 0x0000000000000040ULL
#define nvmlClocksThrottleReasonHwPowerBrakeSlowdown 0x0000000000000080ULL

// ---- the readings of --activity -----------------------------------------------

// nvmlSystemGetDriverVersion's guaranteed-large-enough buffer, for a text
// such as "580.95.05" whose first number is the driver's branch.
#define NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE 80

// nvmlDeviceGetSamples' kinds of sample: the driver's own utilisation samples,
// each an unsigned int percent.
typedef NVML_ENUM(nvmlSamplingType_enum){
    NVML_GPU_UTILIZATION_SAMPLES = 1,
    NVML_MEMORY_UTILIZATION_SAMPLES = 2,
} nvmlSamplingType_t;

typedef struct {
    unsigned long long timeStamp; // CPU time, in microseconds
    nvmlValue_t sampleValue;
} nvmlSample_t;

// GPU performance monitoring (Hopper on, R525 on): a sample is the library's
// own record, made by nvmlGpmSampleAlloc; metrics are computed between two.
typedef struct nvml_gpm_sample_record *nvmlGpmSample_t;

typedef NVML_ENUM(nvmlGpmMetricId_enum){
    NVML_GPM_METRIC_GRAPHICS_UTIL = 1, NVML_GPM_METRIC_SM_UTIL = 2,
    NVML_GPM_METRIC_SM_OCCUPANCY = 3,  NVML_GPM_METRIC_ANY_TENSOR_UTIL = 5,
    NVML_GPM_METRIC_DRAM_BW_UTIL = 10,
} nvmlGpmMetricId_t;

// One metric of nvmlGpmMetricsGet: the caller sets metricId; the library the
// rest, with a result of the metric's own. The three names are the
// library's texts, which nvml.h nests in a record of their own.
typedef struct {
    unsigned int metricId;
    nvmlReturn_t nvmlReturn;
    double value; // percent, for the metrics the agent asks
    char *shortName;
    char *longName;
    char *unit;
} nvmlGpmMetric_t;

// The metrics array grew from 98 entries (CUDA 12.1 to 12.8) to 210 (12.9 to
// 13.1) to 333 (13.2), the version staying 1: the library reads and writes
// only numMetrics of them, so any of these sizes is safe to pass.
#define NVML_GPM_METRIC_MAX 333
typedef struct {
    unsigned int version; // NVML_GPM_METRICS_GET_VERSION
    unsigned int numMetrics;
    nvmlGpmSample_t sample1; // the older
    nvmlGpmSample_t sample2; // the newer
    nvmlGpmMetric_t metrics[NVML_GPM_METRIC_MAX];
} nvmlGpmMetricsGet_t;
#define NVML_GPM_METRICS_GET_VERSION 1

typedef struct {
    unsigned int version; // NVML_GPM_SUPPORT_VERSION
    unsigned int isSupportedDevice;
} nvmlGpmSupport_t;
#define NVML_GPM_SUPPORT_VERSION 1

static_assert(sizeof(nvmlSamplingType_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlGpmMetricId_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlSample_t) == 16 && offsetof(nvmlSample_t, sampleValue) == 8,
              "a sample is its timestamp, then its value");
static_assert(sizeof(nvmlGpmMetric_t) == 40 && offsetof(nvmlGpmMetric_t, nvmlReturn) == 4 &&
                  offsetof(nvmlGpmMetric_t, value) == 8 &&
                  offsetof(nvmlGpmMetric_t, shortName) == 16 &&
                  offsetof(nvmlGpmMetric_t, longName) == 24 &&
                  offsetof(nvmlGpmMetric_t, unit) == 32,
              "GPM metric layout");
static_assert(sizeof(nvmlGpmMetricsGet_t) == 13344 &&
                  offsetof(nvmlGpmMetricsGet_t, numMetrics) == 4 &&
                  offsetof(nvmlGpmMetricsGet_t, sample1) == 8 &&
                  offsetof(nvmlGpmMetricsGet_t, sample2) == 16 &&
                  offsetof(nvmlGpmMetricsGet_t, metrics) == 24,
              "GPM metrics request layout, with 333 metrics");
static_assert(sizeof(nvmlGpmSupport_t) == 8 && offsetof(nvmlGpmSupport_t, isSupportedDevice) == 4,
              "GPM support record layout");

static_assert(sizeof(nvmlReturn_t) == sizeof(int), "nvmlReturn_t is int-sized");
static_assert(sizeof(nvmlValueType_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlPstates_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlValue_t) == 8, "nvmlValue_t is an 8-byte union");
static_assert(sizeof(nvmlFieldValue_t) == 40, "nvmlFieldValue_t is 40 bytes");
static_assert(offsetof(nvmlFieldValue_t, timestamp) == 8 &&
                  offsetof(nvmlFieldValue_t, latencyUsec) == 16 &&
                  offsetof(nvmlFieldValue_t, valueType) == 24 &&
                  offsetof(nvmlFieldValue_t, nvmlReturn) == 28 &&
                  offsetof(nvmlFieldValue_t, value) == 32,
              "field value layout");
static_assert(sizeof(nvmlEventData_t) == 32, "nvmlEventData_t is 32 bytes");
static_assert(offsetof(nvmlEventData_t, eventType) == 8 &&
                  offsetof(nvmlEventData_t, eventData) == 16 &&
                  offsetof(nvmlEventData_t, gpuInstanceId) == 24 &&
                  offsetof(nvmlEventData_t, computeInstanceId) == 28,
              "event data layout");
static_assert(sizeof(unsigned long) == 8, "LP64: unsigned long is 64-bit");
static_assert(sizeof(nvmlGpuFabricInfo_t) == 28 && offsetof(nvmlGpuFabricInfo_t, status) == 16 &&
                  offsetof(nvmlGpuFabricInfo_t, cliqueId) == 20 &&
                  offsetof(nvmlGpuFabricInfo_t, state) == 24,
              "fabric record v1 layout");
static_assert(sizeof(nvmlGpuFabricInfoV_t) == 40 &&
                  offsetof(nvmlGpuFabricInfoV_t, clusterUuid) == 4 &&
                  offsetof(nvmlGpuFabricInfoV_t, status) == 20 &&
                  offsetof(nvmlGpuFabricInfoV_t, cliqueId) == 24 &&
                  offsetof(nvmlGpuFabricInfoV_t, state) == 28 &&
                  offsetof(nvmlGpuFabricInfoV_t, healthMask) == 32 &&
                  offsetof(nvmlGpuFabricInfoV_t, healthSummary) == 36,
              "fabric record v3 layout, v2 its first 36 bytes");
static_assert((nvmlGpuFabricInfo_v3 & 0xFFFFFF) == sizeof(nvmlGpuFabricInfoV_t) &&
                  (nvmlGpuFabricInfo_v2 & 0xFFFFFF) ==
                      offsetof(nvmlGpuFabricInfoV_t, healthSummary),
              "record versions carry their sizes");
static_assert(sizeof(nvmlPlatformInfo_v2_t) == 44 && offsetof(nvmlPlatformInfo_v2_t, ibGuid) == 4 &&
                  offsetof(nvmlPlatformInfo_v2_t, chassisSerialNumber) == 20 &&
                  offsetof(nvmlPlatformInfo_v2_t, slotNumber) == 36 &&
                  offsetof(nvmlPlatformInfo_v2_t, trayIndex) == 37 &&
                  offsetof(nvmlPlatformInfo_v2_t, hostId) == 38 &&
                  offsetof(nvmlPlatformInfo_v2_t, peerType) == 39 &&
                  offsetof(nvmlPlatformInfo_v2_t, moduleId) == 40,
              "platform record layout, v1's and v2's");
static_assert((nvmlPlatformInfo_v1 & 0xFFFFFF) == sizeof(nvmlPlatformInfo_v2_t) &&
                  (nvmlPlatformInfo_v2 & 0xFFFFFF) == sizeof(nvmlPlatformInfo_v2_t),
              "both versions carry the one size");
static_assert(sizeof(nvmlDeviceAttributes_t) == 40 && NVML_ALIGNOF(nvmlDeviceAttributes_t) == 8,
              "nvmlDeviceAttributes_t is 40 bytes, aligned to 8");
static_assert(offsetof(nvmlDeviceAttributes_t, sharedCopyEngineCount) == 4 &&
                  offsetof(nvmlDeviceAttributes_t, sharedDecoderCount) == 8 &&
                  offsetof(nvmlDeviceAttributes_t, sharedEncoderCount) == 12 &&
                  offsetof(nvmlDeviceAttributes_t, sharedJpegCount) == 16 &&
                  offsetof(nvmlDeviceAttributes_t, sharedOfaCount) == 20 &&
                  offsetof(nvmlDeviceAttributes_t, gpuInstanceSliceCount) == 24 &&
                  offsetof(nvmlDeviceAttributes_t, computeInstanceSliceCount) == 28 &&
                  offsetof(nvmlDeviceAttributes_t, memorySizeMB) == 32,
              "attributes layout");
static_assert(sizeof(nvmlClockType_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlNvLinkErrorCounter_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlDeviceArchitecture_t) == 4, "the architecture is an unsigned int");
static_assert(sizeof(nvmlTemperatureSensors_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlEnableState_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlMemoryErrorType_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlEccCounterType_t) == sizeof(int), "enums are int-sized");
static_assert(sizeof(nvmlPciInfo_t) == 68, "nvmlPciInfo_t is 68 bytes");
static_assert(offsetof(nvmlPciInfo_t, busIdLegacy) == 0, "legacy bus id first");
static_assert(offsetof(nvmlPciInfo_t, domain) == 16, "then five unsigned ints");
static_assert(offsetof(nvmlPciInfo_t, pciSubSystemId) == 32, "then five unsigned ints");
static_assert(offsetof(nvmlPciInfo_t, busId) == 36, "bus id at 36");
static_assert(sizeof(nvmlTemperature_v1_t) == 12 &&
                  offsetof(nvmlTemperature_v1_t, sensorType) == 4 &&
                  offsetof(nvmlTemperature_v1_t, temperature) == 8,
              "version, sensor type, temperature");
static_assert(sizeof(nvmlMemory_t) == 24, "nvmlMemory_t is three 64-bit fields");
static_assert(offsetof(nvmlMemory_t, total) == 0 && offsetof(nvmlMemory_t, free) == 8 &&
                  offsetof(nvmlMemory_t, used) == 16,
              "memory fields in the order total, free, used");
static_assert(sizeof(nvmlUtilization_t) == 8 && offsetof(nvmlUtilization_t, memory) == 4,
              "utilization is gpu then memory");
static_assert(sizeof(unsigned long long) == 8, "ECC totals are 64-bit");
static_assert(sizeof(unsigned int) == 4, "counts and readings are 32-bit");

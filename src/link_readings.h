// link_readings: the --links group, how each GPU is joined to the node (PCIe)
// and to its NVLink domain (NVLink, the NVSwitch fabric), and the fabric query
// that the health rule shares.
#pragma once

#include <cstdio>

#include "gpu_answers.h"
#include "nvlink_errors.h"
#include "nvml_abi.h"

// A GPU's registration with its NVSwitch fabric, as one query found it.
struct fabric_info {
    unsigned int state; // 1 not started, 2 in progress, 3 completed, or a later value
    int status;         // the registration's result: meaningful at state 3 only
    unsigned char cluster[16];
    unsigned int clique;
    unsigned int version; // of the record read: 1 the first, 2 or 3 the V call's
    unsigned int mask;    // v2's and v3's health mask; 0 in the first record
    unsigned int summary; // v3's health summary; 0 where not given (v2, v1)
};

// One two-bit field of the health mask: 0 not supported, 1 true, 2 false.
inline unsigned int fabric_mask_field(unsigned int mask, unsigned int shift)
{
    return (mask >> shift) & 3U;
}

// Asks the fabric: nvmlDeviceGetGpuFabricInfoV with the v3 record, again with
// v2 where the library answers ARGUMENT_VERSION_MISMATCH, and where the V call
// is missing or removed, nvmlDeviceGetGpuFabricInfo's first record. Returns 0
// with *info filled when the query succeeds with a state other than "not
// supported"; 1 otherwise. Asked afresh at every report.
int read_fabric(nvmlDevice_t device, fabric_info *info);

// 1 when the fabric cannot use the GPU yet or calls it unhealthy: its
// registration not completed, completed with a failure, v3's summary
// unhealthy, or, in a v2 record, which has no summary, its route unhealthy;
// else 0. A limited capacity or a degraded bandwidth is a GPU that works.
int fabric_unusable(const fabric_info &info);

// The link lines of one GPU, after its use lines: pciegen, pciewidth,
// pciemaxgen, pciemaxwidth, pciereplays, pciedegraded (only while the GPU is
// busy); from links, as read_link_status read it before the health line:
// nvlinks, nvlinksactive (only when every link's state was told, and not on
// a MIG-enabled GPU), where that is written and the count is at least 1
// nvlinkreplays, nvlinkrecoveries, nvlinkcrcerrors, nvlinkrecoveryfailures,
// nvlinkeffectiveerrors and nvlinksymbolerrors (each where every link
// answered its terms), and c2clinks, c2cactive, c2ccrcerrors and c2creplays
// (where the GPU has a C2C link); then, from fabric (null where the query
// found none), fabricstate, fabricstatus, fabriccluster, fabricclique,
// fabrichealthmask (v2 and v3), fabrichealth; then the rack position:
// chassisserial, slot, tray, hostid, moduleid, peertype. Each failed query
// leaves out only its own lines.
void report_links(nvmlDevice_t device, gpu_answers &answers, FILE *out, const char *host,
                  unsigned int index, const fabric_info *fabric, const link_status &links);

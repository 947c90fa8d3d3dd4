// report_groups: the groups of readings beyond the standard report, each chosen
// by its own option on the command line. None chosen: the standard report alone,
// and the library asked for nothing more.
#pragma once

enum report_group : unsigned int {
    group_health = 1,    // --health: what needs a reset, a reboot or a return
    group_use = 2,       // --use: who uses the GPU, and how hard
    group_mig = 4,       // --mig: each MIG instance, as a unit to place work on
    group_links = 8,     // --links: how each GPU is joined to the node and its NVLink domain
    group_activity = 16, // --activity: what each GPU did since the previous report
};

/* plain_report: the plainest code that makes a report: the same library calls
 * as the agent, straight through dlsym'd pointers, and one printf of its format
 * string per line, with no accounting state. The baseline of the benchmarks. */
#ifndef PLAIN_REPORT_H
#define PLAIN_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Loads libnvidia-ml.so.1 and calls nvmlInit_v2: 0 on success, 1 on failure. */
int plain_load(void);

/* Writes the body of one report to standard output. */
void plain_report(const char *host);

/* The same with each GPU's MIG lines after its own, when mig is non-zero,
 * and its activity lines before them, when activity is. */
void plain_report_with(const char *host, int mig);
void plain_report_activity(const char *host, int mig);

/* The same with each GPU's links lines, as --links makes its calls and writes
 * them (the rack position aside, which constnvml does not answer). */
void plain_report_links(const char *host);

#ifdef __cplusplus
}
#endif

#endif

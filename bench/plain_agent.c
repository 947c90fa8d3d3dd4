/* plain_agent: the baseline for memory and start-up, a plain C program that
 * serves the same requests with the same reports (begin, body, end, flush),
 * without the agent's checks or hourly account; with --mig and --activity
 * (only), or --links (alone), those groups' lines too. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "plain_report.h"

int main(int argc, char **argv)
{
    int mig = 0, activity = 0, links = 0;
    for (int i = 1; i < argc; i++) {
        mig = mig || strcmp(argv[i], "--mig") == 0;
        activity = activity || strcmp(argv[i], "--activity") == 0;
        links = links || strcmp(argv[i], "--links") == 0;
    }
    char host[65]; /* HOST_NAME_MAX + 1 */
    if (gethostname(host, sizeof host) != 0)
        return 1;
    if (plain_load() != 0)
        fputs("init error\n", stderr);
    char request[256];
    while (fgets(request, sizeof request, stdin) != NULL) {
        if (strncmp(request, "quit", 4) == 0)
            return 0;
        fputs("begin\n", stdout);
        if (links)
            plain_report_links(host);
        else if (activity)
            plain_report_activity(host, mig);
        else
            plain_report_with(host, mig);
        fputs("end\n", stdout);
        fflush(stdout);
    }
    return 0;
}

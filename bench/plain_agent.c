/* plain_agent: the baseline for memory and start-up, a plain C program that
 * serves the same requests with the same reports (begin, body, end, flush),
 * without the agent's checks or hourly account. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "plain_report.h"

int main(void)
{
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
        plain_report(host);
        fputs("end\n", stdout);
        fflush(stdout);
    }
    return 0;
}

/* malloc_count: an LD_PRELOAD library that counts the heap allocations of the
 * process it is loaded into (malloc, calloc, realloc, posix_memalign) and writes
 * the count to the file named by MALLOC_COUNT_FILE when the process exits.
 *
 * Allocations made inside localtime and tzset are counted apart: with TZ
 * unset, glibc's time-zone set-up duplicates the zone's name at every
 * conversion (and frees the last copy), and the agent converts once a second
 * (in each thread that reads a GPU), so their number depends on how many
 * seconds a run spans, not on how many reports it makes.
 * The file gets "OUTSIDE INSIDE". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static atomic_long allocations;
static atomic_long in_localtime;
static _Thread_local int converting; /* inside localtime */

static void tally(void)
{
    if (converting)
        in_localtime++;
    else
        allocations++;
}

struct tm *localtime(const time_t *t)
{
    static struct tm *(*real)(const time_t *);
    if (real == NULL)
        real = (struct tm * (*)(const time_t *)) dlsym(RTLD_NEXT, "localtime");
    converting++;
    struct tm *result = real(t);
    converting--;
    return result;
}

void tzset(void)
{
    static void (*real)(void);
    if (real == NULL)
        real = (void (*)(void))dlsym(RTLD_NEXT, "tzset");
    converting++;
    real();
    converting--;
}

void *malloc(size_t size)
{
    tally();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    tally();
    return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size)
{
    tally();
    return __libc_realloc(old, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    tally();
    *out = __libc_memalign(alignment, size);
    return *out == NULL ? 12 /* ENOMEM */ : 0;
}

__attribute__((destructor)) static void write_count(void)
{
    long counted = allocations, inside = in_localtime; /* before fopen allocates */
    const char *path = getenv("MALLOC_COUNT_FILE");
    FILE *file = path ? fopen(path, "w") : NULL;
    if (file == NULL)
        return;
    fprintf(file, "%ld %ld\n", counted, inside);
    fclose(file);
}

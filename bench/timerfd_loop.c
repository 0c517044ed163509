/* The reference of the timing benchmark: a plain sleep loop at the
 * machine's limit. For each time in the input (microseconds from the start,
 * one a line) it sleeps on a timerfd armed at that absolute time and writes
 * how late it woke, in nanoseconds, one a line. */
#include <stdint.h>
#include <stdio.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* in = fopen(argv[1], "r");
  FILE* out = fopen(argv[2], "w");
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (in == NULL || out == NULL || timer < 0) return 1;
  const uint64_t start = now_ns();
  unsigned long long micros;
  while (fscanf(in, "%llu", &micros) == 1) {
    const uint64_t due = start + micros * 1000u;
    struct itimerspec at = {{0, 0}, {(time_t)(due / 1000000000u), (long)(due % 1000000000u)}};
    if (due > now_ns()) {
      uint64_t expirations;
      timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, NULL);
      if (read(timer, &expirations, sizeof expirations) < 0) return 1;
    }
    const uint64_t woke = now_ns();
    fprintf(out, "%lld\n", (long long)(woke - due));
  }
  return fclose(out) == 0 ? 0 : 1;
}

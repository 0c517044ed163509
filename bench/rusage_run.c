/* Runs a command and writes its exit status, wall time, CPU time and peak
 * resident memory (from wait4) to a file. The benchmarks start measured
 * programs through this small process because Linux carries a process's
 * peak RSS across exec: a child forked straight from a large Python process
 * would report the parent's size instead of its own.
 *
 * Usage: rusage_run OUTFILE COMMAND [ARG...]
 * OUTFILE gets "STATUS WALL_S USER_S SYS_S MAXRSS_KIB"; STATUS is the exit
 * status, or 128 + the signal that ended the command.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rusage_run OUTFILE COMMAND [ARG...]\n");
    return 2;
  }
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    perror("rusage_run: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror("rusage_run: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("rusage_run: wait4");
    return 2;
  }
  const double wall = now() - start;
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) {
    perror("rusage_run: output");
    return 2;
  }
  fprintf(out, "%d %.6f %.6f %.6f %ld\n",
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), wall,
          usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
          usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, usage.ru_maxrss);
  return fclose(out) == 0 ? 0 : 2;
}

/* Runs one client and measures it: wall time around fork and wait, and the
 * child's rusage from wait4. A small static process of its own, so that the
 * child's peak RSS starts from this launcher's few pages and not from the
 * driver's interpreter (Linux counts the memory of the process that execs).
 *
 * Usage: launch RESULT STDOUT STDERR PROGRAM [ARG...]
 * RESULT gets one line: wall_ns user_us system_us maxrss_kib exit_status,
 * the exit status being 128 + the signal for a client killed by a signal.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fputs("usage: launch RESULT STDOUT STDERR PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  int in = open("/dev/null", O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) {
    perror("launch: open");
    return 2;
  }

  long long start = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[4], argv + 4, environ);
    perror("launch: exec");
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
    perror("launch: fork/wait");
    return 2;
  }
  long long wall = now_ns() - start;

  FILE *result = fopen(argv[1], "w");
  if (!result) {
    perror("launch: result");
    return 2;
  }
  fprintf(result, "%lld %lld %lld %ld %d\n", wall,
          (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec,
          (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec, usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return fclose(result) == 0 ? 0 : 2;
}

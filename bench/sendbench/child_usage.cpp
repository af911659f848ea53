// Runs one command and reports what it cost: wall seconds, CPU seconds (user + system) and
// peak resident set in kB, as one line "wall cpu maxrss_kb" on the file descriptor given
// first. The command's own stdin, stdout and stderr are left as they are.
//
// Why not ru_maxrss from the benchmark script: Linux carries the parent's high-water mark
// into a child that it forks or vforks, so every child of a Python process would report at
// least Python's own resident size. Forked from this small program the floor is about 1 MB.
//
// Usage: bench_child_usage FD command [args...]; exits with the command's status.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_child_usage FD command [args...]\n");
        return 2;
    }
    const int reportFd = std::atoi(argv[1]);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        close(reportFd);
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 2;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    dprintf(reportFd, "%.6f %.6f %ld\n", wall, cpu, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// zur-bench-run <result file> <program> [arguments...]: runs the program as its child, waits for it and writes
// "<exit code> <peak resident KiB> <blocks written>" from the child's rusage into the result file. A launcher of its
// own, so that the figures are the program's and not those of a large parent that forked it: a child's peak resident
// size includes what its process held before exec.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: zur-bench-run <result file> <program> [arguments...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 2;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* result = std::fopen(argv[1], "w");
    if (result == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(result, "%d %ld %ld\n", code, usage.ru_maxrss, usage.ru_oublock);
    std::fclose(result);
    return code;
}

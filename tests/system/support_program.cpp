/*
 * Runs the built hvsim through a shell, reading standard output from a pipe and standard error
 * from a temporary file, so that the two never mix.
 */
#include "support_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pagepoke_test {

std::string scratch_path(const std::string &name) {
    return ::testing::TempDir() + name + "." + std::to_string(getpid());
}

ProgramRun run_hvsim(const std::string &args, const std::string &env) {
    std::string err_file = ::testing::TempDir() + "hvsim_stderr_XXXXXX";
    // mkstemp fills in the X's in place and creates the file; only the name is needed, as the
    // shell opens it again for the redirection.
    const int fd = mkstemp(err_file.data());
    if (fd >= 0)
        close(fd);
    const std::string cmd = (env.empty() ? "" : "env " + env + " ") + PAGEPOKE_BUILD_DIR "/hvsim " +
                            args + " 2>" + err_file;
    ProgramRun p;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return p;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        p.out.append(buf, n);
    const int raw = pclose(pipe);
    // -1 stands for an end by signal, and is also what ProgramRun holds when popen fails.
    p.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(err_file);
    p.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(err_file.c_str());
    return p;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace pagepoke_test

/*
 * Starts a child process with its standard output and error going to a log file in a scratch
 * folder, waits for it to end, then reads the log back and folds the wait status into one number.
 */
#include "tests/run_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bandfocus::testing {

int runProgram(const std::vector<std::string>& command, std::string& output) {
    char folder[] = "/tmp/run_program.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 127;
    }
    const std::string log = std::string(folder) + "/log";
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
            ::_exit(126);
        }
        ::alarm(60);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // The fork's own failure is tested first: waitpid given -1 would wait for any child of the
    // tests.
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        std::filesystem::remove_all(folder);
        return 127;
    }
    std::ostringstream words;
    words << std::ifstream(log).rdbuf();
    output = words.str();
    std::filesystem::remove_all(folder);
    // The alarm outlasts exec, so a program that leaves SIGALRM alone and runs too long gives 128
    // + 14 = 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace bandfocus::testing

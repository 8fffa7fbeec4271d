// Running the reference converters (heif-convert, djxl) from the tests.
#pragma once

#include <string>
#include <vector>

namespace bandfocus::testing {

// Runs `command` (a program found on the path, and its arguments) with its
// output and its messages into `output`, for at most a minute: its exit
// status, 127 when it cannot be run, 128 + N when signal N ends it.
int runProgram(const std::vector<std::string>& command, std::string& output);

}  // namespace bandfocus::testing

#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace torvane::publish {

// torvane-publish's command line: `args` without the program name. Reports go to `out`, an error to
// `err` as one French line. Returns the exit status: 0 done, 1 failed, 2 wrong usage.
int run_publish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text (French).
const char* publish_usage();

}  // namespace torvane::publish

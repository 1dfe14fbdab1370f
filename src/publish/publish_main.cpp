// torvane-publish: the network maintainers' tool that publishes the mod pack and signs documents.
#include <iostream>
#include <string>
#include <vector>

#include "publish/publish_cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return torvane::publish::run_publish(args, std::cout, std::cerr);
}

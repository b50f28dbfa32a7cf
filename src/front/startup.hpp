#pragma once
// Start-up: command line, configuration, environment overrides, banner, then serving.
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::front {

struct CommandLine {
    std::string config_path = "config.yaml";
    int64_t port = 0;  // 0: none given
};

// Each argument is a port when it is a whole number, else the configuration path; the
// last of each kind counts.
CommandLine ScanCommandLine(const std::vector<std::string>& args);

// Runs the service; returns the process exit status when start-up or serving fails.
int RunTavro(int argc, char** argv);

}  // namespace tavro::front

// Entry: load the configuration and report it. The server comes with the front.
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"

int main(int argc, char** argv) {
    std::string path = "config.yaml";
    for (int i = 1; i < argc; ++i) {
        if (!tavro::ParseWholeNumber(argv[i])) path = argv[i];
    }
    tavro::Result<void> loaded = tavro::configManager.LoadConfig(path);
    if (!loaded) {
        tavro::Log("✗ 启动失败: {}", loaded.error().message);
        return 1;
    }
    return 0;
}

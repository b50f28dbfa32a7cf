#pragma once
// The field readers of the configuration file, shared by the parts that read its sections.
// A mistake is raised with the node's position and ends the whole parse.
#include <cstdint>
#include <string>

namespace YAML {
class Node;
}

namespace tavro::config_yaml {

[[noreturn]] void Fail(const YAML::Node& node, const std::string& what);
bool IsNullNode(const YAML::Node& node);
// How a value that does not fit is shown: "!!map", "!!seq" or the scalar in backquotes.
std::string Describe(const YAML::Node& node);
int64_t ReadInt(const YAML::Node& node);
std::string ReadString(const YAML::Node& node);
bool ReadBool(const YAML::Node& node);

}  // namespace tavro::config_yaml

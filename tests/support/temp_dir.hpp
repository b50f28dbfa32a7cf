#pragma once
// A temporary directory removed with everything in it when the object goes away.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `name` inside the directory and returns the file's path.
    std::string Write(std::string_view name, std::string_view content) const;

  private:
    std::filesystem::path path_;
};

}  // namespace tavro::test

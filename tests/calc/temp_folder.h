/*
 * Creates a randomly named folder under the system temp directory and deletes it with all its
 * contents on destruction. Write stores files in binary mode, so line ends land on disk exactly as
 * given.
 */
#pragma once
// A fresh folder under the system temp directory, removed with everything in it.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zk::test {

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("zk-calc-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
        out << content;
    }

private:
    std::filesystem::path path_;
};

} // namespace zk::test

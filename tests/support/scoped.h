// What a test sets up for the client it starts, undone however the test ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace qk::testing {

inline void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void clearEnvironment(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// A variable set for the client a test starts, and cleared however the test
// ends, so that a failed assertion leaves the next test a clean environment.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) { setEnvironment(name, value); }
    ~ScopedVariable() { clearEnvironment(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

// A file a test makes, removed however the test ends.
class ScopedFile {
public:
    explicit ScopedFile(std::string path) : path_(std::move(path)) {}
    ~ScopedFile() { std::remove(path_.c_str()); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What a program the test runs will make at a path, removed with all it
// holds however the test ends; the test itself makes nothing there.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedAtEnd() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    std::filesystem::path path_;
};

// A folder a test makes, removed with all it holds however the test ends.
class ScopedFolder {
public:
    explicit ScopedFolder(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
    }
    ~ScopedFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qk::testing

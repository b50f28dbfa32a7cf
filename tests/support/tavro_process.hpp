#pragma once
// Runs the real tavro binary for end-to-end tests: a free port, a temporary working
// directory, chosen arguments and environment, and its standard error captured.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

struct TavroOptions {
    std::vector<std::string> args;
    // Extra environment, taking the place of a variable of the same name in the test's
    // own; API_PORT, CHANNEL_URL and CHANNEL_KEY of the test's own environment are never
    // passed on.
    std::vector<std::pair<std::string, std::string>> env;
    std::string working_dir;  // empty: the test's own
    std::string program;      // empty: the built binary
    // Nonzero: the process's open-file limit (RLIMIT_NOFILE), soft and hard alike, so that
    // it cannot raise it again.
    uint64_t open_file_limit = 0;
};

class TavroProcess {
  public:
    explicit TavroProcess(TavroOptions options);
    ~TavroProcess();
    TavroProcess(const TavroProcess&) = delete;
    TavroProcess& operator=(const TavroProcess&) = delete;

    // Waits until `text` shows up in standard error.
    bool WaitForLog(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the port accepts connections.
    bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The exit status, or -1 when the process is still running after `timeout`.
    int WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything written to standard error so far.
    std::string Stderr() const;
    // The process's open descriptors (the entries of /proc/<pid>/fd): number -> what it
    // refers to ("socket:[1234]", "pipe:[99]", "/dev/null", ...).
    std::map<int, std::string> Descriptors() const;
    pid_t pid() const { return pid_; }
    // The lines of standard error so far, without their date-and-time prefixes.
    std::vector<std::string> Lines() const;

  private:
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    int exit_status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string stderr_;
};

// Polls `condition` until it holds (true) or `within` has passed (false).
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts tavro on a free port with `config_yaml` written to a temporary file and waits
// until it serves.
class RunningTavro {
  public:
    // `port` 0: a free one.
    explicit RunningTavro(std::string_view config_yaml,
                          std::vector<std::pair<std::string, std::string>> env = {},
                          uint64_t open_file_limit = 0, int port = 0);
    ~RunningTavro();
    int port() const { return port_; }
    // The configuration file it was started with.
    std::string config_path() const { return dir_ + "/config.yaml"; }
    TavroProcess& process() { return *process_; }
    std::string Stderr() const { return process_->Stderr(); }
    std::vector<std::string> Lines() const { return process_->Lines(); }
    // Waits until a log line containing `text` appears.
    bool WaitForLog(std::string_view text) { return process_->WaitForLog(text); }

  private:
    // Whether the process said it is ready and its port answers, rather than failing.
    bool Started();

    std::string dir_;
    int port_ = 0;
    std::unique_ptr<TavroProcess> process_;
};

}  // namespace tavro::test

/*
 * Runs the program under test as a child process and lets tests watch its stderr, exit status,
 * open descriptors and listening port. TavroProcess prepares arguments and environment, forks, and
 * starts a reader thread that gathers stderr until the pipe ends; the log methods search or copy
 * that text under a mutex. RunningTavro builds on it: it writes a config file into a new
 * directory, starts the process, waits until the port accepts connections, and on destruction ends
 * the process before it removes the directory.
 */
#include "support/tavro_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tavro::test {

namespace {

// The socket is closed again at once, so the answer holds only for that moment; RunningTavro
// retries when the port is taken in between.
bool CanBind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Picked below the kernel's range for outgoing connections (32768 and up), so that no
// client socket, of this test or another, takes the port before it is used; at random, so
// that tests running side by side seldom pick the same one.
int FreePort() {
    // Each thread has its own generator, seeded once, so calls from several threads need no lock.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        if (CanBind(port)) return port;
    }
    throw std::runtime_error("no free port in 20000-32000");
}

TavroProcess::TavroProcess(TavroOptions options) {
    int pipe_fds[2];
    // With O_CLOEXEC neither pipe end leaks into a program started by another thread. The copy
    // that dup2 makes as descriptor 2 does not carry the flag, so the child's stderr survives
    // execve.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // These inherited variables are dropped, so the child sees them only when the test passes
        // them in `options.env`.
        if (entry.starts_with("API_PORT=") || entry.starts_with("CHANNEL_URL=") ||
            entry.starts_with("CHANNEL_KEY=")) {
            continue;
        }
        // getenv takes the first of repeated names, so an extra variable replaces ours.
        bool replaced = false;
        // The '=' must follow the name directly: an extra PATH drops "PATH=/bin" but keeps
        // "PATH_X=1".
        for (const auto& extra : options.env) {
            replaced = replaced || (entry.starts_with(extra.first) &&
                                    entry.substr(extra.first.size()).starts_with('='));
        }
        if (replaced) continue;
        env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
    std::string program = options.program.empty() ? TAVRO_BINARY_PATH : options.program;
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());

    // The pointers refer into the string vectors, which must not change from here on. Everything
    // is built before the fork because the child of a multithreaded process should not allocate:
    // another thread may have held the allocator's lock at that moment.
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const rlimit open_files{static_cast<rlim_t>(options.open_file_limit),
                            static_cast<rlim_t>(options.open_file_limit)};
    pid_ = ::fork();
    if (pid_ == 0) {
        // A limit of 0 keeps the inherited one. A failed setup step ends the child with status
        // 127, which WaitForExit reports like any other exit.
        if (options.open_file_limit > 0 && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(127);
        ::dup2(pipe_fds[1], 2);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        // The directory changes before execve, so a relative program path is resolved against
        // `working_dir`.
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) _exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end had to be closed first; while it is open the reader never sees end of
    // stream, and joining it would hang.
    stderr_fd_ = pipe_fds[0];
    reader_ = std::thread([this] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
            if (n <= 0) break;
            // Locked only after read has returned, so a quiet child does not block the methods
            // that look at the text.
            std::lock_guard lock(mutex_);
            stderr_.append(buf, static_cast<size_t>(n));
        }
    });
}

TavroProcess::~TavroProcess() {
    // A negative status means the child has not been reaped, so the pid is still its own; after
    // reaping, the number could belong to another process. The kill comes before the join because
    // the reader ends only when the write end of the pipe is closed.
    if (exit_status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

bool TavroProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            // Searches all output since the start, so text logged before the call counts too.
            if (stderr_.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool TavroProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // The probe is a real connection that the server may accept, closed again right away. Each
        // attempt uses a new socket.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int TavroProcess::WaitForExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (exit_status_ >= 0) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // After this join Stderr() holds all the child wrote, so a test can check the output
            // as soon as it has the status.
            if (reader_.joinable()) reader_.join();
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string TavroProcess::Stderr() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::map<int, std::string> TavroProcess::Descriptors() const {
    std::map<int, std::string> out;
    std::error_code ec;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid_) + "/fd";
    // An error ends the loop, so a process that is gone gives an empty map instead of an
    // exception.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A descriptor closed while the directory is read is simply not listed.
        std::error_code link_ec;
        std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_ec);
        if (link_ec) continue;
        out.emplace(std::stoi(it->path().filename().string()), target.string());
    }
    return out;
}

std::vector<std::string> TavroProcess::Lines() const {
    std::string all = Stderr();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // A last line without a newline is kept, and a final newline adds no empty line: "a\nb"
        // and "a\nb\n" both give two lines.
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        // "YYYY/MM/DD HH:MM:SS " prefix
        if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
            line[19] == ' ') {
            // 10 characters of date, a space, 8 of time and a space make 20. Lines without this
            // shape are kept whole.
            line.erase(0, 20);
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

namespace {
// Keeps the temporary directories of running instances until the instance goes away.
std::string MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-e2e-XXXXXX").string();
    // mkdtemp creates the directory and writes the chosen name over the X's in place, hence the
    // writable buffer.
    char* dir = ::mkdtemp(pattern.data());
    if (!dir) throw std::runtime_error("mkdtemp failed");
    return dir;
}
}  // namespace

RunningTavro::RunningTavro(std::string_view config_yaml,
                           std::vector<std::pair<std::string, std::string>> env,
                           uint64_t open_file_limit, int port) {
    dir_ = MakeTempDir();
    std::string path = dir_ + "/config.yaml";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(config_yaml.data(), 1, config_yaml.size(), f);
    std::fclose(f);
    // A port found free may be taken by another socket (another test's, or an outgoing
    // connection's) before Tavro binds it; a free one is then picked again.
    for (int attempt = 1;; ++attempt) {
        // A port of 0 asks for a free one, picked anew in each round.
        port_ = port != 0 ? port : FreePort();
        TavroOptions options;
        options.args = {std::to_string(port_), path};
        options.env = env;
        options.working_dir = dir_;
        options.open_file_limit = open_file_limit;
        process_ = std::make_unique<TavroProcess>(std::move(options));
        if (Started()) return;
        const bool taken = process_->Stderr().find("address already in use") != std::string::npos;
        // A port set by the caller is not retried, nor is a failure for another reason. Otherwise
        // the fifth failed attempt is the last.
        if (port != 0 || !taken || attempt == 5) {
            throw std::runtime_error("tavro did not start:\n" + process_->Stderr());
        }
    }
}

bool RunningTavro::Started() {
    if (!process_->WaitForLog("✅ 服务就绪")) return false;
    // The banner comes before the listener: a failed start says so right after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_->Stderr().find("启动失败") != std::string::npos) return false;
        if (process_->WaitForPort(port_, std::chrono::milliseconds(50))) {
            // The connection alone does not prove that this process is listening, since another
            // one may own the port, so the log is checked once more for a failed start.
            return process_->Stderr().find("启动失败") == std::string::npos;
        }
    }
    return false;
}

RunningTavro::~RunningTavro() {
    // The process must be gone first, as the directory is its working directory and it could still
    // write there. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace tavro::test

#pragma once
// The staged korvane_wsp as a child process, its standard output and error read on threads so a
// chatty proxy never blocks on a full pipe.
#if defined(_WIN32)
#include <windows.h>

#include "platform/executable_path.hpp"
#include "platform/tcp_bind.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace korvane::test {

#if defined(_WIN32)
inline constexpr const char* kExecutableSuffix = ".exe";
// The staged program, from this test's place in the build tree.
inline std::filesystem::path staged_wsp() {
  return (platform::executable_path().parent_path() / ".." / ".." / "dist" / "korvane_wsp.exe").lexically_normal();
}
#else
inline constexpr const char* kExecutableSuffix = "";
inline std::filesystem::path staged_wsp() { return std::filesystem::path(KORVANE_DIST_DIR) / "korvane_wsp"; }
#endif

#if defined(_WIN32)
// On Windows: the program in a process group of its own on our console (if we have one), its
// standard output and error on pipes (their line ends read as "\n", as the program writes them).
// It is ended by TerminateProcess unless a test asked it to stop by a console event, which
// reaches only processes that share our console.
class WspProcess {
 public:
  WspProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::filesystem::path binary = staged_wsp()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out[2], err[2];  // read end, write end
    for (HANDLE* pipe : {out, err})
      if (!::CreatePipe(&pipe[0], &pipe[1], &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
    for (HANDLE ours : {out[0], err[0]}) ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = quoted(binary.wstring());
    for (const auto& a : args) line += L" " + quoted(std::filesystem::path(a).wstring());
    std::map<std::wstring, std::wstring> merged;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
        std::wstring kv(e);
        const auto eq = kv.find(L'=', 1);
        if (eq != std::wstring::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      ::FreeEnvironmentStringsW(block);
    }
    for (auto& [k, v] : env) merged[std::filesystem::path(k).wstring()] = std::filesystem::path(v).wstring();
    std::wstring environment;
    for (auto& [k, v] : merged) environment += k + L"=" + v + L'\0';
    environment += L'\0';
    // Only the two write ends are inherited: a child holding our own output would keep a test
    // runner waiting for it after we ended.
    HANDLE inherited[] = {out[1], err[1]};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool listed = ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                                    nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    startup.StartupInfo.hStdOutput = out[1];
    startup.StartupInfo.hStdError = err[1];
    startup.lpAttributeList = list;
    PROCESS_INFORMATION child{};
    const BOOL started =
        listed && ::CreateProcessW(binary.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                       CREATE_SUSPENDED,
                                   environment.data(), nullptr, &startup.StartupInfo, &child);
    if (listed) ::DeleteProcThreadAttributeList(list);
    for (HANDLE theirs : {out[1], err[1]}) ::CloseHandle(theirs);
    if (!started) {
      for (HANDLE ours : {out[0], err[0]}) ::CloseHandle(ours);
      throw std::runtime_error("cannot start " + binary.string() + ": error " + std::to_string(::GetLastError()));
    }
    // In a job that ends with this process, so that a test killed for its time takes its
    // programs along.
    ::AssignProcessToJobObject(children_job(), child.hProcess);
    ::ResumeThread(child.hThread);
    ::CloseHandle(child.hThread);
    process_ = child.hProcess;
    pid_ = child.dwProcessId;
    out_reader_ = std::thread([this, h = out[0]] { drain(h, stdout_); });
    err_reader_ = std::thread([this, h = err[0]] { drain(h, stderr_); });
  }

  ~WspProcess() {
    if (!exited_) {
      ::TerminateProcess(process_, 1);
      wait_exit(std::chrono::seconds(5));
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    ::CloseHandle(process_);
  }

  unsigned long pid() const { return pid_; }

  // Sends the program's process group the console's stop event, as Ctrl-C does at the console:
  // Windows sends only Ctrl-Break to one process group, Wine 8 only Ctrl-C.
  bool console_stop() {
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) || ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid_);
  }

  // The exit status, once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (exited_) return status_;
    {
      // The child's end closes both of its pipes.
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [&] { return pipes_closed_ == 2; })) return std::nullopt;
    }
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process_, &code)) status_ = static_cast<int>(code);
    exited_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
#else
class WspProcess {
 public:
  WspProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::filesystem::path binary = staged_wsp()) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s{binary.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, stderr_); });
  }

  ~WspProcess() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // The exit status, once the process has ended within `timeout`.
  pid_t pid() const { return pid_; }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (exited_) return status_;
    {
      // The child's end closes both of its pipes.
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [&] { return pipes_closed_ == 2; })) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    exited_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
#endif

  // Waits for standard error to hold `text` at least `count` times in all.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10), int count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return occurrences(stderr_, text) >= count; });
  }
  int log_count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return occurrences(stderr_, text);
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  std::string out() {
    std::lock_guard lock(mutex_);
    return stdout_;
  }

 private:
  static int occurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
  }
#if defined(_WIN32)
  static HANDLE children_job() {
    static const HANDLE job = [] {
      const HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (h) ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
      return h;
    }();
    return job;
  }
  static std::wstring quoted(const std::wstring& word) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : word) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
  }
  void drain(HANDLE from, std::string& into) {
    char buf[65536];
    bool carriage = false;  // a "\r" that ended the last read
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(from, buf, sizeof buf, &n, nullptr) || n == 0) break;
      std::lock_guard lock(mutex_);
      for (DWORD i = 0; i < n; ++i) {
        if (carriage && buf[i] != '\n') into.push_back('\r');
        carriage = buf[i] == '\r';
        if (!carriage) into.push_back(buf[i]);
      }
      cv_.notify_all();
    }
    ::CloseHandle(from);
    std::lock_guard lock(mutex_);
    if (carriage) into.push_back('\r');
    ++pipes_closed_;
    cv_.notify_all();
  }

  HANDLE process_ = nullptr;
  unsigned long pid_ = 0;
#else
  void drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++pipes_closed_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
#endif
  bool exited_ = false;
  int status_ = -1;
  int pipes_closed_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string stdout_, stderr_;
  std::thread out_reader_, err_reader_;
};

#if defined(_WIN32)
inline bool port_free(int port) { return !platform::try_tcp_bind("127.0.0.1", port); }
inline unsigned process_id() { return static_cast<unsigned>(::GetCurrentProcessId()); }
#else
inline bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
inline unsigned process_id() { return static_cast<unsigned>(::getpid()); }
#endif

// A run of `count` free ports below the ephemeral range, different for tests running in parallel.
inline int free_port_block(int count) {
  static std::mt19937 rng(process_id() ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(12000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = pick(rng);
    bool all = true;
    for (int p = base; p < base + count && all; ++p) all = port_free(p);
    if (all) return base;
  }
  throw std::runtime_error("no free block of ports");
}

}  // namespace korvane::test

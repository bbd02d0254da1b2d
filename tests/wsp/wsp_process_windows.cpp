// The Windows half of WspProcess: the child's start, its pipes, its end and its console event.
#include <windows.h>

#include <cwchar>
#include <type_traits>

#include "tests/wsp/wsp_process.hpp"

namespace korvane::test {

// The class declares its handles as void*; the build fails here should HANDLE ever be another
// type.
static_assert(std::is_same_v<HANDLE, void*>);

namespace {

// One job for all children, made on first use. Its handle is never closed by hand: Windows closes
// it when this process ends, however that happens, and the limit below then ends the children.
HANDLE children_job() {
  static const HANDLE job = [] {
    const HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (h) ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return h;
  }();
  return job;
}

// Quotes a word so that the child's C runtime splits the command line back into the same
// arguments. Backslashes are special only before a quote, so they are counted until the next
// character is known.
std::wstring quoted(const std::wstring& word) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: one backslash and a quote turn into three
    // backslashes and a quote. Before other characters they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled, or the last would escape the closing quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

WspProcess::WspProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                       std::filesystem::path binary) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out[2], err[2];  // read end, write end
  for (HANDLE* pipe : {out, err})
    if (!::CreatePipe(&pipe[0], &pipe[1], &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
  // The write ends must stay inheritable to be allowed in the handle list below; the read ends are
  // for this process alone.
  for (HANDLE ours : {out[0], err[0]}) ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quoted(binary.wstring());
  for (const auto& a : args) line += L" " + quoted(std::filesystem::path(a).wstring());
  std::map<std::wstring, std::wstring> merged;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      std::wstring kv(e);
      // The search starts at 1 because Windows keeps entries whose names begin with "=", such as
      // "=C:".
      const auto eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (auto& [k, v] : env) merged[std::filesystem::path(k).wstring()] = std::filesystem::path(v).wstring();
  std::wstring environment;
  for (auto& [k, v] : merged) environment += k + L"=" + v + L'\0';
  // Each entry ends in a NUL, and one more ends the block.
  environment += L'\0';
  // Only the two write ends are inherited: a child holding our own output would keep a test
  // runner waiting for it after we ended.
  HANDLE inherited[] = {out[1], err[1]};
  // This first call is expected to fail; it only reports the size needed. The list, its buffer and
  // `inherited` must all live until the process is created.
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
  // The child starts suspended so that it is in the job before it runs any code. Its own process
  // group carries its process id, which console_stop() relies on.
  const BOOL started =
      listed && ::CreateProcessW(binary.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                     CREATE_SUSPENDED,
                                 environment.data(), nullptr, &startup.StartupInfo, &child);
  if (listed) ::DeleteProcThreadAttributeList(list);
  // While we held a write end, the readers would never see the pipe end, and wait_exit() would
  // time out.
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

// The readers are joined before the members go, since drain() uses the mutex and the strings.
WspProcess::~WspProcess() {
  if (!exited_) {
    ::TerminateProcess(process_, 1);
    wait_exit(std::chrono::seconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  ::CloseHandle(process_);
}

bool WspProcess::console_stop() {
  return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) || ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid_);
}

// Empty on a timeout, after which it may be called again. Once the end is seen, the stored status
// is returned.
std::optional<int> WspProcess::wait_exit(std::chrono::milliseconds timeout) {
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

// Turns "\r\n" into "\n" even when split between reads: "a\r" then "\nb" gives "a\nb". A "\r" is
// held back until the next byte shows whether to keep it.
void WspProcess::drain(void* from, std::string& into) {
  char buf[65536];
  bool carriage = false;  // a "\r" that ended the last read
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(from, buf, sizeof buf, &n, nullptr) || n == 0) break;
    // Locked only after the read, so err() and the waits can run while ReadFile blocks.
    std::lock_guard lock(mutex_);
    for (DWORD i = 0; i < n; ++i) {
      if (carriage && buf[i] != '\n') into.push_back('\r');
      carriage = buf[i] == '\r';
      if (!carriage) into.push_back(buf[i]);
    }
    cv_.notify_all();
  }
  ::CloseHandle(from);
  // A held "\r" is added before the pipe counts as closed, so whoever sees both closed finds the
  // output complete.
  std::lock_guard lock(mutex_);
  if (carriage) into.push_back('\r');
  ++pipes_closed_;
  cv_.notify_all();
}

unsigned process_id() { return static_cast<unsigned>(::GetCurrentProcessId()); }

}  // namespace korvane::test

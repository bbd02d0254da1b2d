#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::platform {
namespace fs = std::filesystem;
namespace {

std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One word as the C runtime's argument splitter reads it back: quoted when it holds a space, a
// tab or a quote (or is empty); backslashes are doubled only where a quote follows them.
void append_quoted(std::wstring& line, const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The job that ends every child started with end_with_parent: only this process holds its handle,
// and the system closes it when we end, however we end, which ends the job's processes.
HANDLE parent_job() {
  static const HANDLE job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (!h) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(h);
      return HANDLE{};
    }
    return h;
  }();
  return job;
}

// Inheritable copies of our standard handles, closed again once the child holds its own.
class StandardHandles {
 public:
  StandardHandles() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      const HANDLE ours = ::GetStdHandle(which);
      HANDLE copy = nullptr;
      if (ours && ours != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        copies_.push_back(copy);
      else
        copy = nullptr;
      slots_.push_back(copy);
    }
  }
  ~StandardHandles() {
    for (HANDLE h : copies_) ::CloseHandle(h);
  }
  StandardHandles(const StandardHandles&) = delete;
  StandardHandles& operator=(const StandardHandles&) = delete;

  HANDLE input() const { return slots_[0]; }
  HANDLE output() const { return slots_[1]; }
  HANDLE error() const { return slots_[2]; }
  std::vector<HANDLE>& inherited() { return copies_; }

 private:
  std::vector<HANDLE> slots_;
  std::vector<HANDLE> copies_;
};

// The attribute list that limits inheritance to the given handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw last_error("InitializeProcThreadAttributeList");
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      throw last_error("UpdateProcThreadAttribute");
    }
  }
  ~HandleList() { ::DeleteProcThreadAttributeList(list_); }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Spawned spawn(const std::vector<std::string>& command, const SpawnOptions& options) {
  if (command.empty()) throw std::invalid_argument("empty command");
  std::wstring line;
  for (const auto& word : command) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide(word));
  }
  // Without a search the first word is the file itself, never looked up on PATH or beside us.
  const std::wstring application = options.search_path ? std::wstring() : wide(command.front());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  StandardHandles standard;
  std::optional<HandleList> handle_list;
  BOOL inherit = FALSE;
  if (options.detached) {
    // No console and no handle of ours; the program outlives us and is nobody's job.
    flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  } else {
    if (options.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
    if (options.end_with_parent) flags |= CREATE_SUSPENDED;
    if (!standard.inherited().empty()) {
      handle_list.emplace(standard.inherited());
      startup.lpAttributeList = handle_list->get();
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = standard.input();
      startup.StartupInfo.hStdOutput = standard.output();
      startup.StartupInfo.hStdError = standard.error();
      flags |= EXTENDED_STARTUPINFO_PRESENT;
      inherit = TRUE;
    }
  }
  PROCESS_INFORMATION info{};
  auto create = [&](DWORD with) {
    return ::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                            inherit, with, nullptr, nullptr, &startup.StartupInfo, &info);
  };
  // A job that does not allow breaking away refuses the flag; the detached program then stays in it.
  if (!create(flags) && !(options.detached && create(flags & ~CREATE_BREAKAWAY_FROM_JOB)))
    throw last_error(command.front());
  if (options.end_with_parent && !options.detached) {
    const HANDLE job = parent_job();
    if (!job || !::AssignProcessToJobObject(job, info.hProcess)) {
      const auto error = last_error("AssignProcessToJobObject");
      ::TerminateProcess(info.hProcess, 1);
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
      throw error;
    }
    ::ResumeThread(info.hThread);
  }
  ::CloseHandle(info.hThread);
  if (options.detached) {
    ::CloseHandle(info.hProcess);
    return Spawned{};
  }
  return Spawned{info.dwProcessId, info.hProcess};
}

bool kernel_ends_children_with_parent() { return true; }

void end_with_parent(std::function<void()>) {}

bool wait_for_end(void* process, std::chrono::milliseconds limit) {
  if (!process) return true;
  // INFINITE itself stands for no limit: the longest finite wait stands for other long limits.
  const DWORD ms = limit == kNoLimit ? INFINITE : static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  return ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
}

std::optional<int> wait_for_exit(void* process, std::chrono::milliseconds limit) {
  if (!wait_for_end(process, limit)) return std::nullopt;
  DWORD code = 0;
  if (!process || !::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

bool ask_to_end(void* process) {
  // Console events travel by process group; a child that leads its own receives Ctrl-Break alone.
  // Wine 8 refuses Ctrl-Break for a group and sends it Ctrl-C instead, which Windows accepts for a
  // group but delivers to none, so the second call reaches the child only where the first fails.
  const DWORD pid = process ? ::GetProcessId(process) : 0;
  return pid != 0 && (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) || ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid));
}

void terminate(void* process) { ::TerminateProcess(process, 1); }

void close_process(void* process) {
  if (process) ::CloseHandle(process);
}

void release(Spawned& child) {
  close_process(child.process);
  child.process = nullptr;
}

// Windows tells who holds a file only through the Restart Manager, which the port report does
// not use; a COM port busy elsewhere is reported without its holder.
std::vector<std::string> processes_holding(const fs::path&) { return {}; }

bool can_find_file_holders() { return false; }

}  // namespace korvane::platform

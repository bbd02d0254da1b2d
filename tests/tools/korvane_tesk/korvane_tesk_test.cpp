// Black-box tests of the staged korvane_tesk: the awkward frames, registry entries and RTLS and UTIL
// messages that can be expressed as a decode or an encode, compared line by line.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#undef interface  // the COM headers' keyword; pcapng's writer has a member of that name

#include "platform/executable_path.hpp"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tesk/pcapng.hpp"
#include "tests/support/temp_dir.hpp"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

#if defined(_WIN32)
// The staged tool, from this test's place in the build tree.
const std::string kTool =
    (korvane::platform::executable_path().parent_path() / ".." / ".." / ".." / "dist" / "korvane_tesk.exe").lexically_normal().string();
#else
const std::string kTool = KORVANE_DIST_DIR "/korvane_tesk";
#endif

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

#if defined(_WIN32)

// One word of a command line, quoted as the C runtime splits it again.
std::wstring quoted(const std::string& word) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

void read_all(HANDLE from, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  ::CloseHandle(from);
}

// Runs the tool with the arguments, feeding `input` on standard input.
ToolRun run(std::vector<std::string> args, const std::string& input = {}) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in[2], out[2], err[2];  // read end, write end
  for (HANDLE* pipe : {in, out, err})
    if (!::CreatePipe(&pipe[0], &pipe[1], &inheritable, 0)) throw std::runtime_error("CreatePipe");
  // Only the child's ends are inherited.
  for (HANDLE ours : {in[1], out[0], err[0]}) ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quoted(kTool);
  for (const auto& a : args) line += L" " + quoted(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in[0];
  startup.hStdOutput = out[1];
  startup.hStdError = err[1];
  PROCESS_INFORMATION child{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup, &child);
  for (HANDLE theirs : {in[0], out[1], err[1]}) ::CloseHandle(theirs);
  if (!started) throw std::runtime_error("CreateProcessW " + kTool + ": error " + std::to_string(::GetLastError()));
  ToolRun r;
  std::thread writer([&] {
    size_t at = 0;
    DWORD n = 0;
    while (at < input.size() && ::WriteFile(in[1], input.data() + at, static_cast<DWORD>(input.size() - at), &n, nullptr))
      at += n;
    ::CloseHandle(in[1]);
  });
  std::thread err_reader([&] { read_all(err[0], r.err); });
  read_all(out[0], r.out);
  writer.join();
  err_reader.join();
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  r.status = static_cast<int>(code);
  return r;
}

#else

void read_all(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(buf, size_t(n));
  }
  close(fd);
}

// Runs the tool with the arguments, feeding `input` on standard input.
ToolRun run(std::vector<std::string> args, const std::string& input = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> argv;
  args.insert(args.begin(), kTool);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  ToolRun r;
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(in[1], input.data() + at, input.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += size_t(n);
    }
    close(in[1]);
  });
  std::thread err_reader([&] { read_all(err[0], r.err); });
  read_all(out[0], r.out);
  writer.join();
  err_reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

#endif

std::string bytes_of(const std::string& hex) {
  std::string out;
  int pending = -1;
  for (char c : hex) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    if (pending < 0) pending = d;
    else {
      out.push_back(static_cast<char>(pending * 16 + d));
      pending = -1;
    }
  }
  return out;
}

const std::string kIdentifyCaps =
    R"({"CM": false, "AOA_TX": false, "AOA_RX": false, "RESERVED1": false, "RTLS_CAP_CL_AOA": false, "RESERVED2": false, "RTLS_RESPONDER": false, "RTLS_COORDINATOR": false, "RTLS_PASSIVE": false, "RTLS_CONNECTION_MONITOR": false, "RTLS_CAP_CENTRAL": false, "RTLS_CAP_PERIPHERAL": false, "RTLS_CAP_HANDOVER": true, "RTLS_CAP_CONNECTION": true, "RTLS_CAP_PAIRING": false, "RTLS_CAP_L2CAPCOC": false, "RTLS_CAP_CS": false, "RTLS_CAP_GATT": false, "RTLS_CAP_CA_SERVER": false, "RTLS_CAP_RREQ": false})";
const std::string kNoCaps =
    R"({"CM": false, "AOA_TX": false, "AOA_RX": false, "RESERVED1": false, "RTLS_CAP_CL_AOA": false, "RESERVED2": false, "RTLS_RESPONDER": false, "RTLS_COORDINATOR": false, "RTLS_PASSIVE": false, "RTLS_CONNECTION_MONITOR": false, "RTLS_CAP_CENTRAL": false, "RTLS_CAP_PERIPHERAL": false, "RTLS_CAP_HANDOVER": false, "RTLS_CAP_CONNECTION": false, "RTLS_CAP_PAIRING": false, "RTLS_CAP_L2CAPCOC": false, "RTLS_CAP_CS": false, "RTLS_CAP_GATT": false, "RTLS_CAP_CA_SERVER": false, "RTLS_CAP_RREQ": false})";

std::string msg(const char* type, const char* subsystem, const char* command, const std::string& payload) {
  return std::string(R"({"originator": "Nwp", "type": ")") + type + R"(", "subsystem": )" + subsystem +
         R"(, "command": )" + command + R"(, "payload": )" + payload + "}";
}
std::string nwp(const std::string& payload) { return msg("AsyncReq", "\"RTLS\"", "\"NWP\"", payload); }
std::string rtls_async(const char* command, const std::string& payload) {
  return msg("AsyncReq", "\"RTLS\"", (std::string("\"") + command + "\"").c_str(), payload);
}
std::string rtls_sync_rsp(const char* command, const std::string& payload) {
  return msg("SyncRsp", "\"RTLS\"", (std::string("\"") + command + "\"").c_str(), payload);
}

// Frames built from a payload with a correct checksum.
std::string frame(int cmd0, int cmd1, const std::string& payload_hex) {
  std::string payload = bytes_of(payload_hex);
  std::string out;
  out.push_back(char(0xFE));
  out.push_back(char(payload.size() & 0xFF));
  out.push_back(char(payload.size() >> 8));
  out.push_back(char(cmd0));
  out.push_back(char(cmd1));
  out += payload;
  unsigned char x = 0;
  for (size_t i = 1; i < out.size(); ++i) x ^= static_cast<unsigned char>(out[i]);
  out.push_back(char(x));
  std::string hex;
  static const char* d = "0123456789ABCDEF";
  for (unsigned char c : out) {
    if (!hex.empty()) hex += ' ';
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  return hex;
}

struct DecodeCase {
  const char* name;
  std::string input_hex;
  std::vector<std::string> lines;
  size_t warnings;  // lines on standard error starting with "warning:"
  size_t errors;    // lines on standard error starting with "error:"
};

class ToolDecode : public ::testing::TestWithParam<DecodeCase> {};

size_t count_prefix(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines_of(text))
    if (l.starts_with(prefix)) ++n;
  return n;
}

TEST_P(ToolDecode, FromStandardInput) {
  const auto& c = GetParam();
  ToolRun r = run({"decode"}, bytes_of(c.input_hex));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), c.lines) << r.err;
  EXPECT_EQ(count_prefix(r.err, "warning: Expected start"), c.warnings) << r.err;
  EXPECT_EQ(count_prefix(r.err, "error:"), c.errors) << r.err;
}

TEST_P(ToolDecode, FromHexArgument) {
  const auto& c = GetParam();
  if (c.input_hex.empty()) GTEST_SKIP() << "no bytes to give";
  ToolRun r = run({"decode", "--hex", c.input_hex});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), c.lines) << r.err;
}

const std::string kNwpFrame = "FE 03 00 59 90 01 02 AA 63";
const std::string kUtilFrame = "FE 01 00 47 11 81 D6";
const std::string kNwpLine = nwp(R"({"event_type": 513, "data": "AA"})");
const std::string kUtilLine =
    msg("AsyncReq", "\"UTIL\"", "\"UTIL_LORIM_HW_ASSERT\"", R"({"subcause": "OUT_OF_MEMORY"})");
const std::string kIdentifyLine = rtls_sync_rsp(
    "RTLS_CMD_IDENTIFY", R"({"capabilities": )" + kIdentifyCaps +
                             R"(, "revNum": 1, "devId": "DeviceFamily_ID_KB2", "identifier": "66:55:44:33:22:11"})");
const std::string kAoa =
    R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 2, "samples": [{"i": 10, "q": -10}, {"i": 20, "q": -20}]})";

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ToolDecode,
    ::testing::Values(
        // Frames.
        DecodeCase{"Empty", "", {}, 0, 0},
        DecodeCase{"RtlsAsyncFrame", kNwpFrame, {kNwpLine}, 0, 0},
        DecodeCase{"UtilAsyncFrame", kUtilFrame, {kUtilLine}, 0, 0},
        DecodeCase{"NoiseThenFrame", "81 12 C7 " + kNwpFrame, {kNwpLine}, 3, 0},
        DecodeCase{"TwoFrames", kNwpFrame + " " + kUtilFrame, {kNwpLine, kUtilLine}, 0, 0},
        DecodeCase{"SplitFrameFirstPart", "FE 03 00 59 90 01", {}, 0, 0},
        DecodeCase{"LoneFE", "FE", {}, 0, 0},
        DecodeCase{"FEAndThreeBytes", "FE 03 00 59", {}, 0, 0},
        DecodeCase{"Length4097", "FE 01 10 59 90 " + kUtilFrame, {kUtilLine}, 4, 0},
        DecodeCase{"TypeZero", "FE 00 00 19 00 19 " + kUtilFrame, {kUtilLine}, 5, 0},
        DecodeCase{"TypeFour", "FE 00 00 99 00 99 " + kUtilFrame, {kUtilLine}, 5, 0},
        DecodeCase{"OtherSubsystem", "FE 00 00 35 00 35 " + kUtilFrame, {kUtilLine}, 5, 0},
        DecodeCase{"BadChecksumWithFrameInside", "FE 07 00 59 90 " + kUtilFrame + " 00", {kUtilLine}, 5, 1},
        DecodeCase{"BadChecksum", "FE 03 00 59 90 01 02 AA 64 " + kNwpFrame, {kNwpLine}, 8, 1},
        // Registry.
        DecodeCase{"IdentifyStopsAfter5Bytes", frame(0x79, 0, "00 30 00 00 01"), {rtls_sync_rsp("RTLS_CMD_IDENTIFY", "{}")},
                   0, 1},
        DecodeCase{"SyncRspNwpFallback", frame(0x79, 0x90, "01 02 AA"),
                   {rtls_sync_rsp("NWP", R"({"raw_payload": "01:02:AA"})")}, 0, 0},
        DecodeCase{"PayloadLongerThanLayout", frame(0x59, 0x83, "01 00 C4 25 77 88"),
                   {rtls_async("RTLS_EVT_CONN_INFO", R"({"connHandle": 1, "rssi": -60, "channel": 37})")}, 0, 0},
        // RTLS core.
        DecodeCase{"IdentifyResponse", "FE 0D 00 79 00 00 30 00 00 01 00 05 11 22 33 44 55 66 37", {kIdentifyLine}, 0, 0},
        DecodeCase{"DevId99", frame(0x79, 0, "00 30 00 00 01 00 63 11 22 33 44 55 66"),
                   {rtls_sync_rsp("RTLS_CMD_IDENTIFY", R"({"capabilities": )" + kIdentifyCaps +
                                                           R"(, "revNum": 1, "devId": 99, "identifier": "66:55:44:33:22:11"})")},
                   0, 0},
        DecodeCase{"Status7", frame(0x79, 4, "07"), {rtls_sync_rsp("RTLS_CMD_SCAN", R"({"status": 7})")}, 0, 0},
        DecodeCase{"AssertCause10", frame(0x59, 0x80, "0A"), {rtls_async("RTLS_EVT_ASSERT", R"({"cause": 10})")}, 0, 0},
        DecodeCase{"CapabilitiesAboveBit19", frame(0x79, 0, "00 00 F0 FF 01 00 05 11 22 33 44 55 66"),
                   {rtls_sync_rsp("RTLS_CMD_IDENTIFY", R"({"capabilities": )" + kNoCaps +
                                                           R"(, "revNum": 1, "devId": "DeviceFamily_ID_KB2", "identifier": "66:55:44:33:22:11"})")},
                   0, 0},
        DecodeCase{"Debug", frame(0x59, 0x82, "01 00 00 00 68 69 00"),
                   {rtls_async("RTLS_EVT_DEBUG", R"({"debug_value": 1, "debug_string": "hi"})")}, 0, 0},
        DecodeCase{"DebugWithoutZero", frame(0x59, 0x82, "01 00 00 00 68 69"), {rtls_async("RTLS_EVT_DEBUG", "{}")}, 0, 1},
        DecodeCase{"ScanReportEmptyData", frame(0x59, 0x04, "00 00 11 22 33 44 55 66 C4 00 00 00 00"),
                   {rtls_async("RTLS_CMD_SCAN",
                               R"({"eventType": 0, "addrType": 0, "addr": "66:55:44:33:22:11", "rssi": -60, "advSID": 0, "periodicAdvInt": 0, "dataLen": 0, "data": ""})")},
                   0, 0},
        // Angle-of-arrival and periodic advertising.
        DecodeCase{"AoaResultRaw", frame(0x59, 0x24, "01 00 C4 02 25 00 00 02 00 0A 00 F6 FF 14 00 EC FF"),
                   {rtls_async("RTLS_CMD_AOA_RESULT_RAW", kAoa)}, 0, 0},
        DecodeCase{"AoaResultRawOneMoreByte", frame(0x59, 0x24, "01 00 C4 02 25 00 00 02 00 0A 00 F6 FF 14 00 EC FF 01"),
                   {rtls_async("RTLS_CMD_AOA_RESULT_RAW", kAoa)}, 0, 0},
        DecodeCase{"AoaResultRawSamplesLength5", frame(0x59, 0x24, "01 00 C4 02 25 00 00 05 00 0A 00 F6 FF 14 00 EC FF"),
                   {rtls_async("RTLS_CMD_AOA_RESULT_RAW",
                               R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 5, "samples": [{"i": 10, "q": -10}, {"i": 20, "q": -20}]})")},
                   0, 0},
        DecodeCase{"AoaResultRawNoSamples", frame(0x59, 0x24, "01 00 C4 02 25 00 00 02 00"),
                   {rtls_async("RTLS_CMD_AOA_RESULT_RAW",
                               R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 2, "samples": []})")},
                   0, 0},
        DecodeCase{"SyncEstStatus62", frame(0x59, 0x84, "0E 3E 01 00 02 00 11 22 33 44 55 66 01 40 00 05"),
                   {rtls_async("RTLS_EVT_SYNC_EST",
                               R"({"opcode": 14, "status": "RTLS_SYNC_FAILED_TO_BE_EST", "syncHandle": 1, "advSid": 2, "advAddrType": 0, "advAddress": "66:55:44:33:22:11", "advPhy": 1, "periodicAdvInt": 64, "advClockAccuracy": 5})")},
                   0, 0},
        DecodeCase{"SyncEstStatus68", frame(0x59, 0x84, "0E 44 01 00 02 00 11 22 33 44 55 66 01 40 00 05"),
                   {rtls_async("RTLS_EVT_SYNC_EST",
                               R"({"opcode": 14, "status": "RTLS_SYNC_CANCELED_BY_HOST", "syncHandle": 1, "advSid": 2, "advAddrType": 0, "advAddress": "66:55:44:33:22:11", "advPhy": 1, "periodicAdvInt": 64, "advClockAccuracy": 5})")},
                   0, 0},
        DecodeCase{"PeriodicAdvReport", frame(0x59, 0x86, "0F 01 00 F6 C4 00 00 03 AA BB CC"),
                   {rtls_async("RTLS_EVT_PERIODIC_ADV_RPT",
                               R"({"opcode": 15, "syncHandle": 1, "txPower": -10, "rssi": -60, "cteType": 0, "dataStatus": 0, "dataLen": 3, "data": "AA:BB:CC"})")},
                   0, 0},
        DecodeCase{"PeriodicAdvReportShort", frame(0x59, 0x86, "0F 01 00 F6 C4 00 00 03 AA BB"),
                   {rtls_async("RTLS_EVT_PERIODIC_ADV_RPT", "{}")}, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolDecode, SplitFrameAcrossReadsComesOut) {
  // Large noise-free stream: many frames, fed in one go; the tool reads in chunks.
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    input += bytes_of(kNwpFrame);
    want.push_back(kNwpLine);
  }
  ToolRun r = run({"decode"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out), want);
}

TEST(ToolDecode, ErrorLineTexts) {
  ToolRun r = run({"decode"}, bytes_of(frame(0x79, 0, "00 30 00 00 01")));
  EXPECT_NE(r.err.find("error: Unexpected payload received for message IdentifyRsp: "), std::string::npos) << r.err;
  ToolRun r2 = run({"decode"}, bytes_of(frame(0x59, 0x86, "0F 01 00 F6 C4 00 00 03 AA BB")));
  EXPECT_NE(r2.err.find("error: Unexpected payload received for message PeriodicAdvReportRsp: "), std::string::npos)
      << r2.err;
}

TEST(ToolDecode, HexSeparatorsAreOptional) {
  for (const char* text : {"FE:03:00:59:90:01:02:AA:63", "FE0300599001 02AA63", "fe-03-00-59-90-01-02-aa-63"}) {
    ToolRun r = run({"decode", "--hex", text});
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{kNwpLine}) << text;
  }
  ToolRun bad = run({"decode", "--hex", "FE:0"});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(bad.out.empty());
}

// --- encode -----------------------------------------------------------------------------------

const char* kTypes = "[<TESKTypes.SyncReq: 1>, <TESKTypes.AsyncReq: 2>, <TESKTypes.SyncRsp: 3>]";

std::string req(const char* type, const char* subsystem, const char* command, const char* payload) {
  return std::string(R"({"type": ")") + type + R"(", "subsystem": ")" + subsystem + R"(", "command": ")" + command +
         R"(", "payload": )" + payload + "}";
}
std::string ok(int priority, const char* frame) {
  return std::string(R"({"priority": )") + std::to_string(priority) + R"(, "frame": ")" + frame + "\"}";
}

struct EncodeCase {
  const char* name;
  std::string request;
  std::string line;  // exact output line; empty: an error object is expected
  const char* error_text = nullptr;  // when given, the error's exact message
};

class ToolEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ToolEncode, OneLinePerRequest) {
  const auto& c = GetParam();
  ToolRun r = run({"encode"}, c.request + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  if (!c.line.empty()) {
    EXPECT_EQ(lines[0], c.line);
  } else {
    EXPECT_TRUE(lines[0].starts_with(R"({"error": {"module": ")")) << lines[0];
    if (c.error_text) {
      EXPECT_EQ(lines[0], std::string(R"({"error": {"module": "tesk.teskparser", "message": ")") + c.error_text + "\"}}");
    }
  }
}

const std::string kFooError = std::string("Could not find request type Foo in available types {") + kTypes + "}";

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ToolEncode,
    ::testing::Values(
        // Frames: built frames.
        EncodeCase{"Identify", req("SyncReq", "RTLS", "RTLS_CMD_IDENTIFY", "{}"), ok(1, "FE:00:00:39:00:39")},
        EncodeCase{"Scan", req("SyncReq", "RTLS", "RTLS_CMD_SCAN", "{}"), ok(1, "FE:00:00:39:04:3D")},
        EncodeCase{"Heap", req("SyncReq", "RTLS", "RTLS_CMD_HEAP_SIZE", "{}"), ok(1, "FE:00:00:39:36:0F")},
        EncodeCase{"RtlsAsyncNwp", req("AsyncReq", "RTLS", "NWP", R"({"event_type": 513, "data": "AA"})"),
                   ok(2, "FE:03:00:59:90:01:02:AA:63")},
        EncodeCase{"UtilAsync", req("AsyncReq", "UTIL", "UTIL_LORIM_HW_ASSERT", R"({"subcause": 129})"),
                   ok(2, "FE:01:00:47:11:81:D6")},
        // Registry.
        EncodeCase{"Connect",
                   req("SyncReq", "RTLS", "RTLS_CMD_CONNECT",
                       R"({"addrType": 0, "peerAddr": "66:55:44:33:22:11", "connInterval": 40})"),
                   ok(1, "FE:09:00:39:03:00:11:22:33:44:55:66:28:00:6C")},
        EncodeCase{"TypeFoo", req("Foo", "RTLS", "RTLS_CMD_IDENTIFY", "{}"), "", kFooError.c_str()},
        EncodeCase{"MuraHasNoDefinitions", req("SyncReq", "MURA", "X", "{}"), ""},
        EncodeCase{"SetConnInfoIgnoresPeerAddr",
                   req("SyncReq", "RTLS", "RTLS_CMD_CONN_PARAMS",
                       R"({"connHandle": 1, "accessAddress": 305419896, "connRole": 1, "connInterval": 40, "hopValue": 5, "mSCA": 50, "currChan": 9, "chanMap": [255, 255, 255, 255, 31], "crcInit": 5592405, "peerAddr": "66:55:44:33:22:11"})"),
                   ok(1, "FE:16:00:39:02:01:00:78:56:34:12:01:28:00:05:32:00:09:FF:FF:FF:FF:1F:55:55:55:00:79")},
        EncodeCase{"SyncNwpCountMismatch",
                   req("SyncReq", "RTLS", "NWP", R"({"appSpecifier": 3, "cmd": 5, "len": 3, "data": [16, 32]})"), ""},
        EncodeCase{"SyncNwp", req("SyncReq", "RTLS", "NWP", R"({"appSpecifier": 3, "cmd": 5, "len": 2, "data": [16, 32]})"),
                   ok(1, "FE:06:00:39:90:03:05:02:00:10:20:9B")},
        EncodeCase{"AsyncIdentifyHasNoDefinition", req("AsyncReq", "RTLS", "RTLS_CMD_IDENTIFY", "{}"), ""},
        EncodeCase{"UnknownCommand", req("SyncReq", "UTIL", "FOO", "{}"), "",
                   "Could not find command FOO from available {['UTIL_LORIM_HW_ASSERT']}"},
        // Angle-of-arrival and periodic advertising.
        EncodeCase{"AoaSetParams",
                   req("SyncReq", "RTLS", "RTLS_CMD_AOA_SET_PARAMS",
                       R"({"aoaRole": "AOA_COORDINATOR", "aoaResultMode": 0, "connHandle": 0, "slotDurations": 1, "sampleRate": 2, "sampleSize": 3, "sampleCtrl": 4, "samplingEnable": 5, "numAnt": 3, "antArray": [0, 1, 2]})"),
                   ok(1, "FE:0D:00:39:13:01:00:00:00:01:02:03:04:05:03:00:01:02:27")},
        EncodeCase{"AoaSetParamsTwoAntennas",
                   req("SyncReq", "RTLS", "RTLS_CMD_AOA_SET_PARAMS",
                       R"({"aoaRole": "AOA_COORDINATOR", "aoaResultMode": 0, "connHandle": 0, "slotDurations": 1, "sampleRate": 2, "sampleSize": 3, "sampleCtrl": 4, "samplingEnable": 5, "numAnt": 3, "antArray": [0, 1]})"),
                   ""},
        EncodeCase{"CreateSync",
                   req("SyncReq", "RTLS", "RTLS_CMD_CREATE_SYNC",
                       R"({"advSID": 2, "options": 0, "advAddrType": 1, "advAddress": "66:55:44:33:22:11", "skip": 0, "syncTimeout": 100, "syncCteType": 0})"),
                   ok(1, "FE:0E:00:39:09:02:00:01:11:22:33:44:55:66:00:00:64:00:00:2E")},
        // Input that is not a request.
        EncodeCase{"NotJson", "hello", ""},
        EncodeCase{"NotAnObject", "[1, 2, 3]", ""},
        EncodeCase{"LacksPayload", R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY"})", ""},
        EncodeCase{"PayloadNotObject", req("SyncReq", "RTLS", "RTLS_CMD_IDENTIFY", "[]"), ""},
        EncodeCase{"ValueOutOfRange", req("SyncReq", "RTLS", "RTLS_CMD_TERMINATE_LINK", R"({"connHandle": 70000})"), ""},
        EncodeCase{"DeeplyNested", std::string(100000, '[') + std::string(100000, ']'), ""},
        EncodeCase{"DeeplyNestedType",
                   R"({"type": )" + std::string(100000, '[') + std::string(100000, ']') +
                       R"(, "subsystem": "RTLS", "command": "X", "payload": {}})",
                   ""},
        EncodeCase{"DeeplyNestedPayload",
                   R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": )" +
                       std::string(100000, '[') + std::string(100000, ']') + "}",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolEncode, ManyLinesOneAnswerEach) {
  std::string input = req("SyncReq", "RTLS", "RTLS_CMD_IDENTIFY", "{}") + "\n" + "garbage\n\n" +
                      req("SyncReq", "RTLS", "RTLS_CMD_SCAN", "{}") + "\r\n";
  ToolRun r = run({"encode"}, input);
  EXPECT_EQ(r.status, 0);
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], ok(1, "FE:00:00:39:00:39"));
  EXPECT_TRUE(lines[1].starts_with(R"({"error": )"));
  EXPECT_EQ(lines[2], ok(1, "FE:00:00:39:04:3D"));
}

TEST(ToolUsage, HelpAndBadArguments) {
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("decode"), std::string::npos);
  EXPECT_NE(help.out.find("encode"), std::string::npos);
  EXPECT_NE(run({}).status, 0);
  EXPECT_NE(run({"frobnicate"}).status, 0);
  EXPECT_NE(run({"decode", "--bogus"}).status, 0);
}

}  // namespace

// ---- pcapng captures -------------------------------------------------------------------------

// A capture of one board: the identify exchange, noise and a CM report event, written as korvane
// writes its captures.
std::string capture_file() {
  tesk::Bytes file;
  tesk::pcapng::Writer w(file);
  w.section_header("korvane test");
  w.interface({"/dev/ttyACM0", "TESK board on /dev/ttyACM0"});
  auto packet = [&](uint64_t t, tesk::pcapng::PacketKind kind, tesk::pcapng::Direction d, const std::string& hex) {
    const std::string b = bytes_of(hex);
    w.packet(0, t, tesk::pcapng::flags_of(kind, d), std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  };
  using tesk::pcapng::Direction;
  using tesk::pcapng::PacketKind;
  packet(1797602531000001, PacketKind::frame, Direction::outbound, "FE 00 00 39 00 39");
  packet(1797602531000250, PacketKind::noise, Direction::inbound, "AA BB");
  packet(1797602531000300, PacketKind::frame, Direction::inbound, frame(0x79, 0x00, "00 30 00 00 01 00 05 11 22 33 44 55 66"));
  packet(1797602531001000, PacketKind::frame, Direction::outbound, frame(0x59, 0x90, "06 02 07 00 00 00 01 02 03 04 05"));
  packet(1797602531002000, PacketKind::frame, Direction::inbound, frame(0x59, 0x90, "12 00 00 00 05 C4 10 01 00 01 00 00"));
  return std::string(file.begin(), file.end());
}

TEST(ToolCapture, EveryPacketWithItsTimeDirectionAndDecodedFrame) {
  const std::vector<std::string> expected = {
      R"({"packet": 1, "time": "2026-12-18T14:02:11.000001Z", "time_us": 1797602531000001, "interface": "/dev/ttyACM0", "direction": "sent", "status": "frame", "bytes": "FE:00:00:39:00:39", "message": {"originator": "Ap", "type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": {}}})",
      R"({"packet": 2, "time": "2026-12-18T14:02:11.000250Z", "time_us": 1797602531000250, "interface": "/dev/ttyACM0", "direction": "received", "status": "noise", "bytes": "AA:BB"})",
      R"({"packet": 3, "time": "2026-12-18T14:02:11.000300Z", "time_us": 1797602531000300, "interface": "/dev/ttyACM0", "direction": "received", "status": "frame", "bytes": "FE:0D:00:79:00:00:30:00:00:01:00:05:11:22:33:44:55:66:37", "message": {"originator": "Nwp", "type": "SyncRsp", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": {"capabilities": )" +
          kIdentifyCaps + R"(, "revNum": 1, "devId": "DeviceFamily_ID_KB2", "identifier": "66:55:44:33:22:11"}}})",
      R"({"packet": 4, "time": "2026-12-18T14:02:11.001000Z", "time_us": 1797602531001000, "interface": "/dev/ttyACM0", "direction": "sent", "status": "frame", "bytes": "FE:0B:00:59:90:06:02:07:00:00:00:01:02:03:04:05:C0", "message": {"originator": "Ap", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 6, "cmd": 2, "len": 7, "data": [0, 0, 1, 2, 3, 4, 5]}}, "nwp": {"feature": "cm", "command": "CM_CMD_STOP_MONITORING", "record": {"conn_handle": 0}}})",
      R"({"packet": 5, "time": "2026-12-18T14:02:11.002000Z", "time_us": 1797602531002000, "interface": "/dev/ttyACM0", "direction": "received", "status": "frame", "bytes": "FE:0C:00:59:90:12:00:00:00:05:C4:10:01:00:01:00:00:06", "message": )" +
          nwp(R"({"event_type": 18, "data": "00:00:05:C4:10:01:00:01:00:00"})") + R"(, "nwp": {"feature": "cm", "event": "NWP_CM_REPORT", "record": )",
  };
  const std::string file = capture_file();
  const korvane::test::TempDir dir("korvane-tesk-capture");
  const std::string path = (dir.path / "capture.pcapng").string();
  { std::ofstream(path, std::ios::binary) << file; }
  for (const auto& r : {run({"decode", path}), run({"decode"}, file)}) {
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), expected.size()) << r.out;
    for (size_t i = 0; i + 1 < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    EXPECT_TRUE(lines.back().starts_with(expected.back())) << lines.back();
  }
  // A damaged capture is refused with where and what, not decoded as noise.
  const size_t header = uint8_t(file[4]) | uint8_t(file[5]) << 8;  // the section header's length
  const ToolRun bad = run({"decode"}, file.substr(0, header) + std::string("\x01\x00\x00\x00\x0D\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("korvane_tesk: block 2 at byte " + std::to_string(header) + ": block length 13"), std::string::npos) << bad.err;
}

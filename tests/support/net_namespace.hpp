#pragma once
// A second machine on this one for tests of what the lab network sees: a network namespace
// joined to ours by a veth pair, each end with its own address. The test creates it and its
// destructor removes it; creating one needs root (CAP_NET_ADMIN) and iproute2's `ip`.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace korvane::test {

class NetNamespace {
 public:
  // Nothing, with the reason in `why`, where this machine cannot make one.
  static std::optional<NetNamespace> create(std::string* why) {
    const std::string ip = ip_command();
    if (ip.empty()) return fail(why, "iproute2's ip is not installed");
    if (::geteuid() != 0) return fail(why, "creating a network namespace needs root");
    static std::atomic<int> counter{0};
    const int index = static_cast<int>((::getpid() * 4 + counter++) % 16384);
    NetNamespace ns(index, ip);
    // A namespace left by a killed run of the same name would make `add` fail.
    ns.sh(ip + " netns del " + ns.name_);
    const std::string in_ns = ip + " -n " + ns.name_ + " ";
    const bool made = ns.sh(ip + " netns add " + ns.name_) &&
                      ns.sh(ip + " link add " + ns.ours_ + " type veth peer name " + ns.theirs_ + " netns " + ns.name_) &&
                      ns.sh(ip + " addr add " + ns.host_ + "/30 dev " + ns.ours_) &&
                      ns.sh(ip + " link set " + ns.ours_ + " up") &&
                      ns.sh(in_ns + "addr add " + ns.peer_ + "/30 dev " + ns.theirs_) &&
                      ns.sh(in_ns + "link set " + ns.theirs_ + " up") && ns.sh(in_ns + "link set lo up");
    if (!made) return fail(why, "ip could not create the namespace and its veth pair");
    ns.owned_ = true;
    return ns;
  }

  NetNamespace(NetNamespace&& other) noexcept
      : name_(std::move(other.name_)), ours_(std::move(other.ours_)), theirs_(std::move(other.theirs_)),
        host_(std::move(other.host_)), peer_(std::move(other.peer_)), ip_(std::move(other.ip_)), owned_(other.owned_) {
    other.owned_ = false;
  }
  NetNamespace& operator=(NetNamespace&&) = delete;
  ~NetNamespace() {
    if (!owned_) return;
    // Deleting the namespace deletes its veth end, and our end goes with it.
    sh(ip_ + " netns del " + name_);
    sh(ip_ + " link del " + ours_);
  }

  const std::string& name() const { return name_; }
  // This machine's address on the link: what the other machine connects to.
  const std::string& host_address() const { return host_; }
  // The other machine's own address.
  const std::string& peer_address() const { return peer_; }
  // "ip netns exec NAME", to run a program on the other machine.
  std::string exec_prefix() const { return ip_ + " netns exec " + name_; }

  // Runs `fn` on a thread that has joined the namespace (sockets it opens are the other
  // machine's) and returns its result; an exception it throws is thrown here.
  template <class F>
  auto run_inside(F fn) const -> decltype(fn()) {
    std::optional<decltype(fn())> result;
    std::exception_ptr error;
    std::thread inside([&] {
      try {
        int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot join namespace " + name_);
        ::close(fd);
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    inside.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

 private:
  NetNamespace(int index, std::string ip) : ip_(std::move(ip)) {
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(index % 100);
    name_ = "kvlan" + tag;
    ours_ = "kvh" + tag;
    theirs_ = "kvp" + tag;
    // One /30 of the benchmarking range 198.18.0.0/15 per namespace, so runs side by side differ.
    const int offset = index * 4;
    const std::string net = "198." + std::to_string(18 + offset / 65536) + "." + std::to_string((offset / 256) % 256) + ".";
    host_ = net + std::to_string(offset % 256 + 1);
    peer_ = net + std::to_string(offset % 256 + 2);
  }

  static std::optional<NetNamespace> fail(std::string* why, const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  }

  static std::string ip_command() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(candidate, X_OK) == 0) return candidate;
    return {};
  }

  bool sh(const std::string& command) const { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string name_, ours_, theirs_, host_, peer_, ip_;
  bool owned_ = false;
};

}  // namespace korvane::test

// The mDNS responder: libmdnsd's record engine driven by a thread of ours over a multicast socket of ours.
#include "app/api/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The engine's C headers name a field and a parameter "class".
#define class dns_class
extern "C" {
#include <libmdnsd/mdnsd.h>
#include <libmdnsd/sdtxt.h>
}
#undef class

#include "core/log.h"

namespace nv::api {
namespace {

// Announces one service on the local network over mDNS. advertise starts a responder, which opens
// its socket and engine and detaches a thread, then publishes the records and puts the responder
// in the global slot; stop_advertising empties the slot and tells the thread to finish. Callers
// and thread share the engine under the responder's mutex, and an eventfd cuts the thread's poll
// short.
constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr const char* kServicesName = "_services._dns-sd._udp.local.";
constexpr int kFrameMs = 1000;
constexpr int kMaxWaitMs = 1000;  // the thread looks at its requests at least this often

// The IPv4 addresses of the interfaces that can carry multicast, loopback excluded.
std::vector<std::pair<in_addr, unsigned>> multicast_addresses() {
  std::vector<std::pair<in_addr, unsigned>> out;
  ifaddrs* list = nullptr;
  // A failure looks like having no interfaces; open_socket then reports that none could join the
  // group.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
    out.emplace_back(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ::if_nametoindex(a->ifa_name));
  }
  ::freeifaddrs(list);
  return out;
}

// Owns one descriptor and closes it on destruction; a negative value means none. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One responder: the record engine, its socket and its thread. The thread owns the engine from its
// start to its end; callers reach it only under the mutex and wake the thread through an eventfd.
class Responder {
 public:
  static Result<std::shared_ptr<Responder>> start() {
    auto r = std::shared_ptr<Responder>(new Responder());
    // Returning early is fine for the destructor: daemon_ is still null and no thread exists yet.
    if (auto opened = r->open_socket(); !opened) return tl::unexpected(opened.error());
    r->daemon_ = mdnsd_new(QCLASS_IN, kFrameMs);
    if (r->daemon_ == nullptr) return fail("the mDNS engine could not be created");
    auto addresses = multicast_addresses();
    if (!addresses.empty()) mdnsd_set_address(r->daemon_, addresses.front().first);
    // The thread holds the responder until it has shut the engine down.
    std::thread([r] { r->run(); }).detach();
    return r;
  }

  // Runs once the last reference is gone, the thread's included, so the engine is not freed while
  // run still steps it.
  ~Responder() {
    if (daemon_ != nullptr) mdnsd_free(daemon_);
  }

  Status publish(const AdvertisedService& s, const std::string& full_name) {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the responder is stopping");
    mdns_daemon_t* d = daemon_;
    // The records form the chain a browsing client follows: the services name points to the type,
    // the type to the instance, the instance's SRV record to host and port, and the host's A
    // records to addresses.
    mdns_record_t* r = mdnsd_shared(d, kServicesName, QTYPE_PTR, kMdnsRecordTtl);
    mdnsd_set_host(d, r, s.type.c_str());
    r = mdnsd_shared(d, s.type.c_str(), QTYPE_PTR, kMdnsRecordTtl);
    mdnsd_set_host(d, r, full_name.c_str());
    r = mdnsd_unique(d, full_name.c_str(), QTYPE_SRV, kMdnsRecordTtl, on_conflict, nullptr);
    mdnsd_set_srv(d, r, 0, 0, s.port, const_cast<char*>(s.host.c_str()));
    r = mdnsd_unique(d, full_name.c_str(), QTYPE_TXT, kMdnsRecordTtl, on_conflict, nullptr);
    xht_t* txt = xht_new(11);
    xht_set(txt, "fp", const_cast<char*>(s.fingerprint.c_str()));
    xht_set(txt, "v", const_cast<char*>("1"));
    xht_set(txt, "name", const_cast<char*>(s.instance.c_str()));
    int len = 0;
    // The packed bytes are separate from the table, so the table can go first; the buffer itself
    // is freed below once the record has been set.
    unsigned char* packet = sd2txt(txt, &len);
    xht_free(txt);
    if (packet == nullptr) return fail("the TXT record could not be built");
    mdnsd_set_raw(d, r, reinterpret_cast<char*>(packet), static_cast<unsigned short>(len));
    std::free(packet);
    // One A record per usable address: a machine with two such interfaces publishes two under the
    // same host name.
    for (const auto& [address, index] : multicast_addresses()) {
      (void)index;
      r = mdnsd_unique(d, s.host.c_str(), QTYPE_A, kMdnsAddressTtl, on_conflict, nullptr);
      mdnsd_set_ip(d, r, address);
    }
    // The thread may be asleep in poll for up to a second; waking it makes it step the engine and
    // send the new records promptly.
    wake();
    return {};
  }

  // Says goodbye for every record and ends the thread; nothing waits for it.
  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }

 private:
  Responder() = default;

  // Only logs; no other name is chosen here.
  static void on_conflict(char* host, int type, void*) {
    log::warn(kDiscoveryTarget, "mdns: name conflict for {} (type {})", host, type);
  }

  Status open_socket() {
    socket_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    wake_ = std::make_unique<Fd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    const int fd = socket_->get();
    if (fd < 0 || wake_->get() < 0) return failf("mdns socket: {}", std::strerror(errno));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Other responders on this machine (a system one) keep their share of the port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      return failf("mdns bind port {}: {}", kMdnsPort, std::strerror(errno));
    }
    unsigned char ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Membership is per interface, so each is joined separately. One failure is tolerated, and
    // only zero successes make the start fail.
    int joined = 0;
    for (const auto& [address, index] : multicast_addresses()) {
      ip_mreqn group{};
      ::inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
      group.imr_address = address;
      group.imr_ifindex = static_cast<int>(index);
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0) ++joined;
    }
    if (joined == 0) return fail("no network interface could join the mDNS group");
    return {};
  }

  // The eventfd adds up writes until they are read, so several wakes before the next poll merge
  // into one.
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_->get(), &one, sizeof one);
  }

  void run() {
    bool readable = false;
    while (true) {
      timeval tv{};
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          // The shutdown call marks the records as ending and the step after it sends the
          // goodbyes, so the order matters. Returning then drops the thread's reference.
          mdnsd_shutdown(daemon_);
          mdnsd_step(daemon_, socket_->get(), false, true, &tv);
          return;
        }
        // Uses the last poll's answer, so the first pass only sends. The lock ends with this
        // block; holding it through poll would block publish and shut_down.
        mdnsd_step(daemon_, socket_->get(), readable, true, &tv);
      }
      // The engine's wait in milliseconds, capped: 0 s and 250000 µs give 250, while 2 s and
      // 500000 µs give 2500, cut to 1000.
      const long wait_ms = std::clamp<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000, 0, kMaxWaitMs);
      pollfd fds[2] = {{socket_->get(), POLLIN, 0}, {wake_->get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(wait_ms));
      readable = n > 0 && (fds[0].revents & POLLIN) != 0;
      // Reading resets the counter; otherwise the descriptor would stay readable and each poll
      // would return at once.
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t count;
        (void)!::read(wake_->get(), &count, sizeof count);
      }
    }
  }

  // Guards stopping_ and, once the thread runs, every use of the engine.
  std::mutex mutex_;
  mdns_daemon_t* daemon_ = nullptr;
  std::unique_ptr<Fd> socket_;
  std::unique_ptr<Fd> wake_;
  bool stopping_ = false;
};

// The process's one registration.
std::mutex g_slot_mutex;
// Null while nothing is advertised; read and replaced only under g_slot_mutex.
std::shared_ptr<Responder> g_responder;

}  // namespace

// For example "0123456789abcdef" gives "norvane-0123456789ab.local."; a shorter fingerprint is
// used whole.
std::string mdns_host_name(std::string_view fingerprint) {
  return fmt::format("norvane-{}.local.", fingerprint.substr(0, 12));
}

Status advertise(const AdvertisedService& service) {
  stop_advertising();
  auto responder = Responder::start();
  if (!responder) return tl::unexpected(responder.error());
  const std::string full_name = service.instance + "." + service.type;
  // The responder reaches the slot only after publishing. On failure it must be shut down here,
  // since its detached thread would otherwise keep it alive with nobody able to stop it.
  if (auto published = (*responder)->publish(service, full_name); !published) {
    (*responder)->shut_down();
    return published;
  }
  // Normally null after the stop above. If two calls overlap, both may find the slot empty at
  // first; the later one then receives the earlier responder here and ends it, leaving one
  // registration.
  std::shared_ptr<Responder> previous;
  {
    std::lock_guard lock(g_slot_mutex);
    previous = std::exchange(g_responder, *responder);
  }
  if (previous) previous->shut_down();
  return {};
}

// Taking the responder out under the lock means two concurrent calls cannot both get it. With an
// empty slot nothing happens.
void stop_advertising() {
  std::shared_ptr<Responder> taken;
  {
    std::lock_guard lock(g_slot_mutex);
    taken = std::exchange(g_responder, nullptr);
  }
  if (taken) taken->shut_down();
}

}  // namespace nv::api

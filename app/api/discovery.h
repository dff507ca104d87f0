// mDNS advertising of the LAN listener: an embedded responder with its own multicast socket and
// thread, holding at most one registration for the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv::api {

inline constexpr const char* kDiscoveryTarget = "norvane_app_lib::api::discovery";
inline constexpr unsigned kMdnsAddressTtl = 120;   // seconds, the host's address records
inline constexpr unsigned kMdnsRecordTtl = 4500;   // seconds, every other record

struct AdvertisedService {
  std::string instance;     // the short host name; the full name is "{instance}.{type}"
  std::string type;         // "_norvane._tcp.local."
  std::string host;         // "norvane-{first 12 of the fingerprint}.local."
  uint16_t port = 0;
  std::string fingerprint;  // TXT "fp"
};

// "norvane-" and the fingerprint's first 12 characters, then ".local.".
std::string mdns_host_name(std::string_view fingerprint);

// Drops a registration that exists, starts a new responder and registers the service with it.
Status advertise(const AdvertisedService& service);
// Unregisters the service and shuts its responder down, without waiting for either; the slot is empty
// afterwards.
void stop_advertising();

}  // namespace nv::api

#pragma once
// IP addresses and networks in one form: every address is 16 bytes, an IPv4 address as its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so a network written for IPv4 also covers the
// mapped form of its addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace tavro {

struct IpAddress {
    std::array<uint8_t, 16> bytes{};

    // Dotted-quad IPv4 or textual IPv6, nothing else ("127.1" and "0x7f000001" are no
    // addresses here).
    static std::optional<IpAddress> Parse(std::string_view text);
    // An AF_INET or AF_INET6 socket address; nothing for other families.
    static std::optional<IpAddress> FromSockaddr(const sockaddr* address);

    // An IPv4 address or the IPv4-mapped form of one.
    bool IsV4() const;
    // The usual text: dotted quad for IPv4 (mapped ones too), RFC 5952 for IPv6.
    std::string ToString() const;
    // For a NAT64 address (64:ff9b::/96), the IPv4 address it carries; otherwise itself.
    IpAddress WithoutNat64() const;

    bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
    IpAddress base;
    int prefix = 128;  // over the 16-byte form: an IPv4 /8 is 104

    // "10.0.0.0/8", "fc00::/7", or a bare address (one host). Bits past the prefix must be
    // zero, so that a typo like "10.0.0.1/8" is caught rather than read as "10.0.0.0/8".
    static std::optional<IpNetwork> Parse(std::string_view text);

    bool Contains(const IpAddress& address) const;
};

// Loopback, unspecified, private (RFC 1918, 100.64/10, fc00::/7), link-local, multicast,
// broadcast and reserved (240/4) addresses, and every IPv4-compatible ::a.b.c.d: the ones
// that reach this host or its own networks rather than the internet. IPv4-mapped and NAT64
// forms count as the IPv4 address they carry.
bool IsInternalAddress(const IpAddress& address);

}  // namespace tavro

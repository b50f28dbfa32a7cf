/*
 * Reads addresses and networks from text or socket structures and tests whether an address lies in
 * a network or is internal. The parsers bring both address families to one 16-byte layout, so
 * Contains compares prefixes with no case for IPv4. IsInternalAddress builds on this: it unwraps
 * the address, then tries a fixed table of networks made by IpNetwork::Parse.
 */
#include "common/ip_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace tavro {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::array<uint8_t, 12> kNat64Prefix = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

IpAddress FromV4(const void* four_bytes) {
    IpAddress address;
    std::memcpy(address.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(address.bytes.data() + 12, four_bytes, 4);
    return address;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    // INET6_ADDRSTRLEN counts the closing null, so a text of that size would leave no room for it,
    // and inet_pton needs a terminated string.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    unsigned char raw[16];
    if (inet_pton(AF_INET, buffer, raw) == 1) return FromV4(raw);
    if (inet_pton(AF_INET6, buffer, raw) == 1) {
        IpAddress address;
        std::memcpy(address.bytes.data(), raw, 16);
        return address;
    }
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return FromV4(&v4->sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        IpAddress out;
        // The scope id is dropped, so fe80::1 on two interfaces gives equal addresses.
        std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
        return out;
    }
    return std::nullopt;
}

bool IpAddress::IsV4() const {
    return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::string IpAddress::ToString() const {
    char buffer[INET6_ADDRSTRLEN];
    const char* text = IsV4() ? inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer)
                              : inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

IpAddress IpAddress::WithoutNat64() const {
    if (std::memcmp(bytes.data(), kNat64Prefix.data(), kNat64Prefix.size()) != 0) return *this;
    return FromV4(bytes.data() + 12);
}

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
    const size_t slash = text.find('/');
    std::optional<IpAddress> base = IpAddress::Parse(text.substr(0, slash));
    if (!base) return std::nullopt;
    const bool v4 = base->IsV4() && text.substr(0, slash).find(':') == std::string_view::npos;
    IpNetwork network;
    network.base = *base;
    network.prefix = 128;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        int bits = -1;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // The end check refuses trailing characters, as in "8x"; a minus sign parses and is left
        // to the range check.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
        network.prefix = v4 ? bits + 96 : bits;
    }
    // Host bits must be zero.
    for (int bit = network.prefix; bit < 128; ++bit) {
        if (network.base.bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
    }
    return network;
}

bool IpNetwork::Contains(const IpAddress& address) const {
    const int whole = prefix / 8;
    if (std::memcmp(base.bytes.data(), address.bytes.data(), static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = prefix % 8;
    // Needed for prefix 128 too, where whole is 16 and bytes[whole] would lie past the end.
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (base.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool IsInternalAddress(const IpAddress& address) {
    static const std::vector<IpNetwork> kInternal = [] {
        std::vector<IpNetwork> networks;
        for (const char* text :
             {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
              "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4",
              // Unspecified, loopback and the IPv4-compatible ::a.b.c.d, which some stacks
              // still route to the IPv4 address.
              "::/96", "fc00::/7", "fe80::/10", "ff00::/8"}) {
            // Each text in the table must parse, with no host bits set, because the optional is
            // dereferenced directly.
            networks.push_back(*IpNetwork::Parse(text));
        }
        return networks;
    }();
    const IpAddress effective = address.WithoutNat64();
    for (const IpNetwork& network : kInternal) {
        if (network.Contains(effective)) return true;
    }
    return false;
}

}  // namespace tavro

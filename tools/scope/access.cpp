/*
 * Makes the access token and decides which Host, Origin and token values are accepted. Host names
 * and origins are lowercased before they are compared, while the token is compared exactly. The
 * origin check builds on the host check, so an origin is accepted only if it matches a host that
 * is itself allowed.
 */
#include "tools/scope/access.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace tqx::tool::scope {
namespace {

bool isIpv4Literal(std::string_view s) {
    int dots = 0, digits = 0;
    for (const char c : s) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (std::isdigit(static_cast<unsigned char>(c)) && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// The shortest text that passes is [::], hence the minimum of four characters.
bool isBracketedIpv6Literal(std::string_view s) {
    if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
    return std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string makeToken() {
    std::random_device source;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t word = source();
        // Takes the lowest four bits first, so the word 0x1234abcd becomes "dcba4321".
        for (int k = 0; k < 8; ++k) token += kDigits[(word >> (4 * k)) & 0xF];
    }
    return token;
}

bool sameSecret(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Gathers differing bits without leaving early; one unequal character anywhere keeps the
    // result nonzero.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The first match wins, and names are compared without decoding. A parameter that lacks '=' is
// passed over.
std::string queryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
            std::string value;
            const std::string_view raw = pair.substr(eq + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // An escape is decoded only when both hex digits are present, otherwise the
                // percent sign stays: "%41+b%2" becomes "A b%2".
                if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
                    value += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
                    i += 2;
                } else {
                    value += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return value;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

AccessPolicy::AccessPolicy(std::string token, std::string listenAddress, int port)
    : token_(std::move(token)), listen_(std::move(listenAddress)), port_(port) {}

bool AccessPolicy::hostAllowed(std::string_view hostHeader) const {
    const std::string host = lower(hostHeader);
    // The last colon separates the port, because an IPv6 name has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080". A Host without a port is refused.
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos || colon + 1 >= host.size()) return false;
    const std::string_view name = std::string_view(host).substr(0, colon);
    const std::string_view port = std::string_view(host).substr(colon + 1);
    if (port != std::to_string(port_)) return false;
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
    if (listen_.empty()) return false;
    // Serving other machines: they reach us by an address, never by a name
    // that a foreign DNS server could point here.
    const bool wildcard = listen_ == "0.0.0.0" || listen_ == "::" || listen_ == "[::]";
    if (wildcard) return isIpv4Literal(name) || isBracketedIpv6Literal(name);
    const std::string listen = lower(listen_);
    // A Host header carries IPv6 addresses in brackets, so a listen address of ::5 is compared as
    // [::5].
    const std::string bracketed = listen.find(':') != std::string::npos && listen.front() != '[' ? "[" + listen + "]" : listen;
    return name == bracketed;
}

bool AccessPolicy::originAllowed(std::string_view origin, std::string_view host) const {
    if (origin.empty()) return true;
    return lower(origin) == "http://" + lower(host) && hostAllowed(host);
}

}  // namespace tqx::tool::scope

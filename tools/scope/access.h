// Who may use the scope's server: a page must bring the access token the
// tool printed, must be addressed by a name this server answers to (so that
// a foreign domain that resolves to 127.0.0.1, a DNS-rebinding attack, gets
// nothing), and a request that says where it comes from (Origin) must come
// from this very server, so that no other page in the browser can drive the
// card or open the data stream.
//
// Thread safety: an AccessPolicy is immutable once made; its functions may
// be called from every server thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tqx::tool::scope {

// 32 random bytes from the system's generator, as 64 hexadecimal digits.
std::string makeToken();

// Whether two texts are equal, in a time that does not depend on where they
// first differ (only on their lengths).
bool sameSecret(std::string_view a, std::string_view b) noexcept;

// The value of parameter `name` in a query string ("a=1&token=x"), percent
// escapes decoded; "" when absent.
std::string queryParameter(std::string_view query, std::string_view name);

class AccessPolicy {
public:
    // `listenAddress`: "" for the loopback addresses, else what --listen
    // gave (an IPv4 or IPv6 literal, possibly a wildcard).
    AccessPolicy(std::string token, std::string listenAddress, int port);

    void setPort(int port) noexcept { port_ = port; }
    int port() const noexcept { return port_; }
    const std::string& token() const noexcept { return token_; }

    // The Host header names this server: a loopback name or literal with
    // its port, or with --listen an address literal (any, for a wildcard).
    bool hostAllowed(std::string_view host) const;
    // No Origin header (a request that is not cross-site, or no browser), or
    // "http://" followed by the request's own Host.
    bool originAllowed(std::string_view origin, std::string_view host) const;
    bool tokenMatches(std::string_view presented) const noexcept { return sameSecret(presented, token_); }

private:
    std::string token_;
    std::string listen_;
    int port_;
};

}  // namespace tqx::tool::scope

// Who the scope's server answers: the Host and Origin rules and the token.
#include "tools/scope/access.h"

#include <gtest/gtest.h>

namespace tqx::tool::scope {
namespace {

TEST(ScopeAccess, HostAndOriginAreTheServedAddress) {
    struct Case {
        const char* listen;
        const char* host;
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"", "127.0.0.1:5903", "", true},
        {"", "localhost:5903", "http://localhost:5903", true},
        {"", "[::1]:5903", "http://[::1]:5903", true},
        {"", "LOCALHOST:5903", "", true},
        {"", "127.0.0.1:5904", "", false},                          // another port
        {"", "127.0.0.1", "", false},                               // no port
        {"", "attacker.example:5903", "", false},                   // DNS rebinding
        {"", "127.0.0.1:5903", "http://attacker.example", false},   // a foreign page's WebSocket
        {"", "127.0.0.1:5903", "http://localhost:5903", false},     // an origin other than the host
        {"", "127.0.0.1:5903", "null", false},
        {"", "127.0.0.1:5903", "https://127.0.0.1:5903", false},
        {"", "192.168.1.5:5903", "", false},                        // not served without --listen
        {"0.0.0.0", "192.168.1.5:5903", "http://192.168.1.5:5903", true},
        {"0.0.0.0", "[fe80::1]:5903", "", true},
        {"0.0.0.0", "scope.example:5903", "", false},               // names could be rebound
        {"192.168.1.5", "192.168.1.5:5903", "", true},
        {"192.168.1.5", "192.168.1.6:5903", "", false},
        {"fd00::5", "[fd00::5]:5903", "", true},
        {"", "", "", false},
        {"", ":5903", "", false},
    };
    for (const auto& c : cases) {
        const AccessPolicy policy("t", c.listen, 5903);
        const bool allowed = policy.hostAllowed(c.host) && policy.originAllowed(c.origin, c.host);
        EXPECT_EQ(allowed, c.allowed) << "listen '" << c.listen << "' host '" << c.host << "' origin '" << c.origin << "'";
    }
}

TEST(ScopeAccess, TokensAreLongRandomAndComparedWhole) {
    const std::string a = makeToken(), b = makeToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    const AccessPolicy policy(a, "", 1);
    EXPECT_TRUE(policy.tokenMatches(a));
    EXPECT_FALSE(policy.tokenMatches(""));
    EXPECT_FALSE(policy.tokenMatches(a.substr(0, 63)));
    EXPECT_FALSE(policy.tokenMatches(a + "0"));
    std::string changed = a;
    changed[63] = changed[63] == '0' ? '1' : '0';
    EXPECT_FALSE(policy.tokenMatches(changed));
}

TEST(ScopeAccess, QueryParameters) {
    EXPECT_EQ(queryParameter("token=abc", "token"), "abc");
    EXPECT_EQ(queryParameter("x=1&token=a%62c&y", "token"), "abc");
    EXPECT_EQ(queryParameter("xtoken=1&token", "token"), "");
    EXPECT_EQ(queryParameter("from=-0.5&to=1e-3", "to"), "1e-3");
    EXPECT_EQ(queryParameter("token=%4", "token"), "%4");
    EXPECT_EQ(queryParameter("", "token"), "");
}

}  // namespace
}  // namespace tqx::tool::scope

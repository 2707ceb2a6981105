/*
 * Compares the Content-Security-Policy text that production_policy and development_policy build
 * from a set of service origins. The first two tests match the whole string, so a directive that
 * is added, dropped or moved fails them. The last one looks only at connect-src, with services
 * that share their origins.
 */
#include "context/policy.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

const ServiceOrigins kOrigins{"https://api.example", "wss://ws.example", "https://cognito.example",
                              "https://pwned.example", "https://fastmail.example", "https://files.example"};

TEST(Policy, ProductionListsEveryDirectiveInOrderWithTheScriptHashes) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view page[] = {"'sha256-PAGE='"};
  // Both hash lists end up in script-src, the second after the first.
  EXPECT_EQ(production_policy(kOrigins, hashes, page),
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PAGE='; "
            "style-src 'self'; img-src 'self' data: blob:; font-src 'self'; connect-src https://api.example "
            "wss://ws.example https://cognito.example https://pwned.example https://fastmail.example "
            "https://files.example; worker-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'; object-src 'none'; require-trusted-types-for 'script'; trusted-types default");
}

TEST(Policy, DevelopmentAllowsInlineStylesAndTheLocalServersWithoutTrustedTypes) {
  // Against the production text, style-src gains 'unsafe-inline', three localhost origins lead
  // connect-src, and both Trusted Types directives are gone.
  EXPECT_EQ(development_policy(kOrigins),
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self'; connect-src ws://localhost:1420 http://localhost:8787 "
            "ws://localhost:8787 https://api.example wss://ws.example https://cognito.example "
            "https://pwned.example https://fastmail.example https://files.example; worker-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'");
}

TEST(Policy, OriginsSharedByServicesAreListedOnce) {
  // Six fields with two distinct origins; they are listed in the order of first appearance.
  const ServiceOrigins local{"http://localhost:8787", "ws://localhost:8787", "http://localhost:8787",
                             "http://localhost:8787", "http://localhost:8787", "http://localhost:8787"};
  const auto policy = production_policy(local, {});
  // The closing semicolon in the searched text makes a repeat at the end of the list fail too.
  EXPECT_NE(policy.find("connect-src http://localhost:8787 ws://localhost:8787; "), std::string::npos) << policy;
}

}  // namespace
}  // namespace morvalen

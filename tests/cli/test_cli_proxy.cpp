// The get command through proxies: the variables read as curl reads them, --proxy and
// --noproxy over them, and squid with Basic proxy authentication, its password never shown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "KeepAliveSite.h"
#include "RealServer.h"
#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

// Every variable a proxy may come from, unset unless a row sets it.
Environment ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
  Environment environment = kWithPassword;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    environment[name] = std::nullopt;
  for (const auto& [name, value] : set) environment[name] = value;
  return environment;
}

TEST(CliProxy, ChoosesTheProxyFromTheVariablesAndTheOptions) {
  const std::string host = TestAddress(), other = TestAddress(1);
  KeepAliveSite proxy(host, 0, [](int, int, const std::string& request) {
    // A CONNECT is refused, as a proxy that allows none.
    if (request.rfind("CONNECT ", 0) == 0)
      return SiteAnswer{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", SiteAnswer::Close};
    return SiteAnswer{OkWith("proxied"), SiteAnswer::Close};
  });
  KeepAliveSite origin(other, 0, [](int, int, const std::string&) {
    return SiteAnswer{OkWith("direct"), SiteAnswer::Close};
  });
  const std::string through = host + ":" + std::to_string(proxy.port());
  const std::string page = "http://" + other + ":" + std::to_string(origin.port()) + "/";
  const struct {
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> options;
    const char* body;
  } rows[] = {
      {{}, {}, "direct"},
      {{{"http_proxy", "http://" + through}}, {}, "proxied"},
      {{{"http_proxy", through}}, {}, "proxied"},
      // Upper case is never read for http: a CGI request's "Proxy:" header sets it.
      {{{"HTTP_PROXY", "http://" + through}}, {}, "direct"},
      {{{"ALL_PROXY", "http://" + through}}, {}, "proxied"},
      {{{"all_proxy", "http://" + through}}, {}, "proxied"},
      // https's proxy is not http's.
      {{{"https_proxy", "http://" + through}}, {}, "direct"},
      {{{"http_proxy", "http://" + through}, {"no_proxy", other}}, {}, "direct"},
      {{{"http_proxy", "http://" + through}, {"NO_PROXY", "*"}}, {}, "direct"},
      {{{"http_proxy", "http://" + through}, {"no_proxy", "127.0.0.0/8"}}, {}, "direct"},
      {{{"http_proxy", "http://" + through}, {"no_proxy", "elsewhere"}}, {}, "proxied"},
      {{}, {"--proxy", "http://" + through}, "proxied"},
      {{{"http_proxy", "http://" + through}}, {"--proxy", ""}, "direct"},
      {{{"http_proxy", "http://" + through}}, {"--noproxy", other}, "direct"},
      {{{"no_proxy", other}}, {"-x", through, "--noproxy", ""}, "proxied"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> words = {"get", page};
    words.insert(words.end(), row.options.begin(), row.options.end());
    const ProgramResult r = Telwire(words, "", ProxyEnvironment(row.variables));
    EXPECT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(r.out, row.body) << (row.variables.empty() ? "" : row.variables[0].first) << " "
                               << (row.options.empty() ? "" : row.options[0]);
  }
  const ProgramResult refused =
      Telwire({"get", "https://" + other + ":" + std::to_string(origin.port()) + "/"}, "",
              ProxyEnvironment({{"HTTPS_PROXY", "http://" + through}}));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("The proxy refused the tunnel to " + other), std::string::npos)
      << Explained(refused);
}

TEST(CliProxy, RefusesAPasswordInTheProxyAndAProxyOfAnotherKind) {
  for (const std::string& proxy :
       {std::string("http://lab:hunter2@127.0.0.1:3128"), std::string("socks5://127.0.0.1"),
        std::string("http://127.0.0.1:3128/path")}) {
    const ProgramResult r = Telwire({"get", "-x", proxy, "http://127.0.0.1/"});
    EXPECT_EQ(r.status, 2) << Explained(r);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

TEST(CliProxy, LogsInToSquidWithThePasswordOfItsVariableAndMasksIt) {
  const std::string host = TestAddress(), other = TestAddress(1);
  ScratchDirectory root, scratch;
  WriteFile(root.path() / "page.txt", "through squid");
  // "lab" with the password "secret", in the Apache MD5 form squid's helper reads.
  WriteFile(scratch.path() / "passwords", "lab:$apr1$Nk0kNfwG$u0cWocp0/JT4YUSdkZ.DV/\n");
  RealServer nginx("nginx", other, 8080, {"--root", root.path().string(), "--port", "8080"});
  RealServer squid("squid", host, 3128, {"--passwords", (scratch.path() / "passwords").string()});
  const std::string page = "http://" + other + ":8080/page.txt";
  Environment environment = ProxyEnvironment({{"TELWIRE_PROXY_PASSWORD", "secret"}});
  const ProgramResult r =
      Telwire({"get", "--trace", "-x", "lab@" + host + ":3128", page}, "", environment);
  ASSERT_EQ(r.status, 0) << Explained(r) << squid.Log();
  EXPECT_EQ(r.out, "through squid");
  for (const char* secret : {"bGFiOnNlY3JldA==", "secret"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " shows in\n" << r.err;
  EXPECT_NE(r.err.find("Proxy-Authorization: Basic ****"), std::string::npos) << r.err;

  environment["TELWIRE_PROXY_PASSWORD"] = "wrong";
  const ProgramResult wrong =
      Telwire({"get", "-f", "-x", "lab@" + host + ":3128", page}, "", environment);
  EXPECT_EQ(wrong.status, 5) << Explained(wrong);
  EXPECT_NE(wrong.err.find("the proxy answered \"HTTP/1.1 407"), std::string::npos)
      << Explained(wrong);
}

TEST(CliProxy, GoesThroughAnHttpsProxyTrustingItsCaFile) {
  const std::string host = TestAddress(), other = TestAddress(1);
  const TestCertificates proxyCertificates({host}), originCertificates({other});
  ScratchDirectory root;
  WriteFile(root.path() / "page.txt", "through squid over TLS");
  RealServer nginx("nginx", other, 8080,
                   With({"--root", root.path().string(), "--port", "8080", "--secure-port", "8443"},
                        originCertificates.ServerOptions()));
  RealServer squid("squid", host, 3129, proxyCertificates.ServerOptions());
  const std::vector<std::string> through = {"-x", "https://" + host + ":3129", "--cacert",
                                            originCertificates.File("ca.pem")};
  for (const std::string& page :
       {"http://" + other + ":8080/page.txt", "https://" + other + ":8443/page.txt"}) {
    const ProgramResult r = Telwire(
        With(With({"get", page}, through), {"--proxy-cacert", proxyCertificates.File("ca.pem")}),
        "", ProxyEnvironment({}));
    ASSERT_EQ(r.status, 0) << Explained(r) << squid.Log();
    EXPECT_EQ(r.out, "through squid over TLS");
    // Without the proxy's CA its certificate is refused: status 6, as a server's.
    const ProgramResult refused = Telwire(With({"get", page}, through), "", ProxyEnvironment({}));
    EXPECT_EQ(refused.status, 6) << Explained(refused);
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
}  // namespace telwire::test

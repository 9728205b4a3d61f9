// The browser of the OAuth tests (QUORVEL_BROWSER): follows the authorisation URL as a browser
// would, redirect by redirect, and appends the page it ends on to the file
// QUORVEL_TEST_BROWSER_PAGE. With QUORVEL_TEST_BROWSER_ICON set it first asks the redirect's
// host for /favicon.ico, as browsers do.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/http_client.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 2) return 2;
  HttpClient client;
  std::string url = argv[1];
  std::string page;
  for (int hop = 0; hop < 5; ++hop) {
    HttpRequest request;
    request.url = url;
    request.follow_redirects = false;
    request.timeout = std::chrono::seconds(20);
    auto response = client.send(request);
    if (!response) {
      page = "failed: " + response.error().what();
      break;
    }
    auto location = response->header("location");
    if (response->status / 100 != 3 || !location) {
      page = response->body;
      break;
    }
    if (std::getenv("QUORVEL_TEST_BROWSER_ICON") != nullptr && location->starts_with("http://127.0.0.1:")) {
      HttpRequest icon;
      icon.url = location->substr(0, location->find('/', 7)) + "/favicon.ico";
      (void)client.send(icon);
    }
    url = *location;
  }
  if (const char* out = std::getenv("QUORVEL_TEST_BROWSER_PAGE")) {
    std::ofstream(out, std::ios::app) << page << "\n--- end of page ---\n";
  }
  return 0;
}

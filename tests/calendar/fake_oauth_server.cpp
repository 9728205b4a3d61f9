#include "calendar/fake_oauth_server.h"

#include "common/http_client.h"

namespace quorvel::test {

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::map<std::string, std::string> form_map(std::string_view body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : form_fields(body)) out.emplace(k, v);
  return out;
}

FakeOAuthServer::FakeOAuthServer() {
  http_.route("GET", "/authorize", [this](const FakeRequest& request) {
    auto query = form_map(request.query);
    std::string location = query["redirect_uri"];
    switch (consent.load()) {
      case Consent::Grant:
        location += "/?code=" + url_encode(code) + "&state=" + url_encode(query["state"]) + "&scope=x";
        break;
      case Consent::Deny:
        location += "/?error=access_denied&state=" + url_encode(query["state"]);
        break;
      case Consent::WrongState:
        location += "/?code=" + url_encode(code) + "&state=" + url_encode(query["state"] + "x");
        break;
      case Consent::CodeWithoutState:
        location += "/?code=" + url_encode(code);
        break;
    }
    return FakeResponse{302, {{"Location", location}}, ""};
  });
  http_.route("POST", "/token", [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    FakeResponse response{token_status_, {{"Content-Type", "application/json"}}, token_body_};
    response.delay = token_delay_;
    return response;
  });
}

calendar::OAuthProvider FakeOAuthServer::provider(std::string account, bool with_secret) const {
  calendar::OAuthProvider p;
  p.authorize_endpoint = http_.url("/authorize");
  p.token_endpoint = http_.url("/token");
  p.client_id = "1234-client.apps.example";
  if (with_secret) p.client_secret = "GOCSPX-secret:with&signs";
  p.scopes = {"https://www.googleapis.com/auth/calendar.readonly", "offline_access"};
  p.extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  p.account = std::move(account);
  return p;
}

void FakeOAuthServer::answer_tokens(std::string json, int status, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  token_body_ = std::move(json);
  token_status_ = status;
  token_delay_ = delay;
}

std::vector<FakeRequest> FakeOAuthServer::authorize_requests() const {
  std::vector<FakeRequest> out;
  for (auto& r : http_.requests()) {
    if (r.path == "/authorize") out.push_back(r);
  }
  return out;
}

std::vector<FakeRequest> FakeOAuthServer::token_requests() const {
  std::vector<FakeRequest> out;
  for (auto& r : http_.requests()) {
    if (r.path == "/token") out.push_back(r);
  }
  return out;
}

}  // namespace quorvel::test
